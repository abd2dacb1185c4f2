// TIFF files read and written directly with libtiff: strips and tiles, contiguous and planar samples,
// 1- to 16-bit integers (packed ones unpacked here), half and float, RGB, gray of either photometric
// and palettes, with or without alpha, every compression libtiff decodes; strips decompressed and
// (deflate) compressed on the job's threads. The color encodings it leaves to OpenImageIO (YCbCr,
// L*a*b*, LogLuv, old-style JPEG) throw NotForThisBackend before anything is read (and, when the
// pixels are to be read, only once each strip or tile has decoded whole); other layouts are refused.
#pragma once

#include <filesystem>

#include "tools/studio/images/Image.h"

namespace tintwell::studio::tiff {

void ReadImageInfo(const std::filesystem::path& path, Image& image);
void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader);
// For OpenImageIO reading a TIFF in its place: refuses, in one sentence, a file whose bytes end before
// its pixels do, whose embedded profile is damaged, whose layout is one the library reads leaving rows
// unwritten, or one of whose strips or tiles decodes short (the library reports such reads complete).
void CheckBeforeImageLibrary(const std::filesystem::path& path);
void WriteImageFileRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                        const RowsSource& source);

}  // namespace tintwell::studio::tiff
