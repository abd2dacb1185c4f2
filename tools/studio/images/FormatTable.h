// The image formats tintwell names itself: their extensions, OpenImageIO's name of each, the sample
// depths written, whether an ICC profile goes in and out, and the compressions each is written with.
// Shared by the file code on OpenImageIO (ImageFiles.cpp) and the parts of Image.h that need no
// library (Image.cpp).
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/studio/images/Image.h"

namespace tintwell::studio::format_table {

// Sample depths a format is written with, as bits of a mask.
enum Depth : unsigned { k8 = 1, k10 = 2, k12 = 4, k16 = 8, kHalf = 16, kFloat = 32 };

// The mask bit of a file sample depth as WriteOptions::bits gives it (8, 10, 12, 16, kHalfBits, 32);
// 0 for any other value.
inline constexpr unsigned DepthBit(int bits) noexcept {
  switch (bits) {
    case 8: return k8;
    case 10: return k10;
    case 12: return k12;
    case 16: return k16;
    case kHalfBits: return kHalf;
    case 32: return kFloat;
    default: return 0;
  }
}

// The depths of a mask as messages name them: "8-bit, 16-bit, half-float, float".
inline std::string DepthNames(unsigned depths) {
  std::string text;
  const std::pair<unsigned, const char*> names[] = {{k8, "8-bit"},   {k10, "10-bit"},       {k12, "12-bit"},
                                                    {k16, "16-bit"}, {kHalf, "half-float"}, {kFloat, "float"}};
  for (const auto& [bit, name] : names)
    if (depths & bit) text += (text.empty() ? "" : ", ") + std::string(name);
  return text;
}

struct FormatEntry {
  FileFormat format;
  const char* oiio_name;    // OpenImageIO's plugin name
  const char* label;        // as messages name it
  const char* extensions;   // space separated, lower case
  unsigned depths;          // written; 0: read only
  bool icc;                 // carries an ICC profile
};

inline constexpr FormatEntry kFormats[] = {
    {FileFormat::kPng, "png", "PNG", "png", k8 | k16, true},
    {FileFormat::kTiff, "tiff", "TIFF", "tif tiff", k8 | k16 | kHalf | kFloat, true},
    {FileFormat::kExr, "openexr", "OpenEXR", "exr sxr mxr", kHalf | kFloat, false},
    {FileFormat::kDpx, "dpx", "DPX", "dpx", k8 | k10 | k12 | k16 | kFloat, false},
    {FileFormat::kCineon, "cineon", "Cineon", "cin", 0, false},
    {FileFormat::kJpeg, "jpeg", "JPEG", "jpg jpeg jpe jfif jif", k8, true},
    {FileFormat::kHdr, "hdr", "Radiance HDR", "hdr rgbe", kFloat, false},
    {FileFormat::kWebp, "webp", "WebP", "webp", k8, false},
    {FileFormat::kHeif, "heif", "HEIF", "heic heif avif", k8 | k10 | k12, true},
    {FileFormat::kJpeg2000, "jpeg2000", "JPEG 2000", "jp2 j2k j2c", k8 | k16, false},
    {FileFormat::kTarga, "targa", "Targa", "tga tpic", k8, false},
    {FileFormat::kBmp, "bmp", "BMP", "bmp dib", k8, false},
};

// The compressions an output format is written with, as --compression names them (NAME or
// NAME:LEVEL). Every name here was written and read back with the Debian build of OpenImageIO; other
// names the library lists (TIFF's zstd, lzma, jpeg, ...) it either does not write or writes as zip.
struct CompressionEntry {
  FileFormat format;
  const char* name;         // as --compression takes it, lower case
  const char* library;      // OpenImageIO's "compression" value; PNG has none (only a deflate level)
  int min_level, max_level;   // the levels NAME:LEVEL takes; 0, 0: none
  bool is_default;          // what a file of the format gets when nothing is asked
};

inline constexpr CompressionEntry kCompressions[] = {
    {FileFormat::kTiff, "none", "none", 0, 0, false},
    {FileFormat::kTiff, "lzw", "lzw", 0, 0, false},
    {FileFormat::kTiff, "zip", "zip", 1, 9, true},
    {FileFormat::kTiff, "packbits", "packbits", 0, 0, false},
    {FileFormat::kExr, "none", "none", 0, 0, false},
    {FileFormat::kExr, "rle", "rle", 0, 0, false},
    {FileFormat::kExr, "zips", "zips", 1, 9, false},
    {FileFormat::kExr, "zip", "zip", 1, 9, true},
    {FileFormat::kExr, "piz", "piz", 0, 0, false},
    {FileFormat::kExr, "pxr24", "pxr24", 0, 0, false},
    {FileFormat::kExr, "b44", "b44", 0, 0, false},
    {FileFormat::kExr, "b44a", "b44a", 0, 0, false},
    {FileFormat::kExr, "dwaa", "dwaa", 1, 1000, false},
    {FileFormat::kExr, "dwab", "dwab", 1, 1000, false},
    {FileFormat::kPng, "zip", "", 0, 9, true},
    {FileFormat::kDpx, "none", "none", 0, 0, true},
    {FileFormat::kTarga, "none", "none", 0, 0, true},
    {FileFormat::kTarga, "rle", "rle", 0, 0, false},
    {FileFormat::kBmp, "none", "none", 0, 0, true},
};
// Another name of "zip" wherever zip is offered: the deflate of TIFF, OpenEXR and PNG.
inline constexpr char kDeflateAlias[] = "deflate";
// PNG's deflate level when none is asked: libpng's own default.
inline constexpr int kPngDefaultLevel = 6;

// The compression of that name (lower case; "deflate" for "zip") for that format; null when the format
// has none of that name.
inline const CompressionEntry* CompressionOf(FileFormat format, std::string_view name) noexcept {
  if (name == kDeflateAlias) name = "zip";
  for (const CompressionEntry& c : kCompressions)
    if (c.format == format && name == c.name) return &c;
  return nullptr;
}

inline const CompressionEntry* DefaultCompressionOf(FileFormat format) noexcept {
  for (const CompressionEntry& c : kCompressions)
    if (c.format == format && c.is_default) return &c;
  return nullptr;
}

inline const FormatEntry* EntryOf(FileFormat format) noexcept {
  for (const FormatEntry& e : kFormats)
    if (e.format == format) return &e;
  return nullptr;
}

// True when `word` is one of the words (separated by spaces or commas).
inline bool HasWord(const std::string& words, const std::string& word) {
  std::size_t start = 0;
  while (start <= words.size()) {
    const std::size_t end = std::min(words.find_first_of(" ,", start), words.size());
    if (words.compare(start, end - start, word) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The file's extension, lower case, without the dot.
inline std::string ExtensionOf(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

// The format of the table that the file's extension names; none for any other extension.
inline std::optional<FileFormat> TableFormatOf(const std::filesystem::path& path) {
  const std::string ext = ExtensionOf(path);
  for (const FormatEntry& e : kFormats)
    if (!ext.empty() && HasWord(e.extensions, ext)) return e.format;
  return std::nullopt;
}

}  // namespace tintwell::studio::format_table
