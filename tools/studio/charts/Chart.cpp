/*
 * Builds two kinds of image in memory: a float test chart computed pixel by pixel, and an 8-bit
 * sheet that shrinks given images into a labelled grid. The sheet is measured first, by wrapping
 * the labels to the widest cell, and then painted with the same wrap width, so the lines measured
 * and the lines drawn agree. Text goes through DrawText, which writes straight into the pixels of
 * an image that must already be allocated. Nothing is kept between calls; the font and the patch
 * colors are constant tables.
 */
#include "tools/studio/charts/Chart.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tintwell::studio {
namespace {

// 24 patches in the manner of a color rendition chart, 8-bit sRGB values.
constexpr uint8_t kPatches[24][3] = {
    {115, 82, 68},  {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177}, {103, 189, 170},
    {214, 126, 44}, {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
    {56, 61, 150},  {70, 148, 73},   {175, 54, 60},   {231, 199, 31},  {187, 86, 149},  {8, 133, 161},
    {243, 243, 242}, {200, 200, 200}, {160, 160, 160}, {122, 122, 121}, {85, 85, 85},   {52, 52, 52}};

// One character of the font, its top row first. 17 is 10001 in binary, so it lights the two outer
// dots of a row.
struct Glyph {
  char c;
  uint8_t rows[7];
};
// 5x7 dots, the most significant of the five bits on the left.
constexpr Glyph kFont[] = {
    {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}}, {'C', {14, 17, 16, 16, 16, 17, 14}},
    {'D', {30, 17, 17, 17, 17, 17, 30}}, {'E', {31, 16, 16, 30, 16, 16, 31}}, {'F', {31, 16, 16, 30, 16, 16, 16}},
    {'G', {14, 17, 16, 23, 17, 17, 15}}, {'H', {17, 17, 17, 31, 17, 17, 17}}, {'I', {14, 4, 4, 4, 4, 4, 14}},
    {'J', {7, 2, 2, 2, 2, 18, 12}},      {'K', {17, 18, 20, 24, 20, 18, 17}}, {'L', {16, 16, 16, 16, 16, 16, 31}},
    {'M', {17, 27, 21, 21, 17, 17, 17}}, {'N', {17, 17, 25, 21, 19, 17, 17}}, {'O', {14, 17, 17, 17, 17, 17, 14}},
    {'P', {30, 17, 17, 30, 16, 16, 16}}, {'Q', {14, 17, 17, 17, 21, 18, 13}}, {'R', {30, 17, 17, 30, 20, 18, 17}},
    {'S', {15, 16, 16, 14, 1, 1, 30}},   {'T', {31, 4, 4, 4, 4, 4, 4}},       {'U', {17, 17, 17, 17, 17, 17, 14}},
    {'V', {17, 17, 17, 17, 17, 10, 4}},  {'W', {17, 17, 17, 21, 21, 21, 10}}, {'X', {17, 17, 10, 4, 10, 17, 17}},
    {'Y', {17, 17, 10, 4, 4, 4, 4}},     {'Z', {31, 1, 2, 4, 8, 16, 31}},     {'0', {14, 17, 19, 21, 25, 17, 14}},
    {'1', {4, 12, 4, 4, 4, 4, 14}},      {'2', {14, 17, 1, 2, 4, 8, 31}},     {'3', {31, 2, 4, 2, 1, 17, 14}},
    {'4', {2, 6, 10, 18, 31, 2, 2}},     {'5', {31, 16, 30, 1, 1, 17, 14}},   {'6', {6, 8, 16, 30, 17, 17, 14}},
    {'7', {31, 1, 2, 4, 8, 8, 8}},       {'8', {14, 17, 17, 14, 17, 17, 14}}, {'9', {14, 17, 17, 15, 1, 2, 12}},
    {'.', {0, 0, 0, 0, 0, 12, 12}},      {',', {0, 0, 0, 0, 12, 4, 8}},       {':', {0, 12, 12, 0, 12, 12, 0}},
    {'%', {24, 25, 2, 4, 8, 19, 3}},     {'/', {0, 1, 2, 4, 8, 16, 0}},       {'(', {2, 4, 8, 8, 8, 4, 2}},
    {')', {8, 4, 2, 2, 2, 4, 8}},        {'-', {0, 0, 0, 31, 0, 0, 0}},       {'+', {0, 4, 4, 31, 4, 4, 0}},
};

const Glyph* FindGlyph(char c) {
  // The table holds capitals only, so 'b' is looked up as 'B'.
  if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  for (const Glyph& g : kFont)
    if (g.c == c) return &g;
  // A blank ends here too; DrawText then draws nothing but still moves on by a character.
  return nullptr;
}

// Brings integer samples to 0..1 by their type's largest value, while float samples pass through
// as they are: negative, above 1 or not finite. Nothing is checked here, so x, y and c must lie
// inside the image.
float SampleAsFloat(const Image& image, int32_t x, int32_t y, int c) {
  const std::size_t i = std::size_t(x) * image.channels + c;
  switch (image.type) {
    case SampleType::kU8: return image.Row<uint8_t>(y)[i] / 255.0f;
    case SampleType::kU16: return image.Row<uint16_t>(y)[i] / 65535.0f;
    default: return image.Row<float>(y)[i];
  }
}

}  // namespace

// Fills the chart in horizontal bands. At the default height of 432 the patches take 432 * 4 / 9 =
// 192 rows, the gradients 96 and the ramps the remaining 144, which also absorb what the divisions
// round off.
Image MakeDemoChart(int32_t width, int32_t height) {
  Image chart;
  chart.width = width;
  chart.height = height;
  chart.channels = 3;
  chart.type = SampleType::kF32;
  chart.Allocate();
  const int32_t patch_band = height * 4 / 9;          // 4 rows of patches
  const int32_t gradient_band = height * 2 / 9;       // 4 gradients
  const int32_t hdr_top = patch_band + gradient_band; // the rest: two HDR ramps
  // 768 x 432 gives patches of 128 x 48 and a border of 48 / 16 = 3 pixels. The height is kept at
  // 1 or more because it is a divisor below; patch_w can be 0 in a chart under 6 pixels wide and
  // is guarded where it divides.
  const int32_t patch_w = width / 6, patch_h = std::max(1, patch_band / 4);
  const int32_t border = std::max(1, std::min(patch_w, patch_h) / 16);
  const float warm[3] = {1.0f, 0.55f, 0.25f};
  for (int32_t y = 0; y < height; ++y) {
    float* row = chart.Row<float>(y);
    for (int32_t x = 0; x < width; ++x) {
      float* px = row + std::size_t(x) * 3;
      // Reaches exactly 1 in the last column; a chart one pixel wide would otherwise divide by
      // zero.
      const float t = width > 1 ? float(x) / float(width - 1) : 0.0f;
      if (y < patch_band) {
        // The limits catch the pixels left over when the size does not divide evenly: at width
        // 770, column 769 / 128 = 6 becomes 5, and px_in = 129 then counts as border.
        const int32_t col = std::min(5, x / std::max(1, patch_w)), line = std::min(3, y / patch_h);
        const int32_t px_in = x - col * patch_w, py_in = y - line * patch_h;
        const bool edge = px_in < border || py_in < border || px_in >= patch_w - border || py_in >= patch_h - border;
        for (int c = 0; c < 3; ++c) px[c] = edge ? 0.02f : kPatches[line * 6 + col][c] / 255.0f;
      } else if (y < hdr_top) {
        // Ramp 0 is gray, and ramps 1 to 3 light one channel each: 50 rows into a band of 96, 50 *
        // 4 / 96 = 2 is the green one.
        const int ramp = std::min(3, (y - patch_band) * 4 / std::max(1, gradient_band));
        for (int c = 0; c < 3; ++c) px[c] = (ramp == 0 || ramp - 1 == c) ? t : 0.0f;
      } else {
        const bool colored = (y - hdr_top) * 2 >= height - hdr_top;
        // Exponential, so that the ramp spends as much width below 1.0 as above it: 0 at the left,
        // the peak at the right.
        const float v = std::pow(kDemoChartPeak + 1.0f, t) - 1.0f;
        // The colored ramp keeps red at v and scales the rest down, so its right end is (16, 8.8,
        // 4).
        for (int c = 0; c < 3; ++c) px[c] = colored ? v * warm[c] : v;
      }
    }
  }
  return chart;
}

// Draws every lit dot as a square of size x size pixels, with (x, y) the top left corner of the
// first character. Three bytes are written per pixel, so the image needs 8-bit samples and at
// least three channels. A line break is not obeyed here; callers split the text first.
void DrawText(Image& image, int32_t x, int32_t y, const std::string& text, int size, uint8_t r, uint8_t g, uint8_t b) {
  const uint8_t color[3] = {r, g, b};
  for (char ch : text) {
    if (const Glyph* glyph = FindGlyph(ch)) {
      for (int gy = 0; gy < 7; ++gy)
        for (int gx = 0; gx < 5; ++gx) {
          if (!(glyph->rows[gy] & (16 >> gx))) continue;
          for (int dy = 0; dy < size; ++dy)
            for (int dx = 0; dx < size; ++dx) {
              const int32_t px = x + gx * size + dx, py = y + gy * size + dy;
              // Clipping pixel by pixel lets a text start or end outside the image.
              if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
              uint8_t* p = image.Row<uint8_t>(py) + std::size_t(px) * image.channels;
              std::memcpy(p, color, 3);
            }
        }
    }
    // Five dots and one blank column, 12 pixels at size 2.
    x += 6 * size;
  }
}

// Gives at least one line: an empty label yields one empty line, and a trailing line break yields
// an empty last one.
std::vector<std::string> WrapLabel(const std::string& label, std::size_t max_chars) {
  std::vector<std::string> lines;
  // With 0 the loop below could cut nothing off and never end.
  max_chars = std::max<std::size_t>(1, max_chars);
  std::size_t start = 0;
  while (start <= label.size()) {
    std::size_t end = label.find('\n', start);
    if (end == std::string::npos) end = label.size();
    std::string rest = label.substr(start, end - start);
    // Break at the last blank that fits, or inside a word longer than a line.
    while (rest.size() > max_chars) {
      // The search starts one past the last character that fits, since a blank there is dropped:
      // "AB CD" at 2 becomes "AB" and "CD".
      std::size_t cut = rest.rfind(' ', max_chars);
      // A blank at index 0 would make an empty line, so the text is cut at full width instead:
      // "ABCDE" at 2 gives "AB", "CD", "E".
      if (cut == std::string::npos || cut == 0) cut = max_chars;
      lines.push_back(rest.substr(0, cut));
      rest = rest.substr(rest[cut] == ' ' ? cut + 1 : cut);
    }
    lines.push_back(rest);
    start = end + 1;
  }
  return lines;
}

// Panels need a non-null image with at least three channels, because channels 0 to 2 are read.
Image MakeContactSheet(const std::vector<SheetPanel>& panels, int scale, int columns) {
  scale = std::max(1, scale);
  // With no panels this still gives one column, which the division below needs.
  columns = columns > 0 ? columns : std::max(1, int(panels.size()));
  constexpr int32_t kMargin = 16, kText = 2, kLine = 7 * kText + 4;
  const int rows = (int(panels.size()) + columns - 1) / columns;
  // Every cell of the grid is as wide as the widest panel and as tall as the tallest panel with the
  // longest label.
  int32_t cell_w = 0, image_h = 0;
  for (const SheetPanel& p : panels) {
    cell_w = std::max(cell_w, p.image->width / scale);
    image_h = std::max(image_h, p.image->height / scale);
  }
  // A character is 12 pixels wide, so a cell of 384 pixels holds 32.
  const std::size_t chars = std::size_t(std::max(1, cell_w / (6 * kText)));
  std::size_t label_lines = 1;
  for (const SheetPanel& p : panels) label_lines = std::max(label_lines, WrapLabel(p.label, chars).size());
  const int32_t label_h = int32_t(label_lines) * kLine + 6;
  const int32_t cell_h = label_h + image_h;
  Image sheet;
  sheet.width = kMargin + columns * (cell_w + kMargin);
  sheet.height = kMargin + rows * (cell_h + kMargin);
  sheet.channels = 3;
  sheet.type = SampleType::kU8;
  sheet.Allocate();
  std::fill(sheet.data.begin(), sheet.data.end(), uint8_t(40));
  for (std::size_t i = 0; i < panels.size(); ++i) {
    const SheetPanel& p = panels[i];
    const int32_t left = kMargin + int32_t(i % std::size_t(columns)) * (cell_w + kMargin);
    const int32_t top = kMargin + int32_t(i / std::size_t(columns)) * (cell_h + kMargin);
    const Image& src = *p.image;
    const int32_t w = src.width / scale, h = src.height / scale;
    int32_t line_y = top + 2;
    for (const std::string& line : WrapLabel(p.label, chars)) {
      DrawText(sheet, left, line_y, line, kText, 235, 235, 235);
      line_y += kLine;
    }
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* out = sheet.Row<uint8_t>(top + label_h + y) + std::size_t(left) * 3;
      for (int32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          float sum = 0.0f;
          for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx) {
              const float v = SampleAsFloat(src, x * scale + dx, y * scale + dy, c);
              // Samples are clipped before averaging, so one very bright sample counts no more
              // than white. NaN and infinities count as 0, as NaN would pass through clamp and has
              // no integer value.
              sum += std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
            }
          // Samples 1, 1, 0, 0 at scale 2 give 2 / 4 * 255 = 127.5, rounded to 128.
          out[std::size_t(x) * 3 + c] = uint8_t(std::lround(sum / float(scale * scale) * 255.0f));
        }
    }
  }
  return sheet;
}

}  // namespace tintwell::studio
