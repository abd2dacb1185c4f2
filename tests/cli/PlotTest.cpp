// The demo's plots: curves land where their values say, on linear and log axes, and bounds that cannot
// be drawn are refused with a sentence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tools/studio/charts/Chart.h"
#include "tools/studio/charts/Plot.h"

namespace tintwell::studio {
namespace {

constexpr uint8_t kCurve[3] = {250, 10, 200};   // a color nothing else in a plot uses

bool IsCurveColor(const Image& image, int32_t x, int32_t y) {
  const uint8_t* p = image.Row<uint8_t>(y) + std::size_t(x) * 3;
  return p[0] == kCurve[0] && p[1] == kCurve[1] && p[2] == kCurve[2];
}

// The curve's pixels in one column, as the mean row of those of its color.
double CurveRowInColumn(const Image& image, int32_t x) {
  double sum = 0.0;
  int count = 0;
  for (int32_t y = 0; y < image.height; ++y)
    if (IsCurveColor(image, x, y)) sum += y, ++count;
  return count ? sum / count : -1.0;
}

PlotCurve Curve(double (*f)(double), double from, double to, int points) {
  PlotCurve curve{"CURVE", {}, {}, kCurve[0], kCurve[1], kCurve[2]};
  for (int i = 0; i < points; ++i) {
    const double x = from + (to - from) * i / (points - 1);
    curve.x.push_back(x);
    curve.y.push_back(f(x));
  }
  return curve;
}

// Rows fall as values rise; on a straight line (in the axes' own scale) equal steps of x give equal
// steps of rows, whatever the plot's margins are.
void ExpectStraight(const Image& image, int32_t x0, int32_t x1, int32_t x2) {
  const double r0 = CurveRowInColumn(image, x0), r1 = CurveRowInColumn(image, x1), r2 = CurveRowInColumn(image, x2);
  ASSERT_GE(r0, 0.0);
  ASSERT_GE(r1, 0.0);
  ASSERT_GE(r2, 0.0);
  EXPECT_GT(r0, r1);
  EXPECT_GT(r1, r2);
  EXPECT_NEAR(r0 - r1, r1 - r2, 2.0);
}

TEST(PlotTest, LinesFollowTheirValuesOnLinearAndLogAxes) {
  PlotAxes linear;
  linear.x_max = 4.0;
  linear.y_max = 4.0;
  const Image a = DrawPlot(linear, {Curve([](double x) { return x; }, 0.0, 4.0, 200)}, 600, 400);
  ASSERT_EQ(a.width, 600);
  ExpectStraight(a, 250, 350, 450);

  // y = x^2 is a straight line of slope 2 on log-log axes.
  PlotAxes log_axes;
  log_axes.log_x = log_axes.log_y = true;
  log_axes.x_min = 1.0 / 16;
  log_axes.x_max = 4.0;
  log_axes.y_min = 1.0 / 256;
  log_axes.y_max = 16.0;
  const Image b = DrawPlot(log_axes, {Curve([](double x) { return x * x; }, 1.0 / 16, 4.0, 400)}, 600, 400);
  ExpectStraight(b, 250, 350, 450);
}

TEST(PlotTest, PointsThatCannotBeShownBreakOrClipTheLine) {
  PlotAxes axes;
  PlotCurve curve{"CURVE", {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {0.1, std::nan(""), 0.3, 1e300, -1e300, 0.6},
                  kCurve[0], kCurve[1], kCurve[2]};
  const Image image = DrawPlot(axes, {curve}, 400, 300);
  // The line runs up and down off the area at the far-off points, and is cut at its edges: nothing of
  // its color in the title band above the area or the label band below it.
  int32_t drawn = 0;
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x) {
      if (!IsCurveColor(image, x, y)) continue;
      ++drawn;
      EXPECT_GE(y, 20) << "x " << x;
      EXPECT_LT(y, image.height - 20) << "x " << x;
    }
  EXPECT_GT(drawn, 100);
}

TEST(PlotTest, BoundsThatCannotBeDrawnAreRefused) {
  struct Case {
    const char* name;
    double x_min, x_max;
    bool log_x;
  };
  const Case cases[] = {
      {"empty range", 1.0, 1.0, false},
      {"reversed range", 2.0, 1.0, false},
      {"log axis from 0", 0.0, 1.0, true},
      {"infinite bound", 0.0, std::numeric_limits<double>::infinity(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlotAxes axes;
    axes.title = "T";
    axes.x_min = c.x_min;
    axes.x_max = c.x_max;
    axes.log_x = c.log_x;
    EXPECT_THROW(DrawPlot(axes, {}), Error);
  }
}

// Contact-sheet labels: lines at "\n", wrapped at the last blank that fits, long words cut.
TEST(PlotTest, SheetLabelsWrapAtBlanks) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(WrapLabel("DISPLAY P3 TO SRGB", 10), (Lines{"DISPLAY P3", "TO SRGB"}));
  EXPECT_EQ(WrapLabel("BEFORE\nHDR RAMP", 20), (Lines{"BEFORE", "HDR RAMP"}));
  EXPECT_EQ(WrapLabel("ABCDEFGHIJKL", 5), (Lines{"ABCDE", "FGHIJ", "KL"}));
  EXPECT_EQ(WrapLabel("", 5), (Lines{""}));
}

}  // namespace
}  // namespace tintwell::studio
