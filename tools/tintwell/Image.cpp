// The parts of Image.h that need no image library: sample layout, the format table's answers and
// atomic writes over WriteImageFile. The file code itself is ImageFiles.cpp, on OpenImageIO.
#include "tools/tintwell/Image.h"

#include "platform/host/AtomicFile.h"
#include "platform/host/HugePages.h"
#include "tools/tintwell/FormatTable.h"
#include "tools/tintwell/WorkPool.h"
#include "tools/tintwell/Text.h"

namespace tintwell::cli {
namespace {

using namespace format_table;

}  // namespace

std::size_t Image::SampleBytes(SampleType type) noexcept {
  switch (type) {
    case SampleType::kU8: return 1;
    case SampleType::kU16: return 2;
    default: return 4;   // half samples are held as float
  }
}

// Width, height, channels and type must be set first. 1920x1080 RGBA float takes 1920 * 4 * 4 =
// 30720 bytes a row, 33177600 in all. A buffer that is already large enough is kept, so a sequence
// of equal frames allocates once.
void Image::Allocate() {
  const std::size_t size = RowBytes() * std::size_t(height);
  if (data.capacity() < size) {
    // A frame's samples on huge pages where the system offers them: a few dozen page faults instead
    // of thousands, which the kernel serves one at a time per process when many frames are read at once.
    std::vector<uint8_t>().swap(data);
    // The old buffer is gone by now, so two frames are never held at once and nothing is copied.
    // The advice must come between reserve and assign, because assign is the first to touch the
    // new pages.
    data.reserve(size);
    corvane::AdviseHugePages(data.data(), size);
  }
  data.assign(size, 0);
}

const char* FormatName(FileFormat format) noexcept {
  const FormatEntry* e = EntryOf(format);
  return e ? e->label : "image";
}

bool FormatCarriesIcc(FileFormat format) noexcept {
  const FormatEntry* e = EntryOf(format);
  return e && e->icc;
}

Image ReadImage(const std::filesystem::path& path) {
  Image image;
  ReadImage(path, image);
  return image;
}

void WriteImageAtomic(const std::filesystem::path& path, const Image& image, const WriteOptions& options) {
  const std::size_t row_bytes = image.RowBytes();
  // The rows lie in one block, so a band is just a pointer to its first row and the count is not
  // needed.
  WriteImageAtomicRows(path, image, options,
                       [&](int32_t first, int32_t) { return image.data.data() + std::size_t(first) * row_bytes; });
}

void WriteImageAtomicRows(const std::filesystem::path& path, const Image& image, const WriteOptions& options,
                          const RowsSource& source) {
  // Taken from the final path and passed on, so the temporary file's name has no say in the
  // format.
  const FileFormat format = FormatFromPath(path);
  try {
    corvane::AtomicOutput output(path);
    try {
      WriteImageFileRows(output.temp_path(), format, image, options, source);
    } catch (const CliError& error) {
      // Name the destination, not the temporary file, in the message.
      std::string message = error.what();
      const std::string temp = Quoted(output.temp_path());
      // The temporary name is found in its quoted form; a message without it passes unchanged.
      if (auto at = message.find(temp); at != std::string::npos) message.replace(at, temp.size(), Quoted(path));
      throw CliError(message);
    }
    WaitScope wait;   // syncing the file to disk only waits: the thread's slot serves others meanwhile
    // Reached only after a complete write: an exception above leaves the block without a commit.
    output.Commit();
  } catch (const corvane::FileWriteError& error) {
    throw CliError(error.what());
  }
}

SampleType OutputSampleType(FileFormat format, int world_depth, SampleType source_type) noexcept {
  const FormatEntry* e = EntryOf(format);
  const unsigned depths = e ? e->depths : 0;
  if (world_depth == 8 && (depths & k8)) return SampleType::kU8;
  // An 8-bit world also lands here when the format has no 8-bit samples.
  if (world_depth <= 16 && (depths & (k16 | k12 | k10))) return SampleType::kU16;
  if (depths & (kHalf | kFloat)) {
    if (!(depths & kFloat)) return SampleType::kF16;
    // OpenEXR gets full float only when both the world and the input had it; an 8-bit world is
    // written as half.
    if (format == FileFormat::kExr) return world_depth == 32 && source_type == SampleType::kF32 ? SampleType::kF32 : SampleType::kF16;
    return SampleType::kF32;
  }
  // No float samples in the format: a 32-bit world goes to 16-bit storage if there is any deeper
  // integer depth, otherwise to 8.
  return (depths & (k16 | k12 | k10)) ? SampleType::kU16 : SampleType::kU8;
}

int DepthForSampleType(SampleType type) noexcept {
  switch (type) {
    case SampleType::kU8: return 8;
    case SampleType::kU16: return 16;
    // Half samples count as 32 because memory holds them as float.
    default: return 32;
  }
}

// 10 and 12 bits render in 16. kHalfBits is the character 'h', 104 in ASCII, so half float falls
// into the last case, 32.
int DepthForBits(int bits) noexcept { return bits == 8 ? 8 : bits <= 16 ? 16 : 32; }

}  // namespace tintwell::cli
