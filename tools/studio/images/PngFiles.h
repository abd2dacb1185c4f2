// PNG files read and written directly with libpng: every color type and depth read (palettes,
// transparency and gray widened to RGB or RGBA, 1- to 8-bit samples to 8 bits), 8- and 16-bit RGB and
// RGBA written; ICC profiles (iCCP), coding-independent code points (cICP), text, time and resolution
// in and out. Bytes that are no PNG throw NotForThisBackend, so that another reader may take them.
#pragma once

#include <filesystem>

#include "tools/studio/images/Image.h"

namespace tintwell::studio::png {

void ReadImageInfo(const std::filesystem::path& path, Image& image);
void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader);
void WriteImageFileRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                        const RowsSource& source);

}  // namespace tintwell::studio::png
