// Baking: a conversion, or the effect stack of a saved project, rendered through the loaded module on
// a lattice and written as LUT files (.cube with its .shaper.cube, .spi3d with its .spi1d shaper, .clf)
// and an OpenColorIO config, with warnings where a written LUT will disappoint (clipping, too few nodes,
// a reader that misreads or refuses the file). The lattice, and every sample the shaper is chosen from,
// is rendered at float depth exactly as an image is. The files are in Lut.h.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/studio/lut/Lut.h"
#include "tools/studio/session/Reports.h"
#include "tools/studio/session/Work.h"

namespace tintwell::studio {

// The words of the settings below, as options and keyword arguments take them.
inline const std::vector<std::string> kShaperWords = {"auto", "none", "curve", "log2"};
inline const std::vector<std::string> kCubeStyleWords = {"split", "combined"};   // CubeStyle's order
inline const std::vector<std::string> kClfDepthWords = {"half", "float"};

struct BakeSettings {
  std::optional<std::filesystem::path> output;   // the LUT file: .cube, .spi3d or .clf
  std::optional<std::filesystem::path> ocio;     // also an OpenColorIO config in this folder
  int size = 65;                                 // lattice points per axis, kLutMinSize to kLutMaxSize
  // The input spacing: "auto" (log2 for linear and HDR inputs, none for PQ and HLG signals, else the
  // conversion's tone curve), "none", "curve" or "log2".
  std::string shaper = "auto";
  // The inputs to cover: the log2 shaper's span (default 2^-10 to 2^6), or with no shaper the table's
  // input range.
  std::optional<std::pair<double, double>> range;
  CubeStyle cube_style = CubeStyle::kSplit;
  bool clf_half = false;                         // the CLF file's 3D table in half floats
  std::optional<std::filesystem::path> verify;   // an image the written LUTs are checked on
};

// Throws a usage error for settings that do not go together (each sentence names the command line's
// option).
void CheckBakeSettings(const BakeSettings& settings);
// CheckBakeSettings, and the destinations and the image to verify on: checked before the module is
// asked anything.
void CheckBakeDestinations(const BakeSettings& settings);

// Bakes the work's pipeline. Every file lands, or none changes. Warnings and notes go to the session's
// listener; `written` (when given) hears of the files as soon as they are written, before --verify
// measures them. A failed check leaves the files and is the report's status "error" with its message
// and exit status; any other failure throws Error.
LutReport BakeLut(Session& session, const PreparedWork& work, const BakeSettings& settings,
                  const std::function<void(const LutReport&)>& written = {});

}  // namespace tintwell::studio
