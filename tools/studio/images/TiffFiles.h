// TIFF files read and written directly with libtiff: strips and tiles, contiguous and planar samples,
// 8- and 16-bit integers, half and float, RGB and gray with or without alpha, every compression libtiff
// decodes; strips decompressed and (deflate) compressed on the job's threads. Layouts it leaves to
// OpenImageIO (palette, YCbCr, 1- to 12-bit samples, ...) throw NotForThisBackend before anything is read.
#pragma once

#include <filesystem>

#include "tools/studio/images/Image.h"

namespace tintwell::studio::tiff {

void ReadImageInfo(const std::filesystem::path& path, Image& image);
void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader);
void WriteImageFileRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                        const RowsSource& source);

}  // namespace tintwell::studio::tiff
