// Small helpers shared by the render sources: user messages, the exception boundary of a render
// command, and row addressing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "host/Xo.h"
#include "host/sdk/Records.h"

namespace tintwell_render {

// Sets the display-message flag and writes text (as plain text, at most 255 characters) into the
// message field of out_data, through the host's formatted print when it offers one.
inline void ShowMessage(const PF_InData* in_data, PF_OutData* out_data, const char* text) noexcept {
  if (!out_data) return;
  out_data->reply_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
  if (in_data && in_data->utility && in_data->utility->text.format) {
    in_data->utility->text.format(out_data->message, "%s", text);
  } else {
    std::size_t n = std::strlen(text);
    if (n > kMessageTextChars) n = kMessageTextChars;
    std::memcpy(out_data->message, text, n);
    out_data->message[n] = '\0';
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
inline const unsigned char* RowOf(const PF_EffectWorld& world, int32_t row) noexcept {
  return static_cast<const unsigned char*>(world.data) + std::ptrdiff_t(row) * std::ptrdiff_t(world.rowbytes);
}
inline unsigned char* RowOf(PF_EffectWorld& world, int32_t row) noexcept {
  return static_cast<unsigned char*>(world.data) + std::ptrdiff_t(row) * std::ptrdiff_t(world.rowbytes);
}

// True when both worlds hold the output's rows of pixels of the output's depth (pixel_bytes a pixel),
// so that every row read from the input and written to the output stays inside its world.
inline bool InputCoversOutput(const PF_EffectWorld& input, const PF_EffectWorld& output,
                              std::size_t pixel_bytes) noexcept {
  if (output.width <= 0 || output.height <= 0) return true;
  const auto row = static_cast<long long>(output.width) * static_cast<long long>(pixel_bytes);
  const auto in_row = input.rowbytes < 0 ? -static_cast<long long>(input.rowbytes) : input.rowbytes;
  const auto out_row = output.rowbytes < 0 ? -static_cast<long long>(output.rowbytes) : output.rowbytes;
  return input.data && output.data && input.width >= output.width && input.height >= output.height &&
         in_row >= row && out_row >= row;
}

// Bytes of one pixel of a depth (8, 16 or 32 bits a channel, four channels).
inline std::size_t PixelBytesOfDepth(int32_t depth) noexcept { return std::size_t(depth > 0 ? depth : 0) / 2; }

// The host's progress callback after row r; a non-zero result (the user stopped) is raised.
inline void ReportRowDone(const PF_InData* in_data, int32_t row) {
  if (in_data->interact.progress) {
    if (PF_Err err = in_data->interact.progress(in_data->effect, 0, row)) throw err;
  }
}

}  // namespace tintwell_render
