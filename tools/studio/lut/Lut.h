// Baked LUTs: the lattice of input values a conversion is rendered on, the files that carry the
// rendered lattice to other tools (.cube with its .shaper.cube, .spi3d with its .spi1d shaper, .clf,
// an OpenColorIO config), and applying those files with OpenColorIO.
//
// A LUT is a per-channel shaper followed by a 3D table over [0, 1]^3. The table's nodes are the
// conversion of the inputs that the shaper, as the file's reader applies it, sends exactly onto the
// nodes: so a LUT agrees with the conversion at every node, and between nodes differs from it only by
// the interpolation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/studio/images/Image.h"

namespace tintwell::studio {

enum class LutFormat { kCube, kSpi3d, kClf };

// How a .cube file carries a shaper. kSplit: the .cube holds the 3D table alone (with DOMAIN_MIN and
// DOMAIN_MAX where its domain is not [0, 1]), which every reader of the format takes the same way,
// and a shaper goes into a 1D .cube of its own beside it, applied first. kCombined: one file with the
// shaper's LUT_1D section before the 3D table and LUT_*_INPUT_RANGE for their domains, as grading
// applications read it; readers that take the first N^3 lines after LUT_3D_SIZE misread it.
enum class CubeStyle { kSplit, kCombined };

// The format named by the extension (.cube, .spi3d, .clf, any case); throws a usage Error otherwise.
LutFormat LutFormatFromPath(const std::filesystem::path& path);

inline constexpr int kLutMinSize = 17;
inline constexpr int kLutMaxSize = 129;
// Entries of the 1D tables that stand for a shaper in formats that hold no curve of their own: a log2
// shaper's table spans a linear domain of many stops, a tone curve's only 0 to 1.
inline constexpr int kLog2TableEntries = 65536;
inline constexpr int kCurveTableEntries = 4096;

// How the lattice spaces its inputs, as asked for.
struct ShaperRequest {
  enum class Kind {
    kNone,    // the table's axis is the input: 0 to 1, or [min, max] mapped linearly
    kCurve,   // a curve over 0..max: node i of each channel at curve(i / (size - 1))
    kLog2,    // log2 spacing from min to max, linear from 0 to min: u = log2(1 + x / min) / log2(1 + max / min)
  } kind = Kind::kNone;
  double min = 0.0, max = 1.0;   // kCurve: the range it covers, from min (0 for 0..1) to max
  bool log2 = false;             // kCurve: a log2 curve over [min, max] (for descriptions)
  // kCurve: for each channel, the inputs of the axis positions 0, 1/(n-1), ..., 1 (rising from 0 to max).
  std::array<std::vector<double>, 3> curve;
};

// The shaper as one file format holds it.
struct Shaper {
  enum class Kind {
    kIdentity,   // no shaper: the table takes the input, 0 to 1
    kLinear,     // [lo, hi] mapped linearly onto 0..1
    kLog2,       // the log2 curve of the request itself (CLF's Log node)
    kTable,      // a 1D table of `table` entries per channel over [lo, hi], linear in between
  } kind = Kind::kIdentity;
  double lo = 0.0, hi = 1.0;         // the domain: inputs outside it are clamped by the readers
  double log2_min = 0.0;             // kLog2
  std::array<std::vector<float>, 3> table;
  // The input of lattice node i on each channel: what the reader's shaper sends onto node i.
  std::array<std::vector<double>, 3> nodes;
  // Where errors are measured: the range the shaper was asked to cover.
  double range_lo = 0.0, range_hi = 1.0;
  bool log2_table = false;           // kTable: a log2 curve's

  int lattice_size() const noexcept { return int(nodes[0].size()); }
  bool SameLattice(const Shaper& other) const noexcept { return nodes == other.nodes; }
  std::string Describe() const;
};

// The shaper of `request` as `format` holds it, for a lattice of `size` points per axis. A table
// shaper's breaks fall on the inputs of the lattice's nodes (snapped to its entries), so that within
// every cell of the lattice the input is linear in the table's axis.
Shaper MakeShaper(const ShaperRequest& request, LutFormat format, int size);

// The lattice as an image for the converter to render: float RGBA, `size` wide and `size`^2 high,
// node (r, g, b) at pixel (r, g + size * b), opaque.
Image LatticeImage(const Shaper& shaper);

// The rendered lattice as the files list it: RGB triples, red fastest, then green, then blue. Throws
// Error when a node is not a finite number.
std::vector<float> LatticeTable(const Image& rendered, const Shaper& shaper);

// What a file says about itself: the conversion it holds, for comments and descriptions.
struct LutTitle {
  std::string conversion;   // "sRGB IEC61966-2.1 to Display P3, relative colorimetric"
  std::string input, output;
};

// File contents. The .spi3d holds only the table: a shaper other than the identity goes into the
// .spi1d written beside it (Spi1dText), which is applied first. A split .cube likewise holds the 3D
// table alone, a table shaper going into the 1D .cube beside it (CubeShaperText).
// `shaper_file` is the name of the split .cube's shaper file, which its comments name.
std::string CubeText(const LutTitle& title, const Shaper& shaper, const std::vector<float>& table, CubeStyle style,
                     const std::string& shaper_file);
std::string CubeShaperText(const LutTitle& title, const Shaper& shaper);
std::string Spi3dText(const Shaper& shaper, const std::vector<float>& table);
std::string Spi1dText(const Shaper& shaper);
// Written by OpenColorIO: the shaper and the table in one ProcessList; the table in half floats or floats.
std::string ClfText(const LutTitle& title, const Shaper& shaper, const std::vector<float>& table, bool half);
// The .spi1d beside a .spi3d; the shaper NAME.shaper.cube beside a split NAME.cube.
std::filesystem::path Spi1dPathFor(const std::filesystem::path& spi3d);
std::filesystem::path ShaperCubePathFor(const std::filesystem::path& cube);
// The files a LUT of that format and shaper consists of, in the order they are applied: a shaper file
// first where the format keeps it apart, the file with the 3D table last.
std::vector<std::filesystem::path> LutFiles(const std::filesystem::path& path, LutFormat format, const Shaper& shaper,
                                            CubeStyle style);

// The domain ffmpeg's .cube readers take from DOMAIN_MIN and DOMAIN_MAX: they scale the input by
// 1 / (max - min), at most 1, and never offset it, so the domain they apply is [0, max(max - min, 1)].
std::array<double, 2> FfmpegCubeDomain(double lo, double hi);
// The ffmpeg filter chain that applies split .cube files in order (lut1d for a shaper, lut3d for the
// table), each path escaped for a filter option inside a filter graph. Empty for other formats.
std::string FfmpegFilterChain(const std::vector<std::filesystem::path>& files, LutFormat format, CubeStyle style);

// A minimal OpenColorIO config: the input color space as the reference and the output color space
// reached from it through the LUT files (relative to the config's folder), applied in order, each
// FileTransform naming its interpolation: linear for a shaper file, tetrahedral for the file with the
// 3D table (OpenColorIO's default for .cube and .spi3d tables is trilinear).
std::string OcioConfigText(const LutTitle& title, const std::vector<std::string>& lut_files);
// The color space names a config written for `title` uses: distinct even when input and output are.
std::array<std::string, 2> OcioColorSpaceNames(const LutTitle& title);

// Applies LUT files (in order, as LutFiles lists them) with OpenColorIO, each a FileTransform with the
// interpolation the config names, to packed RGB floats in place. Throws Error.
void ApplyLutFiles(const std::vector<std::filesystem::path>& files, float* rgb, std::size_t pixels);
// Converts packed RGB floats in place from one color space of an OpenColorIO config to another.
void ApplyOcioConfig(const std::filesystem::path& config, const std::string& from, const std::string& to, float* rgb,
                     std::size_t pixels);

// How far a LUT's result is from the conversion, over the pixels whose every input channel lies in
// [lo, hi]. The relative error of a channel is |lut - conversion| / max(|conversion|, 1).
struct LutError {
  std::size_t pixels = 0, inside = 0;
  double max_abs = 0.0, mean_abs = 0.0;
  double max_rel = 0.0, mean_rel = 0.0;
};
LutError CompareRgb(const float* input, const float* lut, const float* reference, std::size_t pixels, double lo,
                    double hi);

}  // namespace tintwell::studio
