// Image sequences: printf-style file name patterns ("shot.%04d.exr") and frame ranges ("1-48").
#pragma once

#include <string>

namespace tintwell::cli {

// True when the name holds one frame-number conversion (%d or %0Nd; "%%" is a literal percent).
// Throws CliError for any other conversion, or for more than one.
bool IsFramePattern(const std::string& name);

// The name with the frame number put in; names without a conversion are returned unchanged.
std::string FormatFrame(const std::string& pattern, int frame);

struct FrameRange {
  int first = 0;
  int last = 0;
  int count() const noexcept { return last - first + 1; }
};

// "A-B" (A <= B) or "A", frame numbers from 0 on. Throws CliError.
FrameRange ParseFrameRange(const std::string& text);

}  // namespace tintwell::cli
