// An image file from outside (a client's plate, a downloaded reference) read as the command-line host
// reads it: its header (ReadImageInfo), its color handed to the engine (OpenEXR chromaticities, the
// embedded ICC profile, the DPX header's color fields), its pixels a band at a time (ReadImageRows) and
// whole (ReadImage), and its metadata carried into a small file of the same family that must read
// back. Whichever backend serves the format is what runs. One build per family (TINTWELL_FUZZ_FAMILY:
// tiff, png, exr, dpx, cineon or heif), so that each has its own corpus.
//
// What must hold for every input: a file is either read or refused with a Error of one line that
// names it; the header read alone and the header that comes with the rows agree; rows come in order,
// every one once, in bands within the image, of the promised size; the two reads give the same pixels;
// no file descriptor, engine object or host object is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "tools/studio/images/Image.h"
#include "tools/studio/profiles/Engine.h"
#include "tools/studio/profiles/FileColor.h"

#ifndef TINTWELL_FUZZ_FAMILY
#error "TINTWELL_FUZZ_FAMILY names the format family: tiff, png, exr, dpx, cineon or heif"
#endif

using namespace tintwell::fuzz;
namespace cli = tintwell::studio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFamily = TINTWELL_FUZZ_FAMILY;

// Headers promising more pixels than this (a megapixel) are read no further than their header and
// color: the fuzzer's memory limit is for faults, not for the legitimate size of a large frame (which
// a small compressed input can promise), and every large buffer costs the sanitizer's allocator fresh
// pages. Whether a reader refuses a header that lies about its data before allocating is checked
// apart, on purpose-made files (tests/cli/FilmHeadersTest.cpp).
constexpr uint64_t kMaxFuzzPixels = uint64_t(1) << 20;

// Bands of this many rows (the image code's test setting, read once): every image of more rows is
// read in several bands that cut across strips, tiles' rows and line blocks, as the edge cases of
// band reading are, instead of the one band a small image gets by default.
constexpr const char* kBandRows = "7";

// The process's stderr as it was at start. While PNG files are read the image code sends stderr to
// a scratch file (to drop libpng's own lines), so the harness's and the sanitizers' reports go here,
// or a fault met meanwhile would abort with its report lost.
int g_report_fd = 2;

[[noreturn]] void Fault(const std::string& what) {
  const std::string line = std::string("fuzz (") + TINTWELL_FUZZ_FAMILY + "): " + what + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(g_report_fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  std::abort();
}

// The input's file name, of the family's extension.
fs::path InputPath() {
  const char* ext = kFamily == "tiff"   ? ".tif"
                    : kFamily == "png"  ? ".png"
                    : kFamily == "exr"  ? ".exr"
                    : kFamily == "dpx"  ? ".dpx"
                    : kFamily == "heif" ? ".heic"
                                        : ".cin";
  return ScratchDir() / (std::string("input") + ext);
}

// The family's own writer for the carried-metadata check (Cineon is only read: DPX takes its fields).
fs::path WrittenPath() {
  const char* ext = kFamily == "tiff"   ? ".tif"
                    : kFamily == "png"  ? ".png"
                    : kFamily == "exr"  ? ".exr"
                    : kFamily == "heif" ? ".heic"
                                        : ".dpx";
  return ScratchDir() / (std::string("written") + ext);
}

void WriteInput(const fs::path& path, const uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  if (!out) Fault("cannot write the input file " + path.string());
}

// The files the process holds open, each as its descriptor and path (pipes and sockets, which the
// sanitizers' leak checks open meanwhile, are not counted).
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      char target[512] = {};
      const ssize_t n = ::readlinkat(own, entry->d_name, target, sizeof target - 1);
      if (n > 0 && target[0] == '/') open.push_back(std::string(entry->d_name) + " -> " + target);
    }
    ::closedir(dir);
  }
  std::sort(open.begin(), open.end());
  return open;
}

// How a refusal must read: the tool prints it as "tintwell: <what>" and exits 1 (2 where an option
// would pick what the file holds, as --layer does).
void CheckRefusal(const cli::Error& error, const fs::path& path, const char* during) {
  const std::string what = error.what();
  const std::string where = std::string(" while ") + during + ": '" + what + "'";
  if (what.empty()) Fault("an empty message" + where);
  if (what.find('\n') != std::string::npos) Fault("a message of several lines" + where);
  if (error.exit_code() != 1 && error.exit_code() != 2) Fault("exit status " + std::to_string(error.exit_code()) + where);
  if (!path.empty() && what.find(path.filename().string()) == std::string::npos)
    Fault("a message that does not name the file" + where);
}

void CheckHeader(const cli::Image& image, const char* which) {
  const std::string where = std::string(" (") + which + ")";
  if (image.width <= 0 || image.height <= 0) Fault("a header of no pixels was accepted" + where);
  if (image.channels != 3 && image.channels != 4) Fault(std::to_string(image.channels) + " channels" + where);
  switch (image.type) {
    case cli::SampleType::kU8:
    case cli::SampleType::kF16:
    case cli::SampleType::kF32: break;
    case cli::SampleType::kU16:
      if (image.bits != 10 && image.bits != 12 && image.bits != 16) Fault(std::to_string(image.bits) + "-bit codes" + where);
      break;
    default: Fault("an unknown sample type" + where);
  }
  if (!image.data.empty()) Fault("pixels came with the header" + where);
}

bool SameHeader(const cli::Image& a, const cli::Image& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels && a.type == b.type &&
         a.bits == b.bits && a.icc == b.icc && a.chromaticities.has_value() == b.chromaticities.has_value() &&
         (!a.chromaticities || std::memcmp(a.chromaticities->data(), b.chromaticities->data(), sizeof(float) * 8) == 0) &&
         a.color_fields.transfer == b.color_fields.transfer && a.color_fields.colorimetric == b.color_fields.colorimetric;
}

// The file's color as the tool takes it for --from embedded: chromaticities become a profile of their
// own, the ICC bytes go to the engine for a profile, its description and its ID; a DPX header's fields
// are compared with that description. The engine may refuse the bytes, in a sentence.
void UseColor(cli::Image& image, const fs::path& path) {
  try {
    cli::AdoptChromaticities(image, path);
  } catch (const cli::Error& error) {
    CheckRefusal(error, path, "making a profile of the chromaticities");
  }
  std::string description;
  if (!image.icc.empty()) {
    try {
      const cli::EngineProfile profile = cli::ProfileFromBytes(image.icc, "the ICC profile embedded in '" + path.string() + "'");
      description = cli::ProfileDescription(profile);
      if (cli::ProfileId(profile).size() != 32) Fault("a profile ID that is not 32 hex digits");
      (void)cli::MenuText(description);
      (void)cli::ProfileBytes(profile);
    } catch (const cli::Error& error) {
      CheckRefusal(error, path, "taking the embedded profile");
    }
  }
  if (kFamily == "dpx" || kFamily == "cineon") {
    const cli::FileColorFields fields = cli::ReadColorFields(path);
    (void)cli::ColorFieldsNote(fields, description, path);
  }
}

// Every byte of each band is read (so that a band shorter than promised is a sanitizer report) into a
// digest of the whole image, row by row, eight bytes at a time.
struct Digest {
  uint64_t value = 0x9E3779B97F4A7C15ull;
  void Add(const uint8_t* bytes, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      Mix(word);
    }
    for (; i < n; ++i) Mix(bytes[i]);
  }
  void Mix(uint64_t word) {
    value = (value ^ word) * 0xFF51AFD7ED558CCDull;
    value ^= value >> 29;
  }
};

// Thrown by the checking reader to stop at the header of an image larger than the harness reads.
struct StopAtHeader {};

struct RowsRead {
  bool read = false;            // ReadImageRows returned
  std::optional<std::string> refusal;
  Digest digest;
};

RowsRead ReadRows(const fs::path& path, const cli::Image& info, bool pixels) {
  RowsRead result;
  cli::Image image;
  bool begun = false;
  int32_t next = 0;
  std::size_t row_bytes = 0;
  cli::RowsReader reader;
  reader.begin = [&](const cli::Image& header) {
    if (begun) Fault("the header was given twice");
    begun = true;
    CheckHeader(header, "the header given with the rows");
    if (!SameHeader(header, info)) Fault("the header given with the rows is not the header read alone");
    row_bytes = header.RowBytes();
    if (!pixels) throw StopAtHeader{};
  };
  reader.rows = [&](const uint8_t* rows, int32_t first, int32_t count) {
    if (!begun) Fault("rows came before the header");
    if (first != next) Fault("a band from row " + std::to_string(first) + " where row " + std::to_string(next) + " was next");
    if (count <= 0 || first + count > info.height)
      Fault("a band of " + std::to_string(count) + " rows from row " + std::to_string(first) + " of " +
            std::to_string(info.height));
    if (!rows) Fault("a band of no rows");
    for (int32_t r = 0; r < count; ++r) result.digest.Add(rows + std::size_t(r) * row_bytes, row_bytes);
    next = first + count;
  };
  try {
    cli::ReadImageRows(path, image, reader);
    result.read = true;
  } catch (const cli::Error& error) {
    CheckRefusal(error, path, "reading the rows");
    result.refusal = error.what();
    return result;
  } catch (const StopAtHeader&) {
    return result;
  }
  if (!begun) Fault("the rows were read without a header");
  if (next != info.height)
    Fault("the rows were read as complete after " + std::to_string(next) + " of " + std::to_string(info.height) + " rows");
  return result;
}

// The whole image, read at once (as the LUT commands and tests read it), must be what the bands gave.
void ReadWhole(const fs::path& path, const cli::Image& info, const RowsRead& rows) {
  // The buffer the image is read into is filled with a marker first (the reader reuses a buffer of
  // the right size): a sample the reader never writes shows on every run, not only after an input
  // that left other values behind.
  cli::Image image;
  image.data.assign(info.RowBytes() * std::size_t(info.height), 0xA5);
  try {
    cli::ReadImage(path, image);
  } catch (const cli::Error& error) {
    CheckRefusal(error, path, "reading the whole image");
    if (rows.read) Fault("the rows were read, the whole image was refused: " + std::string(error.what()));
    return;
  }
  if (!rows.read) Fault("the whole image was read, its rows were refused: " + *rows.refusal);
  if (image.width != info.width || image.height != info.height || image.channels != info.channels ||
      image.type != info.type)
    Fault("the whole image is not of the header's size or layout");
  if (image.data.size() != image.RowBytes() * std::size_t(image.height)) Fault("the whole image has the wrong size");
  Digest whole;
  for (int32_t y = 0; y < image.height; ++y) whole.Add(image.data.data() + std::size_t(y) * image.RowBytes(), image.RowBytes());
  if (whole.value != rows.digest.value) {
    // Read again over another marker: the bytes where the two reads differ are those the reader never
    // wrote; when there are none, the band read and the whole read decode the file differently.
    cli::Image again;
    again.data.assign(image.data.size(), 0x5A);
    cli::ReadImage(path, again);
    std::size_t unwritten = 0, first = 0;
    for (std::size_t i = image.data.size(); i-- > 0;)
      if (image.data[i] != again.data[i]) ++unwritten, first = i;
    if (unwritten == 0) Fault("the rows read in bands are not the rows of the whole image");
    Fault(std::to_string(unwritten) + " of " + std::to_string(image.data.size()) +
          " bytes of the image were never written by the reader (the first in row " +
          std::to_string(first / image.RowBytes()) + " of " + std::to_string(image.height) +
          "), and the read was reported as complete");
  }
}

// The input's metadata and color carried into a small file of the family, as an output of the tool
// carries them: where it is written, it must read back.
void WriteBack(const cli::Image& info) {
  cli::Image small = info;
  small.width = std::min(info.width, 3);
  small.height = std::min(info.height, 2);
  const std::vector<uint8_t> zeros(small.RowBytes() * std::size_t(small.height), 0);
  const fs::path out = WrittenPath();
  try {
    const cli::FileFormat format = cli::OutputFormatFromPath(out);
    cli::WriteImageFileRows(out, format, small, cli::WriteOptions{},
                            [&](int32_t first, int32_t) { return zeros.data() + std::size_t(first) * small.RowBytes(); });
  } catch (const cli::Error& error) {
    CheckRefusal(error, out, "writing the input's metadata into a file");
    return;
  }
  cli::Image again;
  try {
    cli::ReadImageInfo(out, again);
  } catch (const cli::Error& error) {
    Fault("a file the tool wrote from the input's metadata does not read back: " + std::string(error.what()));
  }
  if (again.width != small.width || again.height != small.height || again.channels != small.channels)
    Fault("a file the tool wrote reads back with another size or channels");
}

void RunOne(const uint8_t* data, std::size_t size) {
  const fs::path path = InputPath();
  WriteInput(path, data, size);
  cli::Image info;
  try {
    cli::ReadImageInfo(path, info);
  } catch (const cli::Error& error) {
    CheckRefusal(error, path, "reading the header");
    return;
  }
  CheckHeader(info, "the header read alone");
  const bool pixels = uint64_t(info.width) * uint64_t(info.height) <= kMaxFuzzPixels;
  const RowsRead rows = ReadRows(path, info, pixels);
  cli::Image colored = info;
  UseColor(colored, path);
  if (!pixels) return;
  ReadWhole(path, info, rows);
  if (rows.read) WriteBack(colored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TINTWELL_BAND_ROWS", kBandRows, 1);
  g_report_fd = ::fcntl(2, F_DUPFD_CLOEXEC, 100);
  if (g_report_fd < 0) g_report_fd = 2;
  __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(g_report_fd)));
  corvane::Host& host = SharedHost();
  for (const auto& effect : host.effects())
    if (effect->EnsureSetup() != PF_Err_NONE) std::abort();
  // One ordinary run first (a file the family's writer makes, named as an input of the family), so
  // that what the libraries make once is in the baseline.
  cli::Image image;
  image.width = 4;
  image.height = 3;
  image.channels = 3;
  image.type = cli::SampleType::kU8;
  image.Allocate();
  const fs::path first = ScratchDir() / (std::string("first") + WrittenPath().extension().string());
  cli::WriteImageFile(first, cli::OutputFormatFromPath(first), image);
  // (A DPX file under a Cineon name: the reader of the bytes' format takes it.)
  std::ifstream in(first, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RunOne(bytes.data(), bytes.size());
  RememberBaseline(host);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The files open before this input (libFuzzer's own, such as a merge's control file, come and go
  // between inputs) are the ones that may be open after it.
  const std::vector<std::string> before = OpenDescriptors();
  RunOne(data, size);
  CheckNothingLeft(SharedHost(), "an image file");
  if (const std::vector<std::string> now = OpenDescriptors(); now != before) {
    std::string left;
    for (const std::string& fd : now)
      if (std::find(before.begin(), before.end(), fd) == before.end()) left += " " + fd;
    if (!left.empty()) Fault("file descriptors left open:" + left);
  }
  return 0;
}
