// Small helpers shared by the render sources: user messages, the exception boundary of a render
// command, and row addressing.
#pragma once

#include <cstddef>
#include <cstring>
#include <exception>

#include "host/Xo.h"
#include "host/sdk/PF_Records.h"

namespace tintwell_render {

// Sets the display-message flag and writes text (as plain text, at most 255 characters) into the
// message field of out_data, through the host's formatted print when it offers one.
inline void ShowMessage(const PF_InData* in_data, PF_OutData* out_data, const char* text) noexcept {
  if (!out_data) return;
  out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
  if (in_data && in_data->utils && in_data->utils->ansi.sprintf) {
    in_data->utils->ansi.sprintf(out_data->return_msg, "%s", text);
  } else {
    std::size_t n = std::strlen(text);
    if (n > PF_MAX_EFFECT_MSG_LEN) n = PF_MAX_EFFECT_MSG_LEN;
    std::memcpy(out_data->return_msg, text, n);
    out_data->return_msg[n] = '\0';
  }
}

// Runs a render body and turns what it raises into the command's result: an integer is the result
// unchanged, a standard exception is reported and translated by the host. Nothing escapes.
template <class Body>
PF_Err GuardRender(Body&& body) noexcept {
  try {
    return body();
  } catch (PF_Err code) {
    return code;
  } catch (const std::exception& exception) {
    return Xo_TranslateAndReportException(exception);
  } catch (...) {
    return PF_Err_INTERNAL_STRUCT_DAMAGED;
  }
}

// The first byte of row r of a world (row bytes are signed).
inline const unsigned char* RowOf(const PF_EffectWorld& world, A_long row) noexcept {
  return static_cast<const unsigned char*>(world.data) + std::ptrdiff_t(row) * std::ptrdiff_t(world.rowbytes);
}
inline unsigned char* RowOf(PF_EffectWorld& world, A_long row) noexcept {
  return static_cast<unsigned char*>(world.data) + std::ptrdiff_t(row) * std::ptrdiff_t(world.rowbytes);
}

// True when the input world covers the output's rows and pixels, so that every row read stays inside it.
inline bool InputCoversOutput(const PF_EffectWorld& input, const PF_EffectWorld& output) noexcept {
  if (output.width <= 0 || output.height <= 0) return true;
  return input.data && output.data && input.width >= output.width && input.height >= output.height;
}

// The host's progress callback after row r; a non-zero result (the user stopped) is raised.
inline void ReportRowDone(const PF_InData* in_data, A_long row) {
  if (in_data->inter.progress) {
    if (PF_Err err = in_data->inter.progress(in_data->effect_ref, 0, row)) throw err;
  }
}

}  // namespace tintwell_render
