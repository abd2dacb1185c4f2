// The built-in demo chart and the before/after contact sheet.
#pragma once

#include <string>
#include <vector>

#include "tools/studio/images/Image.h"

namespace tintwell::studio {

// A float RGB chart in the working space's encoding: a grid of color patches, red/green/blue/gray
// gradients from 0 to 1, and exponential HDR ramps from 0 up to 16.0 (gray and colored).
Image MakeDemoChart(int32_t width = 768, int32_t height = 432);
inline constexpr float kDemoChartPeak = 16.0f;

struct SheetPanel {
  std::string label;    // shown above the panel (upper case letters, digits, " .,:%/()-+"); "\n" breaks a
                        // line, and lines longer than the panel is wide are wrapped at blanks
  const Image* image;   // any sample type; values are shown clipped to 0..1
};

// An 8-bit RGB sheet: the panels in a grid of `columns` (0: all in one row), left to right and top to
// bottom, each scaled by 1/scale with a box filter, under its label.
Image MakeContactSheet(const std::vector<SheetPanel>& panels, int scale = 2, int columns = 0);

// The label's lines: split at "\n", then wrapped at blanks to at most max_chars characters.
std::vector<std::string> WrapLabel(const std::string& label, std::size_t max_chars);

// Draws text with the built-in 5x7 font into an 8-bit RGB image, `size` pixels per font dot.
void DrawText(Image& image, int32_t x, int32_t y, const std::string& text, int size, uint8_t r, uint8_t g, uint8_t b);

}  // namespace tintwell::studio
