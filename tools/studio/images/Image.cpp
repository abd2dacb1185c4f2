// The parts of Image.h that need no image library: sample layout and the format table's answers. The
// file code is ImageFiles.cpp and the backends it dispatches to.
#include "tools/studio/images/Image.h"

#include <charconv>

#include "platform/host/HugePages.h"
#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/images/FormatTable.h"

namespace tintwell::studio {
namespace {

using namespace format_table;

// "none, lzw, zip[:1-9] (alias deflate) or packbits".
std::string ChoiceList(FileFormat format) {
  const std::vector<std::string> choices = CompressionChoices(format);
  std::string text;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    if (choices[i].rfind("zip", 0) == 0 && choices[i].rfind("zips", 0) != 0) text += std::string(" (alias ") + kDeflateAlias + ")";
  }
  return text;
}

}  // namespace

std::size_t Image::SampleBytes(SampleType type) noexcept {
  switch (type) {
    case SampleType::kU8: return 1;
    case SampleType::kU16: return 2;
    default: return 4;   // half samples are held as float
  }
}

void Image::Allocate() {
  const std::size_t size = RowBytes() * std::size_t(height);
  if (data.capacity() < size) {
    // A frame's samples on huge pages where the system offers them: a few dozen page faults instead
    // of thousands, which the kernel serves one at a time per process when many frames are read at once.
    std::vector<uint8_t>().swap(data);
    data.reserve(size);
    corvane::AdviseHugePages(data.data(), size);
  }
  data.assign(size, 0);
}

const char* FormatName(FileFormat format) noexcept {
  const FormatEntry* e = EntryOf(format);
  return e ? e->label : "image";
}

std::vector<std::string> CompressionChoices(FileFormat format) {
  std::vector<std::string> choices;
  for (const CompressionEntry& c : kCompressions)
    if (c.format == format)
      choices.push_back(std::string(c.name) + (c.max_level ? "[:" + std::to_string(c.min_level) + "-" + std::to_string(c.max_level) + "]" : ""));
  return choices;
}

Compression ParseCompression(FileFormat format, const std::string& text) {
  const FormatEntry* entry = EntryOf(format);
  const std::string label = entry ? entry->label : "these";
  if (!DefaultCompressionOf(format))
    throw UsageError(label + " files take no --compression" +
                     (format == FileFormat::kJpeg || format == FileFormat::kWebp || format == FileFormat::kHeif
                          ? std::string(" (their size is set by --quality)")
                          : std::string(": they are written with their library's own")));
  const std::string lower = Lower(text);
  const std::size_t colon = lower.find(':');
  const CompressionEntry* c = CompressionOf(format, lower.substr(0, colon));
  Compression compression;
  bool ok = c != nullptr;
  if (ok) compression.name = c->name;
  if (ok && colon != std::string::npos) {
    const std::string digits = lower.substr(colon + 1);
    int level = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), level);
    ok = c->max_level && !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
         level >= c->min_level && level <= c->max_level;
    compression.level = level;
  }
  if (!ok) throw UsageError("--compression for " + label + " must be " + ChoiceList(format) + ", not " + Quoted(text));
  return compression;
}

SampleType OutputSampleType(FileFormat format, int world_depth, SampleType source_type) noexcept {
  const FormatEntry* e = EntryOf(format);
  const unsigned depths = e ? e->depths : 0;
  if (world_depth == 8 && (depths & k8)) return SampleType::kU8;
  if (world_depth <= 16 && (depths & (k16 | k12 | k10))) return SampleType::kU16;
  if (depths & (kHalf | kFloat)) {
    if (!(depths & kFloat)) return SampleType::kF16;
    if (format == FileFormat::kExr) return world_depth == 32 && source_type == SampleType::kF32 ? SampleType::kF32 : SampleType::kF16;
    // A half-float input stays half where the format holds it (TIFF).
    if ((depths & kHalf) && source_type == SampleType::kF16) return SampleType::kF16;
    return SampleType::kF32;
  }
  return (depths & (k16 | k12 | k10)) ? SampleType::kU16 : SampleType::kU8;
}

int DepthForSampleType(SampleType type) noexcept {
  switch (type) {
    case SampleType::kU8: return 8;
    case SampleType::kU16: return 16;
    default: return 32;
  }
}

int DepthForBits(int bits) noexcept { return bits == 8 ? 8 : bits <= 16 ? 16 : 32; }

}  // namespace tintwell::studio
