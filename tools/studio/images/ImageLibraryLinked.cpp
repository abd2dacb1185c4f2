// The OpenImageIO and HEIF file code reached where it is linked in (the tests' tintwell_cli_io): no
// library to load, their tables are at hand.
#include "tools/studio/images/HeifFiles.h"
#include "tools/studio/images/ImageLibrary.h"
#include "tools/studio/images/OiioFiles.h"

namespace tintwell::studio {

const ImageLibraryProcs& OpenImageIOLibrary() { return *oiio::Procs(); }

bool OpenImageIOLibraryLoaded() noexcept { return true; }

const HeifLibraryProcs& HeifLibrary() { return *heif::Procs(); }

}  // namespace tintwell::studio
