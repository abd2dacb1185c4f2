// The OpenImageIO file code reached where it is linked in (the tests' tintwell_cli_io): no library to
// load, its table is at hand.
#include "tools/tintwell/ImageLibrary.h"
#include "tools/tintwell/OiioFiles.h"

namespace tintwell::cli {

const ImageLibraryProcs& OpenImageIOLibrary() { return *oiio::Procs(); }

bool OpenImageIOLibraryLoaded() noexcept { return true; }

}  // namespace tintwell::cli
