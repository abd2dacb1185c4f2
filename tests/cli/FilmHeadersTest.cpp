// DPX and Cineon files whose header lies about what the file holds, as the image fuzz targets found
// them: each is refused in one sentence naming the file, by the built tool and by the image code the
// tool links, before anything is allocated for its pixels and with no file left open. The valid
// files they are made from are the fuzz targets' seeds (fuzz/corpus), written by independent writers.
#include <dirent.h>

#include <cstring>

#include "tests/cli/CliTestSupport.h"

namespace {

using namespace clitest;
using tintwell::studio::Error;

const fs::path kSeeds = fs::path(TINTWELL_SOURCE_DIR) / "fuzz" / "corpus";

// Paths the process holds open.
std::vector<std::string> OpenFiles() {
  std::vector<std::string> open;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      char target[512] = {};
      if (::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1) > 0 && target[0] == '/')
        open.push_back(target);
    }
    ::closedir(dir);
  }
  std::sort(open.begin(), open.end());
  return open;
}

// A 32- or 16-bit field in the byte order of the file (DPX: by its magic number; Cineon: big-endian
// unless the magic number reads backwards).
bool BigEndian(const std::vector<uint8_t>& b) {
  return (b[0] == 'S' && b[1] == 'D') || (b[0] == 0x80 && b[1] == 0x2A);
}
void Put32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = uint8_t(BigEndian(b) ? v >> (24 - 8 * i) : v >> (8 * i));
}
void Put16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
  b[at] = uint8_t(BigEndian(b) ? v >> 8 : v);
  b[at + 1] = uint8_t(BigEndian(b) ? v : v >> 8);
}

struct DamagedCase {
  const char* name;
  const char* seed;                                  // under fuzz/corpus
  const char* ext;
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* message;                               // part of the one-line refusal
};

// What each fixture did before the headers were checked, from the fuzz findings: the DPX reader
// asked for gigabytes or aborted on a user-data size past the file; a 16000x16000 header on a few KB
// converted with exit status 0 into a 16000x16000 output; an element of an undefined descriptor, or
// line padding past the file, or one-channel filled 10-bit rows of a width no multiple of 3, read with
// pixels never written and exit status 0; a data window at the end of the coordinates overflowed; the Cineon reader aborted on a depth
// it does not know and left the file open on every refusal.
const DamagedCase kCases[] = {
    {"dpx user data past the file", "fuzz_image_dpx/rgb10-filled-a", ".dpx",
     [](auto& b) { Put32(b, 32, 0xFFFFFFF0u); }, "bytes of user data in a file of"},
    {"dpx 16000x16000 header on 8 KB", "fuzz_image_dpx/rgb10-filled-a", ".dpx",
     [](auto& b) { Put32(b, 772, 16000), Put32(b, 776, 16000); }, "the file ends before its pixels"},
    {"dpx pixels cut short", "fuzz_image_dpx/rgb16", ".dpx",
     [](auto& b) { b.resize(b.size() - 100); }, "the file ends before its pixels"},
    {"dpx 10-bit packed pixels cut short", "fuzz_image_dpx/rgb10-packed", ".dpx",
     [](auto& b) { b.resize(b.size() - 40); }, "the file ends before its pixels"},
    {"dpx element of unknown layout past the end", "fuzz_image_dpx/rgbfloat", ".dpx",
     [](auto& b) { b[780 + 20] = 68, Put16(b, 780 + 26, 12886), Put32(b, 780 + 28, 12334), b.resize(2096); },
     "its DPX header places the pixels at byte 12334 of a file of 2096 bytes"},
    {"dpx element of a descriptor the format does not define", "fuzz_image_dpx/rgb10-filled-a", ".dpx",
     [](auto& b) { b[780 + 20] = 48; }, "descriptor 48, which the format does not define"},
    {"dpx samples of an undefined depth", "fuzz_image_dpx/rgb16", ".dpx", [](auto& b) { b[780 + 23] = 7; },
     "samples of 7 bits"},
    {"dpx line padding past the file", "fuzz_image_dpx/rgb8", ".dpx", [](auto& b) { Put32(b, 780 + 32, 33554432u); },
     "the file ends before its pixels"},
    {"dpx one-channel filled 10-bit rows of 11 pixels", "fuzz_image_dpx/luma10", ".dpx",
     [](auto& b) { Put16(b, 780 + 24, 2), b.resize(8192 + 112); }, "on rows of 11 pixels"},
    {"dpx data window at the end of the coordinates", "fuzz_image_dpx/rgba16", ".dpx",
     [](auto& b) { Put32(b, 1408, 0xFFFFFFFFu), Put32(b, 1412, 0x7FFFFFFFu); }, "its data window lies beyond"},
    {"dpx cut inside its header", "fuzz_image_dpx/rgb8", ".dpx",
     [](auto& b) { b.resize(1000); }, "the file ends inside its DPX header"},
    {"dpx of no image elements", "fuzz_image_dpx/rgb8", ".dpx",
     [](auto& b) { Put16(b, 770, 0); }, "0 image elements"},
    {"empty cin", "fuzz_image_cineon/rgb10", ".cin", [](auto& b) { b.clear(); }, "not a Cineon file"},
    {"cin of other bytes", "fuzz_image_cineon/rgb10", ".cin", [](auto& b) { b.assign(3000, 'x'); },
     "not a Cineon file"},
    {"cin user data past the file", "fuzz_image_cineon/rgb10", ".cin",
     [](auto& b) { Put32(b, 16, 0xF4FFFFFFu); }, "bytes of user data in a file of"},
    {"cin 16000x16000 header on 2 KB", "fuzz_image_cineon/rgb10", ".cin",
     [](auto& b) {
       for (std::size_t c = 0; c < 3; ++c) Put32(b, 196 + 28 * c + 4, 16000), Put32(b, 196 + 28 * c + 8, 16000);
     },
     "the file ends before its pixels"},
    {"cin pixels cut short", "fuzz_image_cineon/rgb10", ".cin", [](auto& b) { b.resize(b.size() - 60); },
     "the file ends before its pixels"},
    {"cin of no channels", "fuzz_image_cineon/gray10", ".cin", [](auto& b) { b[193] = 0; }, "0 channels"},
    {"cin line padding past the file", "fuzz_image_cineon/rgb8", ".cin", [](auto& b) { Put32(b, 684, 1u << 20); },
     "the file ends before its pixels"},
    {"cin generic header of no length", "fuzz_image_cineon/rgb10", ".cin", [](auto& b) { Put32(b, 8, 0); },
     "header lengths that do not fit before its pixels"},
    {"cin samples of an unknown depth", "fuzz_image_cineon/rgb10", ".cin", [](auto& b) { b[196 + 2] = 7; },
     "samples of 7 bits"},
    {"cin channels of other depths", "fuzz_image_cineon/rgb10", ".cin", [](auto& b) { b[196 + 2] = 16; },
     "channels of different depths"},
    {"cin undefined interleave", "fuzz_image_cineon/rgb10", ".cin", [](auto& b) { b[680] = 117; },
     "interleave 117"},
    {"cin channels of other sizes", "fuzz_image_cineon/rgb10", ".cin", [](auto& b) { Put32(b, 196 + 28 + 4, 5); },
     "channels of different sizes"},
};

class FilmHeaders : public CliTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(FilmHeaders, LyingHeaderIsRefusedBeforeItsPixelsAndLeavesNothingOpen) {
  const DamagedCase& c = GetParam();
  std::vector<uint8_t> bytes = ReadBytes(kSeeds / c.seed);
  ASSERT_GT(bytes.size(), 1000u) << c.seed;
  const fs::path intact = Path(std::string("intact") + c.ext);
  WriteBytes(intact, bytes);
  c.damage(bytes);
  const fs::path damaged = Path(std::string("damaged") + c.ext);
  WriteBytes(damaged, bytes);

  // The file it was made from reads.
  Image image;
  ASSERT_NO_THROW(tintwell::studio::ReadImageInfo(intact, image));

  const std::vector<std::string> before = OpenFiles();
  for (int round = 0; round < 3; ++round) {
    try {
      tintwell::studio::ReadImageInfo(damaged, image);
      ADD_FAILURE() << "the header was read";
    } catch (const Error& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
      EXPECT_THAT(error.what(), ::testing::HasSubstr(damaged.string()));
      EXPECT_EQ(error.exit_code(), 1);
    }
  }
  EXPECT_EQ(OpenFiles(), before) << "files left open";

  const RunResult r = Run({"convert", damaged.string(), Path("out.tif").string(), "--from", "working", "--to", "working"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("tintwell: cannot read '" + damaged.string() + "': "));
  EXPECT_THAT(r.err, ::testing::HasSubstr(c.message));
  EXPECT_FALSE(fs::exists(Path("out.tif")));
}

INSTANTIATE_TEST_SUITE_P(Damaged, FilmHeaders, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// A Cineon scan whose header gives a transposed orientation (rows top to bottom of a picture turned
// a quarter): its DPX output holds the image in the size the tool wrote, not with width and height
// swapped over rows of the other length (the fuzz target's write-back check found it so, with exit
// status 0). Through the binary, as the tool converts it, and back through the image code.
TEST_F(CliTest, TransposedOrientationIntoDpxKeepsTheImageSize) {
  std::vector<uint8_t> bytes = ReadBytes(kSeeds / "fuzz_image_cineon/rgb10");
  bytes[192] = 5;   // Cineon's orientation code of a transposed image
  const fs::path input = Path("turned.cin");
  WriteBytes(input, bytes);
  Image in;
  tintwell::studio::ReadImageInfo(input, in);
  ASSERT_NE(in.width, in.height);
  for (const char* ext : {".dpx", ".tif"}) {
    SCOPED_TRACE(ext);
    const fs::path output = Path(std::string("out") + ext);
    const RunResult r = Run({"convert", input.string(), output.string(), "--from", "working", "--to", "working"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, ::testing::HasSubstr(std::to_string(in.width) + "x" + std::to_string(in.height)));
    Image out;
    tintwell::studio::ReadImage(output, out);
    EXPECT_EQ(out.width, in.width);
    EXPECT_EQ(out.height, in.height);
  }
}

// Every seed of the two families (each layout the checks see: 8 to 16 bits, packed and filled,
// float, luma, both byte orders) reads whole, so that the checks refuse no valid file.
TEST_F(CliTest, EveryValidDpxAndCineonSeedReads) {
  for (const char* family : {"fuzz_image_dpx", "fuzz_image_cineon"}) {
    std::size_t seeds = 0;
    for (const auto& entry : fs::directory_iterator(kSeeds / family)) {
      const std::string name = entry.path().filename().string();
      if (name.size() == 40 && name.find_first_not_of("0123456789abcdef") == std::string::npos) continue;
      SCOPED_TRACE(name);
      const fs::path file = Path(name + (std::string(family) == "fuzz_image_dpx" ? ".dpx" : ".cin"));
      fs::copy_file(entry.path(), file);
      Image image;
      EXPECT_NO_THROW(tintwell::studio::ReadImage(file, image));
      EXPECT_GT(image.width, 0);
      ++seeds;
    }
    EXPECT_GE(seeds, 3u) << family;
  }
}

}  // namespace
