// The image files that OpenImageIO reads and writes for the tool: every format without a backend of
// its own (DPX, Cineon, JPEG, HDR, WebP, HEIF, ...), and the formats that have one when the user asks
// for OpenImageIO (ImageFiles.cpp) or the file is of a layout the direct backend leaves to it. The
// functions mirror Image.h's; the tool reaches them through the table of ImageLibrary.h.
#pragma once

#include <filesystem>
#include <string>

#include "tools/studio/images/Image.h"
#include "tools/studio/images/ImageLibrary.h"

namespace tintwell::studio::oiio {

FileFormat FormatFromPath(const std::filesystem::path& path);
FileFormat OutputFormatFromPath(const std::filesystem::path& path);
void ReadImageInfo(const std::filesystem::path& path, Image& image);
void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader);
FileColorFields ReadColorFields(const std::filesystem::path& path);
void WriteImageFileRows(const std::filesystem::path& path, FileFormat format, const Image& image,
                        const WriteOptions& options, const RowsSource& source);
// The threads of one TIFF file's strips in the library's own pool (Image.h's SetFileThreads).
void SetFileThreads(int threads);

// The functions above as the library's table.
const ImageLibraryProcs* Procs();

}  // namespace tintwell::studio::oiio
