// Where the installed files of Tintwell are found from the front end that runs: the command line
// (bin/tintwell) or the Python module (in Python's folder of packages). Each finds the module and the
// image library relative to its own installed file, whichever program loaded it.
#pragma once

#include <filesystem>

namespace tintwell::studio {

// The file that holds this library's code: the executable (as /proc/self/exe names it) when it is
// linked into the program, else the shared object that holds it (the Python extension). Empty when
// the system cannot say.
std::filesystem::path OwnCodeFile();

// The folder of that file below the installation prefix: the binaries' folder (the command line) by
// default; the Python module sets its own when it is imported.
void SetFrontEndInstallDir(const std::filesystem::path& dir_below_prefix);

// A file of the installation, named below the prefix ("lib/tintwell/Tintwell.so"), as seen from the
// front end's own file, when it exists; empty otherwise (the caller falls back to the build tree).
std::filesystem::path InstalledFile(const std::filesystem::path& below_prefix);

}  // namespace tintwell::studio
