// tintwell convert and hdr on real files: every format and depth, embedded profiles in and out, ICC
// files as profiles, and the conversion options, checked against Little CMS on the same pixels.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

#include "tests/cli/CliTestSupport.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using tintwell::studio::File16ToWorld16;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;

// The input as the world of that depth holds it (the converter sees only that).
Image AsWorldHolds(const Image& in, int depth) {
  Image q = in;
  q.type = SampleType::kF32;
  q.data.assign(CliTest::SampleCount(in) * sizeof(float), 0);
  auto* out = reinterpret_cast<float*>(q.data.data());
  for (std::size_t i = 0; i < CliTest::SampleCount(in); ++i) {
    const float s = CliTest::Sample(in, i);
    if (depth == 8) out[i] = std::round(std::clamp(s, 0.0f, 1.0f) * 255.0f) / 255.0f;
    else if (depth == 16)
      out[i] = in.type == SampleType::kU16
                   ? File16ToWorld16(reinterpret_cast<const uint16_t*>(in.data.data())[i]) / 32768.0f
                   : std::round(std::clamp(s, 0.0f, 1.0f) * 32768.0f) / 32768.0f;
    else out[i] = s;
  }
  return q;
}

cmsHPROFILE Open(const std::vector<uint8_t>& icc) { return cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size())); }

struct FormatCase {
  const char* input;
  SampleType type;
  int channels;
  const char* depth;   // "" for the input's
  const char* output;
  SampleType out_type;
  float tol;
  bool out_icc;
};

class ConvertFormats : public CliTest, public ::testing::WithParamInterface<FormatCase> {};

// Each format and depth converts from sRGB to the installed test profile as Little CMS does, keeps the
// channel count and alpha, writes the sample type of its depth and embeds the output profile.
TEST_P(ConvertFormats, ConvertsLikeLittleCms) {
  const FormatCase& c = GetParam();
  Image in = MakeImage(24, 9, c.channels, c.type == SampleType::kF16 ? SampleType::kF32 : c.type, 3);
  if (c.type == SampleType::kF16) {
    for (std::size_t i = 0; i < SampleCount(in); ++i) {
      float& v = reinterpret_cast<float*>(in.data.data())[i];
      v = std::round(v * 2048.0f) / 2048.0f;
    }
    in.type = SampleType::kF16;
  }
  WriteImageAtomic(Path(c.input), in);
  std::vector<std::string> args = {"convert", Path(c.input), Path(c.output), "--from", "sRGB IEC61966-2.1",
                                   "--to", kTestProfile, "--profile-dir", profiles_.string()};
  if (*c.depth) args.insert(args.end(), {"--depth", c.depth});
  const RunResult r = Run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Wrote " + Path(c.output).string()));
  EXPECT_TRUE(r.err.empty()) << r.err;

  const Image out = ReadImage(Path(c.output));
  EXPECT_EQ(out.type, c.out_type);
  EXPECT_EQ(out.channels, c.channels);
  if (c.out_icc) EXPECT_EQ(Description(out.icc), kTestProfile);
  else EXPECT_TRUE(out.icc.empty());

  const int depth = *c.depth ? std::atoi(c.depth) : tintwell::studio::DepthForSampleType(c.type);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE test = MakeTestProfile(kTestProfile);
  const std::vector<float> expected = Reference(AsWorldHolds(in, depth), srgb, test);
  cmsCloseProfile(srgb);
  cmsCloseProfile(test);
  ExpectPixels(out, in, expected, c.tol);
}

constexpr float k8 = 1.5f / 255.0f, k16 = 1e-3f, kF = 1e-3f, kHalf = 2e-3f;
INSTANTIATE_TEST_SUITE_P(
    FormatsAndDepths, ConvertFormats,
    ::testing::Values(FormatCase{"rgb8.png", SampleType::kU8, 3, "", "out8.png", SampleType::kU8, k8, true},
                      FormatCase{"rgba16.png", SampleType::kU16, 4, "", "out16.png", SampleType::kU16, k16, true},
                      FormatCase{"rgba16d8.png", SampleType::kU16, 4, "8", "out16d8.png", SampleType::kU8, k8, true},
                      FormatCase{"rgb8.tif", SampleType::kU8, 3, "16", "out8d16.tif", SampleType::kU16, k16, true},
                      FormatCase{"rgba16.tif", SampleType::kU16, 4, "32", "out16d32.tif", SampleType::kF32, kF, true},
                      FormatCase{"rgbaf.tif", SampleType::kF32, 4, "", "outf.tif", SampleType::kF32, kF, true},
                      FormatCase{"half.exr", SampleType::kF16, 4, "", "half.out.exr", SampleType::kF16, kHalf, false},
                      FormatCase{"float.exr", SampleType::kF32, 3, "", "float.out.exr", SampleType::kF32, kF, false},
                      FormatCase{"floatd8.exr", SampleType::kF32, 3, "8", "floatd8.png", SampleType::kU8, k8, true},
                      FormatCase{"rgb8d32.png", SampleType::kU8, 3, "32", "rgb8d32.exr", SampleType::kF16, kHalf, false}),
    [](const auto& info) {
      std::string n = info.param.input;
      n += std::string("_to_") + info.param.output;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A profile that only the input file carries (no profile folder knows it) is used with
// --from embedded, and an ICC file path works like the installed profile of that description.
TEST_F(CliTest, EmbeddedProfilesAndIccFilesConvertLikeInstalledOnes) {
  fs::create_directories(Path("empty"));
  Image in = MakeImage(20, 6, 3, SampleType::kU16, 9);
  cmsHPROFILE test = MakeTestProfile(kTestProfile);
  in.icc = ProfileBytes(test);
  WriteImageAtomic(Path("tagged.tif"), in);

  const std::string empty = Path("empty").string();
  const RunResult embedded = Run({"convert", Path("tagged.tif"), Path("embedded.tif"), "--from", "embedded", "--to",
                                  "sRGB IEC61966-2.1", "--profile-dir", empty});
  ASSERT_EQ(embedded.status, 0) << embedded.err;
  const RunResult by_file = Run({"convert", Path("tagged.tif"), Path("file.tif"), "--from", (profiles_ / "test-rgb.icc").string(),
                                 "--to", "sRGB IEC61966-2.1", "--profile-dir", empty});
  ASSERT_EQ(by_file.status, 0) << by_file.err;
  const RunResult by_name = Run({"convert", Path("tagged.tif"), Path("name.tif"), "--from", kTestProfile, "--to",
                                 "sRGB IEC61966-2.1", "--profile-dir", profiles_.string()});
  ASSERT_EQ(by_name.status, 0) << by_name.err;

  const Image out = ReadImage(Path("embedded.tif"));
  EXPECT_EQ(Description(out.icc), "sRGB IEC61966-2.1");
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  ExpectPixels(out, in, Reference(AsWorldHolds(in, 16), test, srgb), k16);
  EXPECT_EQ(ReadImage(Path("file.tif")).data, out.data);
  EXPECT_EQ(ReadImage(Path("name.tif")).data, out.data);

  // An ICC file as output profile: the output carries that profile and converts to it.
  Image plain = MakeImage(20, 6, 4, SampleType::kU8, 4);
  WriteImageAtomic(Path("plain.png"), plain);
  const RunResult to_file = Run({"convert", Path("plain.png"), Path("to-file.png"), "--from", "sRGB IEC61966-2.1", "--to",
                                 (profiles_ / "test-rgb.icc").string(), "--profile-dir", empty});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  const Image to = ReadImage(Path("to-file.png"));
  EXPECT_EQ(Description(to.icc), kTestProfile);
  ExpectPixels(to, plain, Reference(plain, srgb, test), k8);
  cmsCloseProfile(srgb);
  cmsCloseProfile(test);
}

// The engine's own profiles, as an output file carries them.
std::vector<uint8_t> EngineProfile(const CliTest& t, const std::string& name, bool linear = false) {
  const std::string out = t.Path("profile-" + std::to_string(std::hash<std::string>{}(name + (linear ? "L" : ""))) + ".tif");
  WriteImageAtomic(t.Path("probe.tif"), CliTest::MakeImage(2, 2, 3, SampleType::kU8));
  std::vector<std::string> args = {"convert", t.Path("probe.tif"), out, "--from", "working", "--to", name};
  if (linear) args.push_back("--linearize-output");
  const RunResult r = t.RunRaw(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return ReadImage(out).icc;
}

struct OptionCase {
  const char* name;
  const char* from;
  const char* to;
  std::vector<std::string> options;
  bool linear_in, linear_out;
  cmsUInt32Number intent;
};

// Each conversion option reaches the module: the result is Little CMS's for the same profiles, intent
// and linearization (the output file's profile is the one converted to).
// --from embedded reads the input's header before its pixels. A pipe gives its bytes once: opening it
// again waited for a writer that had gone, for ever (and Ctrl-C only asks the render to stop). Such an
// input is refused in one sentence before anything is opened; a named profile still reads a pipe.
TEST_F(CliTest, EmbeddedFromAPipeIsRefusedRatherThanWaitedOn) {
  ASSERT_EQ(::mkfifo(Path("pipe.png").c_str(), 0600), 0);
  const pid_t pid = Spawn({"convert", Path("pipe.png").string(), Path("out.png").string(), "--from", "embedded", "--to",
                           "sRGB IEC61966-2.1", "--check-leaks"},
                          Path(""));
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) ::usleep(100 * 1000);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "tintwell still waited on the pipe after 30 s";
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const std::string err = ReadText(Path(".stderr"));
  EXPECT_NE(err.find("is a pipe or a device"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(Path("out.png")));
}

TEST_F(CliTest, ConversionOptionsReachTheModule) {
  const std::vector<OptionCase> cases = {
      {"absolute intent", "DCI-P3", "sRGB IEC61966-2.1", {"--intent", "absolute"}, false, false, INTENT_ABSOLUTE_COLORIMETRIC},
      {"relative intent", "DCI-P3", "sRGB IEC61966-2.1", {"--intent", "relative"}, false, false, INTENT_RELATIVE_COLORIMETRIC},
      {"linear output", "sRGB IEC61966-2.1", "Display P3", {"--linearize-output"}, false, true, INTENT_RELATIVE_COLORIMETRIC},
      {"linear input", "Display P3", "sRGB IEC61966-2.1", {"--linearize-input", "--no-bpc"}, true, false,
       INTENT_RELATIVE_COLORIMETRIC},
  };
  Image in = MakeImage(16, 4, 3, SampleType::kF32, 5);
  WriteImageAtomic(Path("in.exr"), in);
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"convert", Path("in.exr"), Path("out.tif"), "--from", c.from, "--to", c.to};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Image out = ReadImage(Path("out.tif"));
    const std::vector<uint8_t> src_icc = EngineProfile(*this, c.from, c.linear_in);
    if (c.linear_out) EXPECT_EQ(Description(out.icc), std::string(c.to) + " (Linear)");
    else EXPECT_EQ(Description(out.icc), c.to);
    cmsHPROFILE src = Open(src_icc), dst = Open(out.icc);
    ASSERT_TRUE(src && dst);
    const std::size_t pixels = std::size_t(in.width) * in.height;
    std::vector<float> expected(pixels * 3);
    std::vector<float> rgb(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p)
      for (int ch = 0; ch < 3; ++ch) rgb[p * 3 + ch] = Sample(in, p * 3 + ch);
    cmsHTRANSFORM t = cmsCreateTransform(src, TYPE_RGB_FLT, dst, TYPE_RGB_FLT, c.intent, cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE);
    cmsDoTransform(t, rgb.data(), expected.data(), cmsUInt32Number(pixels));
    cmsDeleteTransform(t);
    cmsCloseProfile(src);
    cmsCloseProfile(dst);
    ExpectPixels(out, in, expected, 2e-3f);
  }
}

// Scene-referred compensation: "project" follows the project's switch (on), "on" equals it, "off"
// differs between a camera profile and a display profile.
TEST_F(CliTest, SceneReferredModeReachesTheModule) {
  Image in = MakeImage(16, 4, 3, SampleType::kF32, 6);
  WriteImageAtomic(Path("in.exr"), in);
  std::map<std::string, std::vector<uint8_t>> results;
  for (const char* mode : {"project", "on", "off"}) {
    const RunResult r = Run({"convert", Path("in.exr"), Path(std::string(mode) + ".exr"), "--from",
                             "Rec. ITU-R BT.709 (camera)", "--to", "sRGB IEC61966-2.1", "--scene-referred", mode});
    ASSERT_EQ(r.status, 0) << r.err;
    results[mode] = ReadImage(Path(std::string(mode) + ".exr")).data;
  }
  EXPECT_EQ(results["project"], results["on"]);
  EXPECT_NE(results["on"], results["off"]);
}

// Highlight compression in the working space: amount 100 brings every value under 1.0 and leaves
// dark pixels alone; amount 0 is the input; the output carries the working space.
TEST_F(CliTest, HdrCompressesHighlightsInTheWorkingSpace) {
  Image in = MakeImage(32, 8, 4, SampleType::kF32, 11, 16.0f);
  WriteImageAtomic(Path("hdr.exr"), in);
  const RunResult full = Run({"hdr", Path("hdr.exr"), Path("full.tif")});
  ASSERT_EQ(full.status, 0) << full.err;
  const RunResult none = Run({"hdr", Path("hdr.exr"), Path("none.tif"), "--amount", "0"});
  ASSERT_EQ(none.status, 0) << none.err;
  const RunResult half = Run({"hdr", Path("hdr.exr"), Path("half.tif"), "--amount", "50"});
  ASSERT_EQ(half.status, 0) << half.err;
  const Image f = ReadImage(Path("full.tif")), n = ReadImage(Path("none.tif")), h = ReadImage(Path("half.tif"));
  EXPECT_EQ(Description(f.icc), "sRGB IEC61966-2.1");
  EXPECT_EQ(n.data, in.data);
  for (std::size_t p = 0; p < std::size_t(in.width) * in.height; ++p) {
    float in_max = 0;
    for (int c = 0; c < 3; ++c) in_max = std::max(in_max, Sample(in, p * 4 + c));
    for (int c = 0; c < 3; ++c) {
      const float s = Sample(in, p * 4 + c), d = Sample(f, p * 4 + c), m = Sample(h, p * 4 + c);
      ASSERT_LT(d, 1.0f) << p;
      if (in_max < 0.85f) {
        ASSERT_NEAR(d, s, 1e-4f) << p;   // below the knee (0.8 linear)
      }
      ASSERT_NEAR(m, s + (d - s) * 0.5f, 1e-4f * std::max(1.0f, s)) << p;
    }
    ASSERT_EQ(Sample(f, p * 4 + 3), Sample(in, p * 4 + 3));
  }
  // Another working space is the space the output is in.
  const RunResult p3 = Run({"hdr", Path("hdr.exr"), Path("p3.tif"), "--working-space", "Display P3"});
  ASSERT_EQ(p3.status, 0) << p3.err;
  EXPECT_EQ(Description(ReadImage(Path("p3.tif")).icc), "Display P3");
  // Without a working space, the working gamma picks the default profile.
  const RunResult g24 = Run({"hdr", Path("hdr.exr"), Path("g24.tif"), "--working-gamma", "2.4"});
  ASSERT_EQ(g24.status, 0) << g24.err;
  EXPECT_EQ(Description(ReadImage(Path("g24.tif")).icc), "Rec. ITU-R BT.709 (gamma 2.4)");
  EXPECT_NE(ReadImage(Path("g24.tif")).data, f.data);
  // 8- and 16-bit images go through too and keep their alpha.
  for (SampleType type : {SampleType::kU8, SampleType::kU16}) {
    Image small = MakeImage(8, 4, 4, type, 12);
    WriteImageAtomic(Path("small.png"), small);
    const RunResult r = Run({"hdr", Path("small.png"), Path("small.out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image out = ReadImage(Path("small.out.png"));
    EXPECT_EQ(out.type, type);
    for (std::size_t p = 0; p < std::size_t(small.width) * small.height; ++p)
      EXPECT_NEAR(Sample(out, p * 4 + 3), Sample(small, p * 4 + 3), type == SampleType::kU16 ? 1.5f / 65535 : 0.0f);
  }
}

// An output that is the input file itself, by any name, would replace the source plate: refused with a
// usage error before anything is written, and the input stays byte for byte. --in-place allows it,
// and then the file holds the converted image.
TEST_F(CliTest, AnOutputThatIsItsInputNeedsInPlace) {
  const Image plate = MakeImage(12, 5, 3, SampleType::kU8, 21);
  struct Case {
    const char* name;
    std::string output;            // OUT for IN = plate.tif
    std::function<void()> make;    // makes OUT another name of the input, where it is one
  };
  const std::vector<Case> cases = {
      {"the same name", Path("plate.tif").string(), [] {}},
      {"the same file by another path", (dir_ / "." / "sub" / ".." / "plate.tif").string(),
       [&] { fs::create_directories(Path("sub")); }},
      {"a hard link", Path("hard.tif").string(), [&] { fs::create_hard_link(Path("plate.tif"), Path("hard.tif")); }},
      {"a symbolic link", Path("soft.tif").string(), [&] { fs::create_symlink(Path("plate.tif"), Path("soft.tif")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* extra : {"hard.tif", "soft.tif"}) fs::remove(Path(extra));
    WriteImageAtomic(Path("plate.tif"), plate);
    c.make();
    const std::vector<uint8_t> source = ReadBytes(Path("plate.tif"));
    const std::vector<std::string> args = {"convert", Path("plate.tif"), c.output, "--from", "sRGB IEC61966-2.1", "--to", "Display P3"};
    const auto before = Listing(dir_);
    const RunResult refused = Run(args);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("is the input file '" + Path("plate.tif").string() + "' itself; give --in-place to replace it"));
    EXPECT_EQ(ReadBytes(Path("plate.tif")), source);
    EXPECT_EQ(Listing(dir_), before);

    std::vector<std::string> in_place = args;
    in_place.push_back("--in-place");
    const RunResult done = Run(in_place);
    ASSERT_EQ(done.status, 0) << done.err;
    const Image out = ReadImage(c.output);
    EXPECT_EQ(Description(out.icc), "Display P3");
    EXPECT_NE(out.data, plate.data);
  }
  // In a sequence the frame is named; frames whose output exists are not read with --skip-existing.
  for (const char* frame : {"seq.0001.png", "seq.0002.png"}) WriteImageAtomic(Path(frame), plate);
  const RunResult sequence = Run({"hdr", Path("seq.%04d.png"), Path("seq.#.png"), "--frames", "1-2"});
  EXPECT_EQ(sequence.status, 2);
  EXPECT_THAT(sequence.err, HasSubstr("frame 1: the output '"));
  EXPECT_EQ(ReadImage(Path("seq.0001.png")).data, plate.data);
}

// An output path that is a symbolic link is written through it: the link stays and leads to the new
// image, wherever its target lies (a relative link, a chain of links, a link to a file yet to be made).
TEST_F(CliTest, AnOutputThatIsALinkIsWrittenThroughIt) {
  WriteImageAtomic(Path("in.png"), MakeImage(10, 4, 3, SampleType::kU8, 22));
  fs::create_directories(Path("store"));
  WriteBytes(Path("store/old.png"), {'o', 'l', 'd'});
  struct Case {
    const char* name;
    std::string link;
    std::vector<std::pair<std::string, std::string>> links;   // link -> what it holds
    std::string target;                                       // the file that gets the image
  };
  const std::vector<Case> cases = {
      {"an absolute link to a file", "abs.png", {{"abs.png", Path("store/old.png").string()}}, "store/old.png"},
      {"a relative link", "rel.png", {{"rel.png", "store/old.png"}}, "store/old.png"},
      {"a chain of links", "chain.png", {{"chain.png", "middle.png"}, {"middle.png", "store/old.png"}}, "store/old.png"},
      {"a link to no file yet", "new.png", {{"new.png", "store/fresh.png"}}, "store/fresh.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [link, to] : c.links) {
      fs::remove(Path(link));
      fs::create_symlink(to, Path(link));
    }
    const RunResult r = Run({"convert", Path("in.png"), Path(c.link), "--from", "sRGB IEC61966-2.1", "--to", "Display P3"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [link, to] : c.links) {
      EXPECT_TRUE(fs::is_symlink(Path(link))) << link;
      EXPECT_EQ(fs::read_symlink(Path(link)), fs::path(to)) << link;
    }
    EXPECT_EQ(Description(ReadImage(Path(c.target)).icc), "Display P3");
    for (const std::string& name : Listing(Path("store"))) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    WriteBytes(Path("store/old.png"), {'o', 'l', 'd'});
  }
  // A loop of links is no file to write: one sentence, and nothing written.
  fs::create_symlink("loop-b.png", Path("loop-a.png"));
  fs::create_symlink("loop-a.png", Path("loop-b.png"));
  const RunResult loop = Run({"convert", Path("in.png"), Path("loop-a.png"), "--from", "sRGB IEC61966-2.1", "--to", "Display P3"});
  EXPECT_EQ(loop.status, 1);
  EXPECT_THAT(loop.err, HasSubstr("loop-a.png'"));
  EXPECT_TRUE(fs::is_symlink(Path("loop-a.png")));
}

// The permission bits of what tintwell writes: a new file gets 0666 less the umask, as every new file
// (frames must be readable by other users and farm nodes, or private where the umask says so); a file
// that is replaced keeps its own, whatever the umask. The project saved with the frames likewise.
TEST_F(CliTest, NewFilesFollowTheUmaskAndReplacedOnesKeepTheirMode) {
  WriteImageAtomic(Path("in.png"), MakeImage(6, 3, 3, SampleType::kU8, 23));
  struct Case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;   // the replaced file's mode; none: a new file
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {"new, umask 022", 022, std::nullopt, 0644},
      {"new, umask 002", 002, std::nullopt, 0664},
      {"new, umask 077", 077, std::nullopt, 0600},
      {"new, umask 0", 0, std::nullopt, 0666},
      {"replaced 0640, umask 022", 022, 0640, 0640},
      {"replaced 0600, umask 002", 002, 0600, 0600},
      {"replaced 0664, umask 077", 077, 0664, 0664},
      {"replaced 0444, umask 022", 022, 0444, 0444},
      {"replaced 0755, umask 022", 022, 0755, 0755},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Path("out" + std::to_string(n) + ".png"), project = Path("p" + std::to_string(n) + ".tintwell");
    ++n;
    if (c.existing) {
      for (const std::string& file : {out, project}) {
        WriteBytes(file, {'o', 'l', 'd'});
        ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
      }
    }
    const mode_t previous = ::umask(c.umask);
    const RunResult r = Run({"hdr", Path("in.png"), out, "--save-project", project});
    ::umask(previous);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& file : {out, project}) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
      EXPECT_EQ(st.st_mode & 07777, c.expected) << file << std::oct << ": 0" << (st.st_mode & 07777);
    }
    EXPECT_EQ(ReadImage(out).width, 6);
  }
}

// Every value of a 16-bit file, in each channel: the pixel i holds i, and the channels the values a
// third and two thirds of the way on.
Image EverySixteenBitValue() {
  Image in;
  in.width = 256;
  in.height = 256;
  in.channels = 4;
  in.type = SampleType::kU16;
  in.Allocate();
  auto* v = reinterpret_cast<uint16_t*>(in.data.data());
  for (uint32_t p = 0; p < 65536u; ++p)
    for (uint32_t c = 0; c < 4; ++c) v[p * 4 + c] = uint16_t((p + c * 21845u + (c == 3 ? 7u : 0u)) & 0xFFFF);
  return in;
}

// 16-bit files keep every value the effect does not change: alpha always, every sample through a
// conversion to the same profile or no highlight compression, whether the output is written at the
// input's depth or by --bits 16. With --depth 16 the frame renders in the host's 16-bit world
// (0..32768), which holds only every second file value: there half the values move by one code, as a
// host project in 16 bits would render them.
TEST_F(CliTest, SixteenBitFilesKeepEveryValueTheEffectLeaves) {
  const Image in = EverySixteenBitValue();
  WriteImageAtomic(Path("all.tif"), in);
  WriteImageAtomic(Path("all.png"), in);
  struct Case {
    const char* name;
    std::vector<std::string> args;   // IN and OUT first
    bool rgb_kept;                   // every R, G and B value kept too
    std::size_t alpha_changed;       // alpha values not kept
  };
  const std::vector<Case> cases = {
      {"TIFF, same profile", {"convert", "all.tif", "same.tif", "--from", "sRGB IEC61966-2.1", "--to", "sRGB IEC61966-2.1"}, true, 0},
      {"PNG, working space to itself", {"convert", "all.png", "same.png", "--from", "working", "--to", "working"}, true, 0},
      {"TIFF, same profile, --bits 16", {"convert", "all.tif", "bits.tif", "--from", "Display P3", "--to", "Display P3", "--bits", "16"}, true, 0},
      {"TIFF, no highlight compression", {"hdr", "all.tif", "hdr0.tif", "--amount", "0"}, true, 0},
      {"TIFF, another profile", {"convert", "all.tif", "p3.tif", "--from", "sRGB IEC61966-2.1", "--to", "Display P3"}, false, 0},
      {"PNG, full highlight compression", {"hdr", "all.png", "hdr.png"}, false, 0},
      {"TIFF, the host's 16-bit world", {"convert", "all.tif", "d16.tif", "--from", "working", "--to", "working", "--depth", "16"}, false, 32767},
  };
  const auto* v = reinterpret_cast<const uint16_t*>(in.data.data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args[1] = Path(args[1]).string();
    args[2] = Path(args[2]).string();
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Image out = ReadImage(args[2]);
    ASSERT_EQ(out.type, SampleType::kU16);
    ASSERT_EQ(out.channels, 4);
    const auto* o = reinterpret_cast<const uint16_t*>(out.data.data());
    std::size_t rgb_changed = 0, alpha_changed = 0;
    for (std::size_t i = 0; i < 65536u * 4; ++i) (i % 4 == 3 ? alpha_changed : rgb_changed) += o[i] != v[i];
    EXPECT_EQ(alpha_changed, c.alpha_changed);
    if (c.rgb_kept) EXPECT_EQ(rgb_changed, 0u);
    else EXPECT_GT(rgb_changed, 0u);
    std::printf("%s: %zu of %u RGB samples and %zu of 65536 alpha values changed\n", c.name, rgb_changed, 65536u * 3,
                alpha_changed);
  }
}

}  // namespace
}  // namespace clitest
