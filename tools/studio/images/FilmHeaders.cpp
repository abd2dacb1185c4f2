#include "tools/studio/images/FilmHeaders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "tools/studio/base/Text.h"
#include "tools/studio/images/Image.h"

namespace tintwell::studio {
namespace {

// Wide enough for any count of bytes a header can give (32-bit sizes, up to 8 channels of 64 bits).
using Wide = unsigned __int128;

// The first bytes of a file (as many as it has, up to 2048) and its size.
struct HeadBytes {
  uint8_t bytes[2048] = {};
  std::size_t got = 0;
  uint64_t file_size = 0;
  bool big_endian = true;

  uint32_t U32(std::size_t at) const {
    const uint32_t v = uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    return big_endian ? v : __builtin_bswap32(v);
  }
  uint16_t U16(std::size_t at) const {
    const auto v = uint16_t(bytes[at] << 8 | bytes[at + 1]);
    return big_endian ? v : __builtin_bswap16(v);
  }
};

HeadBytes ReadHead(const std::filesystem::path& path, std::size_t want) {
  const auto fail = [&](int error) { return Error("cannot read " + Quoted(path) + ": " + std::strerror(error)); };
  HeadBytes head;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  struct stat info{};
  const bool stated = ::fstat(fd, &info) == 0;
  const ssize_t got = stated ? ::pread(fd, head.bytes, std::min(want, sizeof head.bytes), 0) : -1;
  const int error = errno;
  ::close(fd);
  if (!stated || got < 0) throw fail(error);
  head.got = std::size_t(got);
  head.file_size = uint64_t(info.st_size);
  return head;
}

std::string Count(Wide n) { return n > UINT64_MAX ? std::string("more than 2^64") : std::to_string(uint64_t(n)); }

// DPX: the generic header's file information and image information (SMPTE 268M), little- or
// big-endian as the magic number reads.
constexpr std::size_t kDpxLeastHeader = 1664;   // the generic header; the industry header follows
constexpr std::size_t kDpxDataOffsetAt = 4;
constexpr std::size_t kDpxUserSizeAt = 32;
constexpr std::size_t kDpxElementsAt = 770;
constexpr std::size_t kDpxWidthAt = 772;
constexpr std::size_t kDpxHeightAt = 776;
constexpr std::size_t kDpxElementAt = 780;      // eight image elements of 72 bytes
constexpr std::size_t kDpxDescriptorAt = 20;    // within an element
constexpr std::size_t kDpxBitsAt = 23;
constexpr std::size_t kDpxPackingAt = 24;
constexpr std::size_t kDpxEncodingAt = 26;
constexpr std::size_t kDpxElementOffsetAt = 28;
constexpr std::size_t kDpxLinePaddingAt = 32;
constexpr uint32_t kDpxUndefined = 0xFFFFFFFFu;

// Samples a pixel of an element holds by its descriptor; 0 for a descriptor the format does not define.
unsigned DpxChannels(unsigned descriptor) {
  if (descriptor >= 1 && descriptor <= 9) return 1;     // one component (R, G, B, A, luma, depth, ...)
  switch (descriptor) {
    case 50: return 3;                                  // RGB
    case 51:
    case 52: return 4;                                  // RGBA, ABGR
    case 100: return 2;                                 // CbY, CrY (4:2:2)
    case 101:
    case 102: return 3;                                 // CbYaCrYa, CbYCr
    case 103: return 4;                                 // CbYCrA
    default: break;
  }
  if (descriptor >= 150 && descriptor <= 156) return descriptor - 148;   // 2 to 8 user-defined components
  return 0;
}

// Cineon: the generic header (file and image information, image data format), big-endian, or
// little-endian as the magic number reads.
constexpr uint32_t kCineonMagic = 0x802A5FD7u;
constexpr std::size_t kCineonHeaderBytes = 1024;
constexpr std::size_t kCineonDataOffsetAt = 4;
constexpr std::size_t kCineonGenericSizeAt = 8;   // the generic header's length: 1024
constexpr std::size_t kCineonIndustrySizeAt = 12;
constexpr std::size_t kCineonUserSizeAt = 16;
constexpr std::size_t kCineonChannelsAt = 193;
constexpr std::size_t kCineonChannelAt = 196;     // eight channel records of 28 bytes
constexpr std::size_t kCineonChannelBytes = 28;
constexpr std::size_t kCineonBitsAt = 2;          // within a channel record
constexpr std::size_t kCineonWidthAt = 4;
constexpr std::size_t kCineonHeightAt = 8;
constexpr std::size_t kCineonInterleaveAt = 680;
constexpr std::size_t kCineonPackingAt = 681;
constexpr std::size_t kCineonLinePaddingAt = 684;
constexpr std::size_t kCineonLeastDataOffset = 712;   // past the fields every writer fills
constexpr uint8_t kCineonWordPacking = 5;         // samples left-justified in 32-bit words (6: right-)

// The least bytes `samples` samples of `bits` bits take: whole 32-bit words of as many samples as fit
// in one where the samples are kept in words, else every sample's bits packed tight.
Wide LeastBytes(Wide samples, unsigned bits, bool in_words) {
  if (in_words && bits < 32) return (samples + 32 / bits - 1) / (32 / bits) * 4;
  return (samples * bits + 7) / 8;
}

void CheckPixelsFit(const std::filesystem::path& path, const char* format, uint64_t offset, uint64_t file_size,
                    Wide least) {
  const auto fail = [&](const std::string& what) { return Error("cannot read " + Quoted(path) + ": " + what); };
  if (offset > file_size)
    throw fail(std::string("its ") + format + " header places the pixels at byte " + std::to_string(offset) +
               " of a file of " + std::to_string(file_size) + " bytes");
  if (least > file_size - offset)
    throw fail("the file ends before its pixels (it holds " + std::to_string(file_size - offset) + " of the " +
               Count(least) + " bytes its " + format + " header gives them)");
}

}  // namespace

void CheckDpxHeader(const std::filesystem::path& path) {
  const auto fail = [&](const std::string& what) { return Error("cannot read " + Quoted(path) + ": " + what); };
  HeadBytes head = ReadHead(path, kDpxLeastHeader);
  const bool big = head.got >= 4 && std::memcmp(head.bytes, "SDPX", 4) == 0;
  const bool little = head.got >= 4 && std::memcmp(head.bytes, "XPDS", 4) == 0;
  if (!big && !little) throw fail("not a DPX file");
  head.big_endian = big;
  if (head.got < kDpxLeastHeader) throw fail("the file ends inside its DPX header");
  const uint32_t user = head.U32(kDpxUserSizeAt);
  if (user != kDpxUndefined && user > head.file_size)
    throw fail("its DPX header gives " + std::to_string(user) + " bytes of user data in a file of " +
               std::to_string(head.file_size) + " bytes");
  const unsigned elements = head.U16(kDpxElementsAt);
  if (elements < 1 || elements > 8)
    throw fail("its DPX header gives " + std::to_string(elements) + " image elements (1 to 8 are possible)");
  const uint32_t width = head.U32(kDpxWidthAt), height = head.U32(kDpxHeightAt);
  if (width == 0 || height == 0 || width == kDpxUndefined || height == kDpxUndefined)
    throw fail("its DPX header gives an image of no pixels");
  // The first element (the image the tool reads): a layout the format defines, then its pixels,
  // unless they are run-length encoded, within the file.
  const uint8_t* element = head.bytes + kDpxElementAt;
  uint32_t offset = head.U32(kDpxElementAt + kDpxElementOffsetAt);
  if (offset == kDpxUndefined || offset == 0) offset = head.U32(kDpxDataOffsetAt);
  if (offset > head.file_size)
    throw fail("its DPX header places the pixels at byte " + std::to_string(offset) + " of a file of " +
               std::to_string(head.file_size) + " bytes");
  const unsigned descriptor = element[kDpxDescriptorAt];
  const unsigned channels = descriptor == 0 ? 1 : DpxChannels(descriptor);   // 0: one user-defined component
  if (channels == 0) throw fail("its DPX header gives an image element of descriptor " + std::to_string(descriptor) +
                                ", which the format does not define");
  const unsigned bits = element[kDpxBitsAt];
  if (bits != 1 && bits != 8 && bits != 10 && bits != 12 && bits != 16 && bits != 32 && bits != 64)
    throw fail("its DPX header gives samples of " + std::to_string(bits) + " bits (1, 8, 10, 12, 16, 32 or 64 are possible)");
  const uint16_t packing = head.U16(kDpxElementAt + kDpxPackingAt);
  const uint16_t encoding = head.U16(kDpxElementAt + kDpxEncodingAt);
  if (encoding > 1 || packing > 2)
    throw fail("its DPX header gives an image element of encoding " + std::to_string(encoding) + " and packing " +
               std::to_string(packing) + " (0 or 1, and 0 to 2, are possible)");
  // The library reads one-channel 10-bit samples in filled words only for rows of whole words: the
  // last pixels of every other row are never written.
  if (channels == 1 && bits == 10 && packing != 0 && width % 3 != 0)
    throw fail("its DPX header gives one-channel 10-bit samples in filled words on rows of " + std::to_string(width) +
               " pixels, which this build reads only on rows of a multiple of 3");
  if (encoding == 1) return;   // run-length encoded: the size of the pixels is not known before
  const Wide samples = Wide(width) * height * channels;
  // Filled 12-bit samples take 16 bits each; filled 10-bit ones three to a 32-bit word; the padding
  // at the end of a line comes before each next line.
  Wide least = bits == 12 && packing != 0 ? samples * 2 : LeastBytes(samples, bits, packing != 0 && bits == 10);
  if (const uint32_t padding = head.U32(kDpxElementAt + kDpxLinePaddingAt); padding != kDpxUndefined)
    least += Wide(padding) * (height - 1);
  CheckPixelsFit(path, "DPX", offset, head.file_size, least);
}

void CheckCineonHeader(const std::filesystem::path& path) {
  const auto fail = [&](const std::string& what) { return Error("cannot read " + Quoted(path) + ": " + what); };
  HeadBytes head = ReadHead(path, kCineonHeaderBytes);
  head.big_endian = true;
  const bool big = head.got >= 4 && head.U32(0) == kCineonMagic;
  const bool little = head.got >= 4 && __builtin_bswap32(head.U32(0)) == kCineonMagic;
  if (!big && !little) throw fail("not a Cineon file");
  head.big_endian = big;
  if (head.got < kCineonHeaderBytes) throw fail("the file ends inside its Cineon header");
  if (const uint32_t user = head.U32(kCineonUserSizeAt); user > head.file_size)
    throw fail("its Cineon header gives " + std::to_string(user) + " bytes of user data in a file of " +
               std::to_string(head.file_size) + " bytes");
  // The headers come before the pixels, the generic one of its fixed length.
  const uint64_t headers = uint64_t(head.U32(kCineonGenericSizeAt)) + head.U32(kCineonIndustrySizeAt) + head.U32(kCineonUserSizeAt);
  if (head.U32(kCineonGenericSizeAt) != kCineonHeaderBytes || headers > head.U32(kCineonDataOffsetAt))
    throw fail("its Cineon header gives header lengths that do not fit before its pixels");
  const unsigned channels = head.bytes[kCineonChannelsAt];
  if (channels < 1 || channels > 8)
    throw fail("its Cineon header gives " + std::to_string(channels) + " channels (1 to 8 are possible)");
  const uint32_t width = head.U32(kCineonChannelAt + kCineonWidthAt), height = head.U32(kCineonChannelAt + kCineonHeightAt);
  if (width == 0 || height == 0) throw fail("its Cineon header gives an image of no pixels");
  const unsigned bits = head.bytes[kCineonChannelAt + kCineonBitsAt];
  for (unsigned c = 0; c < channels; ++c) {
    const std::size_t at = kCineonChannelAt + c * kCineonChannelBytes;
    const unsigned depth = head.bytes[at + kCineonBitsAt];
    if (depth != 8 && depth != 10 && depth != 12 && depth != 16)
      throw fail("its Cineon header gives channel " + std::to_string(c + 1) + " samples of " + std::to_string(depth) +
                 " bits (8, 10, 12 and 16 are read)");
    if (depth != bits) throw fail("its Cineon header gives channels of different depths");
    if (head.U32(at + kCineonWidthAt) != width || head.U32(at + kCineonHeightAt) != height)
      throw fail("its Cineon header gives channels of different sizes");
  }
  const unsigned interleave = head.bytes[kCineonInterleaveAt], packing = head.bytes[kCineonPackingAt];
  if (interleave > 2 || packing > 6)
    throw fail("its Cineon header gives interleave " + std::to_string(interleave) + " and packing " +
               std::to_string(packing) + " (0 to 2, and 0 to 6, are possible)");
  const uint32_t offset = head.U32(kCineonDataOffsetAt);
  if (offset < kCineonLeastDataOffset)
    throw fail("its Cineon header places the pixels at byte " + std::to_string(offset) + ", inside the header");
  const uint32_t padding = head.U32(kCineonLinePaddingAt);   // before each next line; all ones: not given
  const Wide least = LeastBytes(Wide(width) * height * channels, bits, packing == kCineonWordPacking || packing == 6) +
                     (padding == 0xFFFFFFFFu ? 0 : Wide(padding) * (height - 1));
  CheckPixelsFit(path, "Cineon", offset, head.file_size, least);
}

}  // namespace tintwell::studio
