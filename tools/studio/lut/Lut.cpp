/*
 * Turns a shaper request into lattice inputs, and the lattice's rendered result into the text of
 * .cube, .spi3d, .spi1d and CLF files and an OpenColorIO config. MakeShaper comes first, since the
 * nodes it settles on are what LatticeImage lays out for rendering, LatticeTable reads back and
 * the text writers describe. The same Shaper has to go through all of these steps, because its
 * nodes can depend on the file format. The table stays in one order throughout, red fastest and
 * blue slowest. ApplyLutFiles, ApplyOcioConfig and CompareRgb then run written files through
 * OpenColorIO and measure them against a reference.
 */
#include "tools/studio/lut/Lut.h"

#include <OpenColorIO/OpenColorIO.h>
#include <Imath/half.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <sstream>

#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"

namespace tintwell::studio {

namespace OCIO = OCIO_NAMESPACE;

namespace {

// Shortest text that reads back as the same float.
void AppendFloat(std::string& out, double value) {
  char text[32];
  // Nine significant digits are enough to tell any two 32-bit floats apart, and %g drops trailing
  // zeros: 0.5 stays "0.5", while the float nearest 0.1 becomes "0.100000001".
  std::snprintf(text, sizeof text, "%.9g", value);
  out += text;
}

// Table values are written with 7 significant digits: a part in 10^7 of a value, far below what the
// interpolation between nodes costs.
void AppendTableValue(std::string& out, float value) {
  char text[24];
  // The longest result, such as -1.234567e-38, has 13 characters, so it fits the buffer and n is
  // the true length to append.
  const int n = std::snprintf(text, sizeof text, "%.7g", double(value));
  out.append(text, std::size_t(n));
}

// Code value (node position) u of the log2 shaper back to its input.
double Log2Input(double u, double min, double max) { return min * (std::exp2(u * std::log2(1.0 + max / min)) - 1.0); }

// A curve given by samples at 0, 1/(n-1), ..., 1, read at u by linear interpolation.
double CurveAt(const std::vector<double>& samples, double u) {
  // Needs at least two samples, as the segment index is capped at size - 2. With 5 samples, u =
  // 0.6 gives at = 2.4, so i = 2 and t = 0.4. The cap lets u = 1 read the end of the last segment
  // (t = 1) and not an entry past the end.
  const double at = std::clamp(u, 0.0, 1.0) * double(samples.size() - 1);
  const std::size_t i = std::min(std::size_t(at), samples.size() - 2);
  const double t = at - double(i);
  return samples[i] + (samples[i + 1] - samples[i]) * t;
}

// A table over [lo, hi] whose breaks fall on the nodes' inputs, snapped to the table's entries: entry k
// stands at lo + k * step, and between the entries of nodes i and i + 1 the table rises linearly
// from node i to node i + 1. The nodes' inputs become those entries' inputs.
void BuildAlignedTable(Shaper& shaper, int entries) {
  // Needs at least as many entries as nodes, or the clamp below has no valid range. With 3 nodes
  // at 0, 0.12 and 1 and 11 entries over 0 to 1, the step is 0.1 and the nodes take entries 0, 1
  // and 10. Entry 1 then holds 0.5, entry 2 about 0.556, and the middle node moves from 0.12 to
  // 0.1.
  const int size = shaper.lattice_size();
  const double step = (shaper.hi - shaper.lo) / double(entries - 1);
  for (int c = 0; c < 3; ++c) {
    std::vector<double>& nodes = shaper.nodes[std::size_t(c)];
    std::vector<int> at(static_cast<std::size_t>(size));
    at[0] = 0;
    at[std::size_t(size - 1)] = entries - 1;
    for (int i = 1; i < size - 1; ++i) {
      const int wanted = int(std::lround((nodes[std::size_t(i)] - shaper.lo) / step));
      // Strictly rising, with room left for every node above.
      at[std::size_t(i)] = std::clamp(wanted, at[std::size_t(i - 1)] + 1, entries - 1 - (size - 1 - i));
    }
    std::vector<float>& table = shaper.table[std::size_t(c)];
    table.assign(std::size_t(entries), 0.0f);
    for (int i = 0; i + 1 < size; ++i) {
      // The entries rise strictly, so b - a is at least 1 and the division below is defined. An
      // entry shared by two segments is written twice with the same value.
      const int a = at[std::size_t(i)], b = at[std::size_t(i + 1)];
      for (int k = a; k <= b; ++k)
        table[std::size_t(k)] = float((double(i) + double(k - a) / double(b - a)) / double(size - 1));
    }
    // The lattice has to be rendered at the inputs the table really sends to i / (size - 1). If
    // the nodes kept their wanted positions, the snapping distance would become an error in the
    // LUT.
    for (int i = 0; i < size; ++i) nodes[std::size_t(i)] = shaper.lo + double(at[std::size_t(i)]) * step;
    // Multiplying the step back up can miss hi by a rounding error, so the last node is set to it
    // directly.
    nodes[std::size_t(size - 1)] = shaper.hi;
  }
}

// Compares exactly, entry by entry: one differing float is enough for Spi1dText to write three
// columns.
bool SameChannels(const Shaper& shaper) {
  return shaper.table[0] == shaper.table[1] && shaper.table[0] == shaper.table[2];
}

// The LUT files applied in order: the shapers linearly, the 3D table last and tetrahedrally (named,
// since OpenColorIO interpolates .cube and .spi3d tables trilinearly by default).
OCIO::GroupTransformRcPtr FileChain(const std::vector<std::string>& files) {
  // The order of the list is the order of application, so the 3D table must come last. A list of
  // one file is taken to be the 3D table itself.
  OCIO::GroupTransformRcPtr group = OCIO::GroupTransform::Create();
  for (std::size_t i = 0; i < files.size(); ++i) {
    OCIO::FileTransformRcPtr step = OCIO::FileTransform::Create();
    step->setSrc(files[i].c_str());
    step->setInterpolation(i + 1 == files.size() ? OCIO::INTERP_TETRAHEDRAL : OCIO::INTERP_LINEAR);
    group->appendTransform(step);
  }
  return group;
}

void AppendRange(std::string& text, const char* keyword, double lo, double hi) {
  text += keyword;
  text += ' ';
  AppendFloat(text, lo);
  text += ' ';
  AppendFloat(text, hi);
  text += '\n';
}

// DOMAIN_MIN and DOMAIN_MAX lines, the same bound for the three channels.
void AppendDomain(std::string& text, double lo, double hi) {
  for (const auto& [keyword, value] : {std::pair{"DOMAIN_MIN", lo}, std::pair{"DOMAIN_MAX", hi}}) {
    text += keyword;
    for (int c = 0; c < 3; ++c) {
      text += ' ';
      AppendFloat(text, value);
    }
    text += '\n';
  }
}

// One line per entry, red, green, blue. The length is read from red alone, which holds because
// BuildAlignedTable gives the three channels the same number of entries.
void AppendShaperEntries(std::string& text, const Shaper& shaper) {
  for (std::size_t k = 0; k < shaper.table[0].size(); ++k) {
    for (int c = 0; c < 3; ++c) {
      if (c) text += ' ';
      AppendFloat(text, shaper.table[std::size_t(c)][k]);
    }
    text += '\n';
  }
}

// ffmpeg's filter graphs escape twice with a backslash: within a filter's option value (the backslash, the
// quote and the colon), then within the graph (the backslash, the quote, brackets, comma and semicolon).
std::string FfmpegEscape(const std::string& text, const char* specials) {
  std::string out;
  for (char c : text) {
    if (std::strchr(specials, c)) out += '\\';
    out += c;
  }
  return out;
}

// The comment argument is the marker that starts a comment line in the target format, so the title
// cannot be read as data.
std::string Header(const LutTitle& title, const char* comment) {
  std::string text;
  text += comment;
  text += " Baked by tintwell: ";
  text += title.conversion;
  text += "\n";
  return text;
}

}  // namespace

// Lowercasing lets "LOOK.CUBE" pass. Only the last extension counts, so "look.shaper.cube" is a
// .cube file too.
LutFormat LutFormatFromPath(const std::filesystem::path& path) {
  const std::string ext = Lower(path.extension().string());
  if (ext == ".cube") return LutFormat::kCube;
  if (ext == ".spi3d") return LutFormat::kSpi3d;
  if (ext == ".clf") return LutFormat::kClf;
  throw UsageError("cannot tell the LUT format of '" + path.string() + "': name it .cube, .spi3d or .clf");
}

// Log2 shapers are described by range_lo and range_hi, the requested span, and not by lo and hi,
// since their table starts at 0 and not at the requested minimum.
std::string Shaper::Describe() const {
  char text[160];
  switch (kind) {
    case Kind::kIdentity: return "no shaper";
    case Kind::kLinear: std::snprintf(text, sizeof text, "input range %g to %g", lo, hi); return text;
    case Kind::kLog2:
      std::snprintf(text, sizeof text, "a log2 shaper over %g to %g", range_lo, range_hi);
      return text;
    case Kind::kTable:
      if (log2_table)
        std::snprintf(text, sizeof text, "a log2 shaper over %g to %g as a %zu-entry 1D table", range_lo, range_hi,
                      table[0].size());
      else std::snprintf(text, sizeof text, "a tone-curve shaper as a %zu-entry 1D table", table[0].size());
      return text;
  }
  return "";
}

// The nodes are the input values at which the conversion is sampled, spaced so that the shaper
// sends node i to i / (size - 1). That division needs a size of at least 2.
Shaper MakeShaper(const ShaperRequest& request, LutFormat format, int size) {
  Shaper shaper;
  for (auto& nodes : shaper.nodes) nodes.resize(std::size_t(size));
  const auto node_u = [size](int i) { return double(i) / double(size - 1); };
  switch (request.kind) {
    case ShaperRequest::Kind::kNone: {
      // The comparison is exact: any other range, however close to 0 to 1, becomes kLinear and has
      // its bounds written out.
      const bool identity = request.min == 0.0 && request.max == 1.0;
      shaper.kind = identity ? Shaper::Kind::kIdentity : Shaper::Kind::kLinear;
      shaper.lo = shaper.range_lo = request.min;
      shaper.hi = shaper.range_hi = request.max;
      for (auto& nodes : shaper.nodes)
        for (int i = 0; i < size; ++i) nodes[std::size_t(i)] = request.min + (request.max - request.min) * node_u(i);
      // min + (max - min) can round to something other than max, so the top node is set to the
      // exact bound.
      for (auto& nodes : shaper.nodes) nodes.back() = request.max;
      return shaper;
    }
    case ShaperRequest::Kind::kCurve: {
      shaper.kind = Shaper::Kind::kTable;
      // The table starts at 0 even when the requested minimum is higher; that minimum is kept in
      // range_lo.
      shaper.lo = 0.0;
      shaper.hi = shaper.range_hi = request.max;
      shaper.range_lo = request.min;
      shaper.log2_table = request.log2;
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < size; ++i)
          shaper.nodes[std::size_t(c)][std::size_t(i)] = CurveAt(request.curve[std::size_t(c)], node_u(i));
      // Inputs above 1 take the log2 table's entry count, because the same number of entries would
      // otherwise be spread over a wider range.
      BuildAlignedTable(shaper, request.max > 1.0 ? kLog2TableEntries : kCurveTableEntries);
      return shaper;
    }
    case ShaperRequest::Kind::kLog2: {
      // The curve is log2(1 + x / min) scaled to end at 1, so an input of 0 has a finite position
      // and min sets where the curve turns from nearly linear to logarithmic. For min = 2^-10 and
      // max = 64, input 2^-10 sits at about 0.0625, and position 0.5 stands for about 0.249.
      shaper.lo = 0.0;
      shaper.hi = request.max;
      shaper.log2_min = request.min;
      shaper.range_lo = request.min;
      shaper.range_hi = request.max;
      for (auto& nodes : shaper.nodes) {
        for (int i = 0; i < size; ++i) nodes[std::size_t(i)] = Log2Input(node_u(i), request.min, request.max);
        nodes.front() = 0.0;
        // Rounding in exp2 and log2 could leave the last node slightly off the range's end.
        nodes.back() = request.max;
      }
      // CLF holds the curve itself; the others a table of it.
      if (format == LutFormat::kClf) {
        // The nodes stay on the exact curve here, while the table branch moves them to table
        // entries. A lattice rendered for a CLF file therefore does not fit a .cube or .spi3d file
        // of the same request.
        shaper.kind = Shaper::Kind::kLog2;
      } else {
        shaper.kind = Shaper::Kind::kTable;
        shaper.log2_table = true;
        BuildAlignedTable(shaper, kLog2TableEntries);
      }
      return shaper;
    }
  }
  return shaper;
}

// A pixel's column is its red index and its row is g + n * b. With 65 nodes the image is 65 by
// 4225, and the node r = 2, g = 3, b = 1 lies in column 2 of row 68.
Image LatticeImage(const Shaper& shaper) {
  const int n = shaper.lattice_size();
  Image image;
  image.width = n;
  image.height = n * n;
  image.channels = 4;
  image.type = SampleType::kF32;
  image.Allocate();
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g) {
      float* row = image.Row<float>(g + n * b);
      for (int r = 0; r < n; ++r) {
        row[4 * r + 0] = float(shaper.nodes[0][std::size_t(r)]);
        row[4 * r + 1] = float(shaper.nodes[1][std::size_t(g)]);
        row[4 * r + 2] = float(shaper.nodes[2][std::size_t(b)]);
        // An opaque alpha accompanies each node; LatticeTable reads only the three colours back.
        row[4 * r + 3] = 1.0f;
      }
    }
  return image;
}

// Drops alpha and flattens the rows, so node (r, g, b) starts at 3 * (r + n * (g + n * b)). The
// shape is checked first because this layout is all that ties a pixel to its node.
std::vector<float> LatticeTable(const Image& rendered, const Shaper& shaper) {
  const int n = shaper.lattice_size();
  if (rendered.type != SampleType::kF32 || rendered.width != n || rendered.height != n * n || rendered.channels != 4)
    throw Error("the rendered lattice came back in another shape than it was sent");
  std::vector<float> table(std::size_t(n) * std::size_t(n) * std::size_t(n) * 3);
  std::size_t at = 0;
  for (int y = 0; y < n * n; ++y) {
    const float* row = rendered.Row<float>(y);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < 3; ++c) {
        const float v = row[4 * r + c];
        // A single NaN or infinity would spread through interpolation to the inputs around its
        // node, so baking stops and names the input. Row y holds green y % n and blue y / n, the
        // reverse of LatticeImage's row number.
        if (!std::isfinite(v)) {
          char text[200];
          std::snprintf(text, sizeof text,
                        "the conversion of the input (%g, %g, %g) is not a finite number, so it cannot be baked",
                        shaper.nodes[0][std::size_t(r)], shaper.nodes[1][std::size_t(y % n)],
                        shaper.nodes[2][std::size_t(y / n)]);
          throw Error(text);
        }
        table[at++] = v;
      }
  }
  return table;
}

// Keywords come before all numbers, and in the combined style the 1D entries come before the 3D
// ones, as a reader tells the two tables apart only by the sizes declared above them.
std::string CubeText(const LutTitle& title, const Shaper& shaper, const std::vector<float>& table, CubeStyle style,
                     const std::string& shaper_file) {
  const int n = shaper.lattice_size();
  std::string text = Header(title, "#");
  text += "# Input: " + title.input + "\n# Output: " + title.output + "\n";
  if (shaper.kind == Shaper::Kind::kLog2)   // MakeShaper gives .cube files a table of it
    throw Error("a .cube file holds a log2 shaper only as a table");
  const bool combined = style == CubeStyle::kCombined;
  if (shaper.kind == Shaper::Kind::kTable) {
    if (combined) {
      text += "# The 1D shaper is applied first; the 3D table takes its result.\n";
      text += "LUT_1D_SIZE " + std::to_string(shaper.table[0].size()) + "\n";
      AppendRange(text, "LUT_1D_INPUT_RANGE", shaper.lo, shaper.hi);
    } else {
      text += "# The table takes the result of the 1D shaper " + shaper_file + ", applied first.\n";
    }
  }
  text += "LUT_3D_SIZE " + std::to_string(n) + "\n";
  // Only a linear shaper needs a range on the 3D table. After a table shaper the input is already
  // 0 to 1, the format's default.
  if (shaper.kind == Shaper::Kind::kLinear) {
    if (combined) AppendRange(text, "LUT_3D_INPUT_RANGE", shaper.lo, shaper.hi);
    else AppendDomain(text, shaper.lo, shaper.hi);
  }
  // An estimate to avoid repeated reallocation while appending; longer text still fits, as the
  // string grows.
  text.reserve(text.size() + table.size() * 11 + (combined ? shaper.table[0].size() * 36 : 0));
  if (combined && shaper.kind == Shaper::Kind::kTable) AppendShaperEntries(text, shaper);
  // .cube wants red to change fastest, which is the table's own order, so the triples are written
  // straight through.
  for (std::size_t i = 0; i < table.size(); i += 3) {
    AppendTableValue(text, table[i]);
    text += ' ';
    AppendTableValue(text, table[i + 1]);
    text += ' ';
    AppendTableValue(text, table[i + 2]);
    text += '\n';
  }
  return text;
}

std::string CubeShaperText(const LutTitle& title, const Shaper& shaper) {
  if (shaper.kind != Shaper::Kind::kTable) throw Error("only a table shaper goes into a 1D .cube of its own");
  std::string text = Header(title, "#");
  text += "# The 1D shaper, applied first: the 3D table beside it takes its result.\n";
  text += "LUT_1D_SIZE " + std::to_string(shaper.table[0].size()) + "\n";
  // The domain lines are left out for 0 to 1, which readers assume by default.
  if (shaper.lo != 0.0 || shaper.hi != 1.0) AppendDomain(text, shaper.lo, shaper.hi);
  text.reserve(text.size() + shaper.table[0].size() * 36);
  AppendShaperEntries(text, shaper);
  return text;
}

std::string Spi3dText(const Shaper& shaper, const std::vector<float>& table) {
  const std::size_t n = std::size_t(shaper.lattice_size());
  std::string text = "SPILUT 1.0\n3 3\n" + std::to_string(n) + " " + std::to_string(n) + " " + std::to_string(n) + "\n";
  text.reserve(text.size() + table.size() * 14);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t g = 0; g < n; ++g)
      for (std::size_t b = 0; b < n; ++b) {
        // The file is written with blue fastest, the table holds red fastest, so each node is
        // looked up and not read in sequence. With n = 3, node (1, 0, 2) starts at 3 * (1 + 3 * (0
        // + 3 * 2)) = 57.
        const std::size_t at = 3 * (r + n * (g + n * b));
        text += std::to_string(r) + ' ' + std::to_string(g) + ' ' + std::to_string(b);
        for (int c = 0; c < 3; ++c) {
          text += ' ';
          AppendTableValue(text, table[at + std::size_t(c)]);
        }
        text += '\n';
      }
  return text;
}

// The From line carries the input range, which .spi3d has no field for; this is why LutFiles pairs
// even a linear shaper with an .spi1d file.
std::string Spi1dText(const Shaper& shaper) {
  std::string text = "Version 1\nFrom ";
  AppendFloat(text, shaper.lo);
  text += " ";
  AppendFloat(text, shaper.hi);
  if (shaper.kind == Shaper::Kind::kLinear) {
    // Two entries hold a straight line exactly.
    text += "\nLength 2\nComponents 1\n{\n0\n1\n}\n";
    return text;
  }
  // Equal channels are written as one column, which a reader applies to red, green and blue alike.
  const bool one = SameChannels(shaper);
  text += "\nLength " + std::to_string(shaper.table[0].size()) + "\nComponents " + (one ? "1" : "3") + "\n{\n";
  for (std::size_t k = 0; k < shaper.table[0].size(); ++k) {
    for (int c = 0; c < (one ? 1 : 3); ++c) {
      if (c) text += ' ';
      AppendFloat(text, shaper.table[std::size_t(c)][k]);
    }
    text += '\n';
  }
  text += "}\n";
  return text;
}

std::filesystem::path Spi1dPathFor(const std::filesystem::path& spi3d) {
  std::filesystem::path path = spi3d;
  path.replace_extension(".spi1d");
  return path;
}

std::filesystem::path ShaperCubePathFor(const std::filesystem::path& cube) {
  std::filesystem::path path = cube;
  // The original extension is kept with its case: "look.cube" gives "look.shaper.cube" and
  // "look.CUBE" gives "look.shaper.CUBE".
  path.replace_extension(".shaper" + cube.extension().string());
  return path;
}

// The files are listed in the order they are applied, the 3D table last. FileChain and
// FfmpegFilterChain rely on that position to choose the interpolation and the filter. A linear
// range needs no second file for .cube, whose own domain lines hold it.
std::vector<std::filesystem::path> LutFiles(const std::filesystem::path& path, LutFormat format, const Shaper& shaper,
                                            CubeStyle style) {
  if (format == LutFormat::kSpi3d && shaper.kind != Shaper::Kind::kIdentity) return {Spi1dPathFor(path), path};
  if (format == LutFormat::kCube && style == CubeStyle::kSplit && shaper.kind == Shaper::Kind::kTable)
    return {ShaperCubePathFor(path), path};
  return {path};
}

// Only the width of the range counts, and a width below 1 counts as 1: -1 to 3 gives 0 to 4, and
// 0.25 to 0.75 gives 0 to 1.
std::array<double, 2> FfmpegCubeDomain(double lo, double hi) { return {0.0, std::max(hi - lo, 1.0)}; }

std::string FfmpegFilterChain(const std::vector<std::filesystem::path>& files, LutFormat format, CubeStyle style) {
  if (format != LutFormat::kCube || style != CubeStyle::kSplit) return "";
  std::string chain;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) chain += ',';
    chain += i + 1 == files.size() ? "lut3d=file=" : "lut1d=file=";
    // The inner call must run first, so that the graph's pass also escapes the backslashes the
    // option's pass added. The name a:b,c.cube becomes a\:b,c.cube and then a\\:b\,c.cube.
    chain += FfmpegEscape(FfmpegEscape(files[i].string(), "\\':"), "\\'[],;");
  }
  return chain;
}

// The transforms are appended in the order they apply: the range if needed, then the log curve or
// the 1D table, then the 3D table.
std::string ClfText(const LutTitle& title, const Shaper& shaper, const std::vector<float>& table, bool half) {
  try {
    OCIO::GroupTransformRcPtr group = OCIO::GroupTransform::Create();
    OCIO::FormatMetadata& meta = group->getFormatMetadata();
    meta.setName(("tintwell: " + title.conversion).c_str());
    meta.setID("tintwell");
    meta.addChildElement(OCIO::METADATA_DESCRIPTION, ("Baked by tintwell: " + title.conversion).c_str());
    meta.addChildElement(OCIO::METADATA_INPUT_DESCRIPTOR, title.input.c_str());
    meta.addChildElement(OCIO::METADATA_OUTPUT_DESCRIPTOR, title.output.c_str());

    // A 1D or 3D table in CLF is indexed by 0 to 1, so other input ranges are scaled first: over 0
    // to 64, an input of 16 becomes 0.25. The log2 curve does its own scaling and must receive the
    // unscaled input.
    const bool ranged = shaper.kind == Shaper::Kind::kLinear ||
                        (shaper.kind == Shaper::Kind::kTable && (shaper.lo != 0.0 || shaper.hi != 1.0));
    if (ranged) {
      OCIO::RangeTransformRcPtr range = OCIO::RangeTransform::Create();
      range->setMinInValue(shaper.lo);
      range->setMaxInValue(shaper.hi);
      range->setMinOutValue(0.0);
      range->setMaxOutValue(1.0);
      group->appendTransform(range);
    }
    if (shaper.kind == Shaper::Kind::kLog2) {
      // The inverse of Log2Input, as log_slope * log2(lin_slope * x + lin_offset). With log2_min =
      // 2^-10 and hi = 64 the span is about 16, and an input of 1 gives about 10.0014 / 16, or
      // 0.625. Both formulas must change together, or the nodes no longer match the curve.
      const double span = std::log2(1.0 + shaper.hi / shaper.log2_min);
      OCIO::LogAffineTransformRcPtr log = OCIO::LogAffineTransform::Create();
      log->setBase(2.0);
      const double lin_slope[3] = {1.0 / shaper.log2_min, 1.0 / shaper.log2_min, 1.0 / shaper.log2_min};
      const double lin_offset[3] = {1.0, 1.0, 1.0};
      const double log_slope[3] = {1.0 / span, 1.0 / span, 1.0 / span};
      const double log_offset[3] = {0.0, 0.0, 0.0};
      log->setLinSideSlopeValue(lin_slope);
      log->setLinSideOffsetValue(lin_offset);
      log->setLogSideSlopeValue(log_slope);
      log->setLogSideOffsetValue(log_offset);
      group->appendTransform(log);
    }
    if (shaper.kind == Shaper::Kind::kTable) {
      OCIO::Lut1DTransformRcPtr lut = OCIO::Lut1DTransform::Create();
      lut->setLength((unsigned long)shaper.table[0].size());
      for (std::size_t k = 0; k < shaper.table[0].size(); ++k)
        lut->setValue((unsigned long)k, shaper.table[0][k], shaper.table[1][k], shaper.table[2][k]);
      lut->setFileOutputBitDepth(OCIO::BIT_DEPTH_F32);
      group->appendTransform(lut);
    }
    const unsigned long n = (unsigned long)shaper.lattice_size();
    OCIO::Lut3DTransformRcPtr lut = OCIO::Lut3DTransform::Create(n);
    std::size_t at = 0;
    for (unsigned long b = 0; b < n; ++b)
      for (unsigned long g = 0; g < n; ++g)
        for (unsigned long r = 0; r < n; ++r, at += 3) {
          float v[3] = {table[at], table[at + 1], table[at + 2]};
          if (half)
            for (float& x : v) x = float(Imath::half(x));
          lut->setValue(r, g, b, v[0], v[1], v[2]);
        }
    lut->setFileOutputBitDepth(half ? OCIO::BIT_DEPTH_F16 : OCIO::BIT_DEPTH_F32);
    lut->setInterpolation(OCIO::INTERP_TETRAHEDRAL);
    group->appendTransform(lut);

    std::ostringstream out;
    // The group refers to no colour space or file, so an empty raw config is enough to write it.
    group->write(OCIO::Config::CreateRaw(), "Academy/ASC Common LUT Format", out);
    return out.str();
  } catch (const OCIO::Exception& error) {
    throw Error(std::string("OpenColorIO could not write the CLF file: ") + error.what());
  }
}

// A config tells its colour spaces apart by name, so a conversion from a space to itself needs a
// second name: "sRGB" gives "sRGB" and "sRGB (tintwell)". Whoever applies the config should take
// the names from here.
std::array<std::string, 2> OcioColorSpaceNames(const LutTitle& title) {
  std::string output = title.output;
  if (output == title.input) output += " (tintwell)";
  return {title.input, output};
}

std::string OcioConfigText(const LutTitle& title, const std::vector<std::string>& lut_files) {
  try {
    const auto names = OcioColorSpaceNames(title);
    OCIO::ConfigRcPtr config = OCIO::Config::Create();
    config->setMajorVersion(2);
    config->setMinorVersion(1);
    config->setName("tintwell");
    config->setDescription(("Baked by tintwell: " + title.conversion).c_str());
    // Relative LUT names are looked up beside the config, so the folder can be moved as a whole.
    config->setSearchPath(".");

    OCIO::ColorSpaceRcPtr input = OCIO::ColorSpace::Create(OCIO::REFERENCE_SPACE_SCENE);
    input->setName(names[0].c_str());
    input->setFamily("tintwell");
    input->setBitDepth(OCIO::BIT_DEPTH_F32);
    input->setDescription(("The input of the baked conversion: " + title.input).c_str());
    // The input space has no transform, which makes it the reference itself; the output space is
    // then defined by the LUT files alone.
    config->addColorSpace(input);

    OCIO::ColorSpaceRcPtr output = OCIO::ColorSpace::Create(OCIO::REFERENCE_SPACE_SCENE);
    output->setName(names[1].c_str());
    output->setFamily("tintwell");
    output->setBitDepth(OCIO::BIT_DEPTH_F32);
    output->setDescription(("The output of the baked conversion: " + title.conversion).c_str());
    const OCIO::GroupTransformRcPtr group = FileChain(lut_files);
    // A single file is taken out of its group, so the config shows a plain file transform.
    if (group->getNumTransforms() == 1) output->setTransform(group->getTransform(0), OCIO::COLORSPACE_DIR_FROM_REFERENCE);
    else output->setTransform(group, OCIO::COLORSPACE_DIR_FROM_REFERENCE);
    config->addColorSpace(output);

    // Applications and ociocheck ask for a scene_linear role: the reference is the one space the
    // config can give.
    config->setRole(OCIO::ROLE_DEFAULT, names[0].c_str());
    config->setRole(OCIO::ROLE_REFERENCE, names[0].c_str());
    config->setRole(OCIO::ROLE_SCENE_LINEAR, names[0].c_str());
    config->addDisplayView("tintwell", names[1].c_str(), names[1].c_str(), "");
    // Validation comes before serializing, so an inconsistent config throws and its text is never
    // returned.
    config->validate();
    std::ostringstream out;
    config->serialize(out);
    return out.str();
  } catch (const OCIO::Exception& error) {
    throw Error(std::string("OpenColorIO could not make the config: ") + error.what());
  }
}

namespace {

// Overwrites rgb in place. Optimization is off so that the steps run as the files define them,
// without being merged or replaced by approximations.
void ApplyProcessor(const OCIO::ConstProcessorRcPtr& processor, float* rgb, std::size_t pixels) {
  const OCIO::ConstCPUProcessorRcPtr cpu = processor->getOptimizedCPUProcessor(OCIO::BIT_DEPTH_F32, OCIO::BIT_DEPTH_F32,
                                                                             OCIO::OPTIMIZATION_NONE);
  // In rows of at most a million pixels: the image descriptions take their width as a long.
  constexpr std::size_t kRow = std::size_t(1) << 20;
  for (std::size_t at = 0; at < pixels; at += kRow) {
    // The last row takes what is left: 2,500,000 pixels run as two rows of 1,048,576 and one of
    // 402,848.
    const long width = long(std::min(kRow, pixels - at));
    OCIO::PackedImageDesc desc(rgb + at * 3, width, 1, 3);
    cpu->apply(desc);
  }
}

}  // namespace

// The files must be in LutFiles' order. The pixels are overwritten, so a caller that needs the
// inputs later, as CompareRgb does, has to keep a copy.
void ApplyLutFiles(const std::vector<std::filesystem::path>& files, float* rgb, std::size_t pixels) {
  try {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.string());
    ApplyProcessor(OCIO::Config::CreateRaw()->getProcessor(FileChain(names)), rgb, pixels);
  } catch (const OCIO::Exception& error) {
    throw Error(std::string("OpenColorIO could not apply the LUT: ") + error.what());
  }
}

void ApplyOcioConfig(const std::filesystem::path& config, const std::string& from, const std::string& to, float* rgb,
                     std::size_t pixels) {
  try {
    const OCIO::ConstConfigRcPtr loaded = OCIO::Config::CreateFromFile(config.c_str());
    // Names missing from the config make OpenColorIO throw, which is reported with the config's
    // path.
    ApplyProcessor(loaded->getProcessor(from.c_str(), to.c_str()), rgb, pixels);
  } catch (const OCIO::Exception& error) {
    throw Error("OpenColorIO could not apply the config '" + config.string() + "': " + error.what());
  }
}

// Only pixels with all three channels within lo to hi are measured, bounds included, since the LUT
// does not cover the others. A NaN input fails both comparisons and is left out as well.
LutError CompareRgb(const float* input, const float* lut, const float* reference, std::size_t pixels, double lo,
                    double hi) {
  LutError error;
  error.pixels = pixels;
  double sum_abs = 0.0, sum_rel = 0.0;
  for (std::size_t p = 0; p < pixels; ++p) {
    const float* in = input + 3 * p;
    bool inside = true;
    for (int c = 0; c < 3; ++c) inside = inside && in[c] >= lo && in[c] <= hi;
    if (!inside) continue;
    ++error.inside;
    for (int c = 0; c < 3; ++c) {
      const double want = reference[3 * p + std::size_t(c)], got = lut[3 * p + std::size_t(c)];
      // A NaN from the LUT counts as an infinite error, because std::max would otherwise pass over
      // it and hide the failure.
      const double abs = std::isnan(got) ? INFINITY : std::fabs(got - want);
      // The error is relative above 1 and absolute below, so dark values do not inflate it.
      // Wanting 4 and getting 4.1 gives 0.025; wanting 0.5 and getting 0.6 gives 0.1.
      const double rel = abs / std::max(std::fabs(want), 1.0);
      error.max_abs = std::max(error.max_abs, abs);
      error.max_rel = std::max(error.max_rel, rel);
      sum_abs += abs;
      sum_rel += rel;
    }
  }
  // The means run over channels, three per measured pixel. With no pixel inside, the division is
  // skipped, so a caller should look at the inside count before reading the errors.
  if (error.inside) {
    error.mean_abs = sum_abs / double(3 * error.inside);
    error.mean_rel = sum_rel / double(3 * error.inside);
  }
  return error;
}

}  // namespace tintwell::studio
