// What `tintwell demo` writes and how its plots are laid out, shared by the command and its help.
#pragma once

#include <filesystem>
#include <string>

#include "tools/studio/charts/Plot.h"

namespace tintwell::studio {

// `tintwell demo --help`'s list of the files the demo writes and what each shows.
std::string DemoFilesHelp();

// The axes of the highlight-compression plot: linear (0 to 4) or log2 (1/64 to 8), the knee marked.
PlotAxes HdrCurveAxes(bool log);
// The axes of the transfer-curve plot: code value against linear light.
PlotAxes TransferCurveAxes();

// Writes text through a temporary file renamed over `path` once complete. Throws Error.
void WriteTextAtomic(const std::filesystem::path& path, const std::string& text);

}  // namespace tintwell::studio
