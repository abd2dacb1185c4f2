// HEIF files (HEVC in .heic and .heif, AV1 in .avif) read and written directly with libheif, in
// libtintwell_heif.so, which tintwell loads on the first HEIF file it touches: libheif binds its codecs
// (x265, libde265, dav1d, libaom) at load time, a few milliseconds that no other command should pay.
// Read: 8-, 10- and 12-bit images, with alpha, their ICC profile ('prof' or 'rICC') and their nclx
// colour box as coding-independent code points (the matrix given as 0: the image comes as RGB).
// Written: 8, 10 and 12 bits (AVIF 8 and 12), --quality, the ICC profile, and the nclx box of the
// image's code points (a PQ or HLG output's) with the YCbCr matrix the encoder codes with.
#pragma once

#include <cstdint>
#include <filesystem>

#include "tools/studio/base/Text.h"
#include "tools/studio/images/FileParts.h"
#include "tools/studio/images/Image.h"

namespace tintwell::studio {

namespace heif {

// The HEIF code of the library, as its entry gives it (or as the tests link it).
void ReadImageInfo(const std::filesystem::path& path, Image& image);
void ReadImageRows(const std::filesystem::path& path, Image& image, const RowsReader& reader);
void WriteImageFileRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                        const RowsSource& source);

// True for a file named .avif (the destination's name when it is written under a temporary one): AV1
// inside, where .heic and .heif hold HEVC.
inline bool IsAvif(const std::filesystem::path& path, const WriteOptions& options) {
  return format_table::ExtensionOf(options.destination.empty() ? path : options.destination) == "avif";
}

// AVIF's depths: no 10-bit samples, on which Debian's AV1 encoder (libaom 3.6 under libheif 1.15)
// aborts the process.
inline constexpr unsigned kAvifDepths = format_table::k8 | format_table::k12;

// The sample depth a HEIF file of this image gets: --bits where the file holds it; without --bits,
// 8 bits for 8-bit images and, for deeper ones, 10 bits (HEVC's Main 10, what HDR players decode) or
// 12 in AVIF. Throws Error naming `path` for a depth it cannot write.
inline int FileBitsOf(const Image& image, const WriteOptions& options, const std::filesystem::path& path) {
  format_table::FormatEntry entry = *format_table::EntryOf(FileFormat::kHeif);
  const bool avif = IsAvif(path, options);
  if (avif) {
    entry.label = "AVIF";
    entry.depths = kAvifDepths;
  }
  const int bits = FileBits(entry, image, options, path);
  if (!options.bits && bits == 8 && image.type != SampleType::kU8) return avif ? 12 : 10;
  if (!options.bits && bits == 10 && avif) return 12;
  return bits;
}

}  // namespace heif

// The boundary between tintwell and libtintwell_heif.so: both are built from this tree with the same
// compiler, so the calls take and give the types of Image.h and their Error exceptions pass as they are.
struct HeifLibraryProcs {
  uint32_t size;   // sizeof(HeifLibraryProcs) as the library was built
  void (*read_image_info)(const std::filesystem::path& path, Image& image);
  void (*read_image_rows)(const std::filesystem::path& path, Image& image, const RowsReader& reader);
  void (*write_image_file_rows)(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                                const RowsSource& source);
};

// The table as this process reaches it: the loaded library's (ImageLoader.cpp), or, where the HEIF code
// is linked in (the tests), its own. Loads the library on first use; throws Error when it cannot.
const HeifLibraryProcs& HeifLibrary();

namespace heif {
const HeifLibraryProcs* Procs();   // in the library: its own table
}  // namespace heif

// The library's one exported symbol: takes the job-thread services (as ImageLibrary.h's entry does) and
// gives the entry points.
struct ImageLibraryServices;
using HeifLibraryEntry = const HeifLibraryProcs* (*)(const ImageLibraryServices* services);
inline constexpr char kHeifLibraryEntryName[] = "TintwellHeifLibrary";

}  // namespace tintwell::studio
