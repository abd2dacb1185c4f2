// Turning exceptions into command results, so that no exception ever reaches the host.
#pragma once

#include <exception>
#include <type_traits>

#include "host/Xo.h"
#include "host/sdk/Basics.h"

// Runs a handler that returns a PF_Err or nothing (void handlers report failure only by raising).
// An integer exception gives its value, a standard exception the value of
// Xo_TranslateAndReportException, anything else PF_Err_INTERNAL_STRUCT_DAMAGED.
template <class Handler>
PF_Err GuardCommand(Handler&& handler) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Handler&>>) {
      handler();
      return PF_Err_NONE;
    } else {
      return static_cast<PF_Err>(handler());
    }
  } catch (PF_Err err) {
    return err;
  } catch (const std::exception& exception) {
    return Xo_TranslateAndReportException(exception);
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}
