/*
 * Draws line plots straight into 8-bit RGB pixels. FrameOf sets the plot area for an image size,
 * and the PlotFrame it returns turns values into pixels through Scale; ticks, marks and curves
 * share that mapping, so they line up. DrawPlot checks the bounds before anything else, because
 * the tick and scale arithmetic relies on them. Later strokes cover earlier ones, so the order is
 * grid, marks, curves, frame, legend.
 */
#include "tools/studio/charts/Plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/studio/charts/Chart.h"

namespace tintwell::studio {
namespace {

constexpr int kTextSize = 2;                 // font dots are 2x2 pixels: 12 pixels a character
constexpr int kCharWidth = 6 * kTextSize;
constexpr int kCharHeight = 7 * kTextSize;
constexpr int32_t kTitleY = 8;
constexpr uint8_t kBackground = 40, kFrame = 150, kGrid = 70, kText = 220;

// A rectangle of pixels; right and bottom are one past the last.
struct PixelRect {
  int32_t left, top, right, bottom;
};

// Borrows the image, which must outlive it, and assumes three bytes a pixel.
struct Canvas {
  Image& image;
  void Set(int32_t x, int32_t y, const uint8_t rgb[3]) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    std::memcpy(image.Row<uint8_t>(y) + std::size_t(x) * 3, rgb, 3);
  }
  // The square reaches back by half the thickness: 1 sets just (x, y), 2 sets columns x - 1 and x
  // and the same for rows.
  void Dot(int32_t x, int32_t y, const uint8_t rgb[3], int thickness) {
    for (int dy = 0; dy < thickness; ++dy)
      for (int dx = 0; dx < thickness; ++dx) Set(x + dx - thickness / 2, y + dy - thickness / 2, rgb);
  }
  // Bresenham's line, clipped pixel by pixel to the rectangle given.
  void Line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, const uint8_t rgb[3], int thickness, int dash,
            const PixelRect& clip) {
    // dy is kept negative, so that err balances both axes and one loop serves every direction.
    // From (0, 0) to (4, 2), err starts at 4 - 2 = 2 and the line visits (0, 0), (1, 1), (2, 1),
    // (3, 2), (4, 2).
    const int32_t dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int32_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int32_t err = dx + dy;
    // Takes one step per pixel even outside the clip rectangle, so far-off end points cost time;
    // DrawPlot limits them to 1e5 beforehand.
    for (int step = 0;; ++step) {
      // A dash of 4 draws steps 0 to 3 and skips 4 to 7; 0 means a solid line.
      const bool drawn = dash == 0 || (step / dash) % 2 == 0;
      if (drawn && x0 >= clip.left && x0 < clip.right && y0 >= clip.top && y0 < clip.bottom) {
        Dot(x0, y0, rgb, thickness);
      }
      // Tested after drawing, so the end point is included and a line of one point still shows.
      if (x0 == x1 && y0 == y1) break;
      const int32_t e2 = 2 * err;
      if (e2 >= dy) { err += dy; x0 += sx; }
      if (e2 <= dx) { err += dx; y0 += sy; }
    }
  }
};

// Interpolates linearly, on log2 of the values for a log axis: on 1/64 to 8, the value 1 gives t =
// (0 + 6) / (3 + 6) = 2/3. Values outside the range are extrapolated, not clamped. It needs max
// above min, and positive numbers on a log axis.
double Scale(double v, double min, double max, bool log, double from, double to) {
  const double a = log ? std::log2(min) : min, b = log ? std::log2(max) : max;
  const double t = ((log ? std::log2(v) : v) - a) / (b - a);
  return from + t * (to - from);
}

// Ticks at 1, 2 or 5 times a power of ten, four to ten of them; log axes at the powers of 2, thinned
// to at most ten.
std::vector<double> Ticks(double min, double max, bool log) {
  std::vector<double> ticks;
  if (log) {
    // The small tolerance keeps the tick of a bound that is itself a power of two when log2 comes
    // out slightly off.
    const int lo = int(std::ceil(std::log2(min) - 1e-9)), hi = int(std::floor(std::log2(max) + 1e-9));
    // From 1/1024 to 64 there are 16 steps, and (16 + 10) / 10 = 2 keeps every second one, 9
    // ticks. From 1/64 to 8 there are 9 steps, all kept, which makes 10 ticks.
    const int every = std::max(1, (hi - lo + 10) / 10);
    for (int e = lo; e <= hi; ++e)
      if ((e - lo) % every == 0) ticks.push_back(std::ldexp(1.0, e));
    return ticks;
  }
  const double span = max - min;
  double step = std::pow(10.0, std::floor(std::log10(span)));
  // Takes the coarsest step that fits at least four times. A span of 2 starts with step 1, which
  // fits only twice; 0.5 fits four times and gives ticks 0, 0.5, 1, 1.5 and 2.
  for (double factor : {1.0, 0.5, 0.2, 0.1}) {
    if (span / (step * factor) >= 4.0) {
      step *= factor;
      break;
    }
  }
  // Starts at the first multiple of the step inside the range. The tolerance keeps the last tick
  // although repeated addition may overshoot max by a rounding error.
  for (double v = std::ceil(min / step - 1e-9) * step; v <= max + step * 1e-9; v += step) {
    // A sum that should be 0 can end up as a tiny negative number, which would be labelled "-0".
    ticks.push_back(std::abs(v) < step * 1e-9 ? 0.0 : v);
  }
  return ticks;
}

std::string TickText(double v, bool log) {
  char text[32];
  // Below 1 a log tick is a power of two and reads better as a fraction: 0.015625 becomes "1/64".
  if (log && v < 1.0) {
    std::snprintf(text, sizeof text, "1/%.0f", 1.0 / v);
  } else {
    std::snprintf(text, sizeof text, "%.3f", v);
    std::string s = text;
    // Zeros are stripped only behind a decimal point, so 0.500 becomes "0.5" and 10.000 becomes
    // "10", not "1".
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  }
  return text;
}

int32_t TextWidth(const std::string& text) { return int32_t(text.size()) * kCharWidth; }

}  // namespace

// right is one past the last pixel, so x_max lands on right - 1.
double PlotFrame::X(double x) const { return Scale(x, x_min, x_max, log_x, left, right - 1); }
// Pixel rows count downward, so the ends are swapped: y_min lands on the bottom row.
double PlotFrame::Y(double y) const { return Scale(y, y_min, y_max, log_y, bottom - 1, top); }

// At 720 x 480 the area runs from column 122 up to 696 and from row 52 up to 420. The left margin
// holds tick labels of up to seven characters. The size is not checked, and a very small image
// leaves no area at all.
PlotFrame FrameOf(const PlotAxes& axes, int32_t width, int32_t height) {
  // The area leaves room for the title and the y axis's label above it (a line each), tick labels and
  // the x axis's label around it.
  return PlotFrame{16 + kCharHeight + 8 + 7 * kCharWidth, kTitleY + 2 * (kCharHeight + 8), width - 24,
                   height - (16 + 2 * kCharHeight + 16), axes.x_min, axes.x_max, axes.y_min, axes.y_max,
                   axes.log_x, axes.log_y};
}

Image DrawPlot(const PlotAxes& axes, const std::vector<PlotCurve>& curves, int32_t width, int32_t height) {
  // Written so that NaN bounds fail, since every comparison with NaN is false. Infinite bounds are
  // caught by the test of the span below.
  const bool x_ok = axes.x_max > axes.x_min && (!axes.log_x || axes.x_min > 0.0);
  const bool y_ok = axes.y_max > axes.y_min && (!axes.log_y || axes.y_min > 0.0);
  if (!x_ok || !y_ok || !std::isfinite(axes.x_max - axes.x_min) || !std::isfinite(axes.y_max - axes.y_min)) {
    throw Error("cannot draw the plot \"" + axes.title + "\": its axes need increasing finite bounds, and "
                   "positive ones on a log axis");
  }
  Image image;
  image.width = width;
  image.height = height;
  image.channels = 3;
  image.type = SampleType::kU8;
  image.Allocate();
  std::fill(image.data.begin(), image.data.end(), kBackground);
  Canvas canvas{image};

  const PlotFrame f = FrameOf(axes, width, height);
  const PixelRect area{f.left, f.top, f.right, f.bottom};
  const uint8_t grid[3] = {kGrid, kGrid, kGrid}, frame[3] = {kFrame, kFrame, kFrame};
  const PixelRect all{0, 0, width, height};

  // A title wider than the image gets a negative start and is clipped at both ends by DrawText.
  DrawText(image, (width - TextWidth(axes.title)) / 2, kTitleY, axes.title, kTextSize, kText, kText, kText);
  for (double t : Ticks(axes.x_min, axes.x_max, axes.log_x)) {
    const int32_t x = int32_t(std::lround(f.X(t)));
    canvas.Line(x, area.top, x, area.bottom - 1, grid, 1, 0, all);
    const std::string text = TickText(t, axes.log_x);
    DrawText(image, x - TextWidth(text) / 2, area.bottom + 6, text, kTextSize, kText, kText, kText);
  }
  for (double t : Ticks(axes.y_min, axes.y_max, axes.log_y)) {
    const int32_t y = int32_t(std::lround(f.Y(t)));
    canvas.Line(area.left, y, area.right - 1, y, grid, 1, 0, all);
    const std::string text = TickText(t, axes.log_y);
    DrawText(image, area.left - 6 - TextWidth(text), y - kCharHeight / 2, text, kTextSize, kText, kText, kText);
  }
  DrawText(image, (area.left + area.right - TextWidth(axes.x_label)) / 2, area.bottom + 6 + kCharHeight + 6,
           axes.x_label, kTextSize, kText, kText, kText);
  DrawText(image, 8, kTitleY + kCharHeight + 8, axes.y_label, kTextSize, kText, kText, kText);

  for (std::size_t i = 0; i < axes.x_marks.size(); ++i) {
    const double v = axes.x_marks[i];
    // Marks on a bound or outside are left out, as is NaN, whose comparisons are false.
    if (!(v > axes.x_min && v < axes.x_max)) continue;
    const int32_t x = int32_t(std::lround(f.X(v)));
    const uint8_t mark[3] = {230, 200, 80};
    canvas.Line(x, area.top, x, area.bottom - 1, mark, 1, 4, all);
    // Labels may be fewer than marks; the marks without one are drawn bare.
    if (i < axes.x_mark_labels.size()) {
      DrawText(image, x + 4, area.bottom - kCharHeight - 4, axes.x_mark_labels[i], kTextSize, 230, 200, 80);
    }
  }

  for (const PlotCurve& curve : curves) {
    const uint8_t color[3] = {curve.r, curve.g, curve.b};
    bool have_last = false;
    int32_t last_x = 0, last_y = 0;
    // Stops at the shorter of the two lists, so a surplus x or y is ignored.
    for (std::size_t i = 0; i < curve.x.size() && i < curve.y.size(); ++i) {
      const double x = curve.x[i], y = curve.y[i];
      const bool drawable = std::isfinite(x) && std::isfinite(y) && (!axes.log_x || x > 0.0) &&
                            (!axes.log_y || y > 0.0);
      if (!drawable) {
        // The points on either side of a gap are not joined. Only segments are drawn, so a single
        // point between two gaps leaves no trace.
        have_last = false;
        continue;
      }
      // Far-off points are pulled in before rounding, so that the line still leaves the area at the
      // right angle and no integer overflows.
      const double px = std::clamp(f.X(x), -1e5, 1e5), py = std::clamp(f.Y(y), -1e5, 1e5);
      const int32_t ix = int32_t(std::lround(px)), iy = int32_t(std::lround(py));
      if (have_last) canvas.Line(last_x, last_y, ix, iy, color, 2, 0, area);
      last_x = ix;
      last_y = iy;
      have_last = true;
    }
  }
  // Drawn after the curves, so that the frame stays unbroken where they touch it.
  canvas.Line(area.left, area.top, area.right - 1, area.top, frame, 1, 0, all);
  canvas.Line(area.left, area.bottom - 1, area.right - 1, area.bottom - 1, frame, 1, 0, all);
  canvas.Line(area.left, area.top, area.left, area.bottom - 1, frame, 1, 0, all);
  canvas.Line(area.right - 1, area.top, area.right - 1, area.bottom - 1, frame, 1, 0, all);

  // Legend in the upper left of the area, one line a curve with a swatch of its color.
  int32_t legend_y = area.top + 8;
  for (const PlotCurve& curve : curves) {
    const uint8_t color[3] = {curve.r, curve.g, curve.b};
    // Four lines of one pixel make the swatch, at rows 5 to 8 of the 14 pixel text line.
    for (int32_t dy = 0; dy < 4; ++dy) {
      canvas.Line(area.left + 8, legend_y + kCharHeight / 2 - 2 + dy, area.left + 28, legend_y + kCharHeight / 2 - 2 + dy,
                  color, 1, 0, all);
    }
    DrawText(image, area.left + 36, legend_y, curve.label, kTextSize, curve.r, curve.g, curve.b);
    legend_y += kCharHeight + 6;
  }
  return image;
}

}  // namespace tintwell::studio
