// Line plots drawn into 8-bit RGB images with the built-in font: the demo's curves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/studio/images/Image.h"

namespace tintwell::studio {

struct PlotCurve {
  std::string label;          // shown in the legend (upper case letters, digits, " .,:%/()-+")
  std::vector<double> x, y;   // the points, in order of x; non-finite points break the line
  uint8_t r = 235, g = 235, b = 235;
};

struct PlotAxes {
  std::string title;
  std::string x_label, y_label;
  double x_min = 0.0, x_max = 1.0, y_min = 0.0, y_max = 1.0;
  bool log_x = false, log_y = false;   // log axes are base 2 and need positive bounds
  std::vector<double> x_marks;         // vertical dashed lines (the knee of a curve, say)
  std::vector<std::string> x_mark_labels;
};

// Where a plot of that size puts its area and its values: the pixel of an x or y value (rounded), so
// that a test can find a curve's points in the image.
struct PlotFrame {
  int32_t left, top, right, bottom;   // the plot area; right and bottom one past its last pixel
  double x_min, x_max, y_min, y_max;
  bool log_x, log_y;
  double X(double x) const;           // pixel column of x
  double Y(double y) const;           // pixel row of y
};
PlotFrame FrameOf(const PlotAxes& axes, int32_t width, int32_t height);

// The curves over the axes with a grid, tick labels and a legend. Points outside the axes are clipped.
// Throws Error for bounds that cannot be drawn (empty ranges, log axes that reach 0).
Image DrawPlot(const PlotAxes& axes, const std::vector<PlotCurve>& curves, int32_t width = 720,
               int32_t height = 480);

}  // namespace tintwell::studio
