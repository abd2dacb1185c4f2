// The headers of DPX and Cineon files, checked before the image library reads them. Its readers
// trust fields a damaged or hostile header can fill at will: the DPX reader sizes its user data
// from the header (4 GiB asked for, or an abort inside the library, on a file of a few KB), the
// Cineon reader keeps the file open each time it refuses one (a run over many damaged files runs out
// of file descriptors), and both read a file that ends before its pixels as if it were whole. So a
// file is refused here, in a sentence, when its header cannot describe a whole image in that file: no
// magic number, a header cut short, sizes beyond the file, no image elements (channels) or more than
// eight, or pixels that by the header's own depth and packing need more bytes than the file holds.
#pragma once

#include <filesystem>

namespace tintwell::studio {

// Each throws Error ("cannot read 'PATH': ...", exit status 1) for such a file, and returns for a
// file the library may read.
void CheckDpxHeader(const std::filesystem::path& path);
void CheckCineonHeader(const std::filesystem::path& path);

}  // namespace tintwell::studio
