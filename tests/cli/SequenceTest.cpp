// Image sequences: frames rendered concurrently through the module give the same files as one at a
// time, and a cancel (Ctrl-C) leaves only complete files behind.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "tests/cli/CliTestSupport.h"
#include "tests/cli/FileCompression.h"
#include "tools/studio/session/Frames.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using tintwell::studio::FormatFrame;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;

class SequenceTest : public CliTest {
 protected:
  // Frames first..last of different content under in/shot.%04d.<ext>.
  void WriteFrames(int first, int last, const std::string& ext, SampleType type, int32_t w = 48, int32_t h = 32) {
    fs::create_directories(Path("in"));
    for (int f = first; f <= last; ++f)
      WriteImageAtomic(Path("in") / FormatFrame("shot.%04d." + ext, f), MakeImage(w, h, 4, type, unsigned(f), 4.0f));
  }
  std::vector<std::string> Frames(const std::string& folder) const { return Listing(Path(folder)); }
};

// --from embedded on a sequence converts each frame from the profile its own file carries: frames
// tagged with another profile than the first frame's give what each frame gives alone, and -v says
// which frames carry which profile.
TEST_F(SequenceTest, EmbeddedProfilesAreEachFramesOwn) {
  fs::create_directories(Path("in"));
  cmsHPROFILE a = MakeTestProfile("Tagged A", 2.2), b = MakeTestProfile("Tagged B", 1.4);
  const std::vector<uint8_t> icc_a = ProfileBytes(a), icc_b = ProfileBytes(b);
  cmsCloseProfile(a);
  cmsCloseProfile(b);
  for (int f = 1; f <= 5; ++f) {
    Image frame = MakeImage(24, 8, 3, SampleType::kU16, unsigned(f));
    frame.icc = f == 3 || f == 4 ? icc_b : icc_a;
    WriteImageAtomic(Path("in") / FormatFrame("tag.%04d.tif", f), frame);
  }
  const RunResult r = Run({"convert", Path("in/tag.%04d.tif"), Path("tag.%04d.tif"), "--frames", "1-5", "--from", "embedded",
                           "--to", "sRGB IEC61966-2.1", "--jobs", "3", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("the inputs carry 2 profiles, each converted from its own: frames 1-2,5 'Tagged A'; frames 3-4 'Tagged B'"));
  for (int f = 1; f <= 5; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    const std::string alone = Path(FormatFrame("alone.%04d.tif", f)).string();
    const RunResult one = Run({"convert", (Path("in") / FormatFrame("tag.%04d.tif", f)).string(), alone, "--from", "embedded",
                               "--to", "sRGB IEC61966-2.1"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(ReadImage(Path(FormatFrame("tag.%04d.tif", f))).data, ReadImage(alone).data);
  }
}

// Eight frames with four jobs are the same files as with one job, and the same as each frame alone.
TEST_F(SequenceTest, FourJobsGiveTheSameFramesAsOne) {
  WriteFrames(1, 8, "tif", SampleType::kU16);
  for (const char* out : {"one", "four"}) fs::create_directories(Path(out));
  const std::string in = (Path("in") / "shot.%04d.tif").string();
  const std::vector<std::string> common = {"--from", "sRGB IEC61966-2.1", "--to", kTestProfile, "--profile-dir",
                                           profiles_.string(), "--frames", "1-8"};
  std::vector<std::string> one = {"convert", in, (Path("one") / "out.%04d.tif").string(), "--jobs", "1"};
  std::vector<std::string> four = {"convert", in, (Path("four") / "out.%04d.tif").string(), "--jobs", "4"};
  one.insert(one.end(), common.begin(), common.end());
  four.insert(four.end(), common.begin(), common.end());
  const RunResult r1 = Run(one);
  ASSERT_EQ(r1.status, 0) << r1.err;
  const RunResult r4 = Run(four);
  ASSERT_EQ(r4.status, 0) << r4.err;
  EXPECT_THAT(r4.out, HasSubstr("Wrote 8 frames: "));
  EXPECT_THAT(r4.out, HasSubstr("(frames 1-8)"));
  ASSERT_EQ(Frames("four").size(), 8u);
  EXPECT_EQ(Frames("one"), Frames("four"));
  for (int f = 1; f <= 8; ++f) {
    SCOPED_TRACE(f);
    const std::string name = FormatFrame("out.%04d.tif", f);
    EXPECT_EQ(ReadImage(Path("one") / name).data, ReadImage(Path("four") / name).data);
  }
  // Frames differ from each other, so a frame written under another's name would show.
  EXPECT_NE(ReadImage(Path("four") / "out.0001.tif").data, ReadImage(Path("four") / "out.0002.tif").data);
  std::vector<std::string> single = {"convert", (Path("in") / "shot.0005.tif").string(), Path("single.tif"),
                                     "--from", "sRGB IEC61966-2.1", "--to", kTestProfile, "--profile-dir", profiles_.string()};
  const RunResult rs = Run(single);
  ASSERT_EQ(rs.status, 0) << rs.err;
  EXPECT_EQ(ReadImage(Path("single.tif")).data, ReadImage(Path("four") / "out.0005.tif").data);
}

// hdr and render take patterns too: the project's effect renders every frame.
TEST_F(SequenceTest, HdrAndRenderTakeFramePatterns) {
  WriteFrames(10, 17, "exr", SampleType::kF32);
  fs::create_directories(Path("hdr"));
  fs::create_directories(Path("render"));
  const std::string in = (Path("in") / "shot.%04d.exr").string();
  const RunResult hdr = Run({"hdr", in, (Path("hdr") / "%d.exr").string(), "--frames", "10-17", "--jobs", "4",
                             "--amount", "70", "--save-project", Path("hdr.tintwell")});
  ASSERT_EQ(hdr.status, 0) << hdr.err;
  const RunResult render = Run({"render", Path("hdr.tintwell"), in, (Path("render") / "%d.exr").string(), "--frames",
                                "10-17", "--jobs", "3"});
  ASSERT_EQ(render.status, 0) << render.err;
  ASSERT_EQ(Frames("render").size(), 8u);
  for (int f = 10; f <= 17; ++f)
    EXPECT_EQ(ReadImage(Path("render") / (std::to_string(f) + ".exr")).data,
              ReadImage(Path("hdr") / (std::to_string(f) + ".exr")).data)
        << f;
  // A missing frame stops the job with its name, before any frame is written.
  fs::remove(Path("in") / "shot.0013.exr");
  const RunResult missing = Run({"hdr", in, (Path("hdr") / "again.%d.exr").string(), "--frames", "10-17", "--jobs", "2"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("frame 13: cannot read '"));
  EXPECT_THAT(missing.err, HasSubstr("shot.0013.exr': no such file"));
  for (int f = 10; f <= 17; ++f) EXPECT_FALSE(fs::exists(Path("hdr") / ("again." + std::to_string(f) + ".exr"))) << f;
}

// Any --jobs value writes byte for byte the files of --jobs 1, in every format and through both
// effects: frames, the OpenEXR line buffers and the strips of each frame's render are shared among the
// threads. 97 rows split into several strips and OpenEXR chunks with a last short one.
TEST_F(SequenceTest, EveryJobCountWritesTheBytesOfOneJob) {
  struct Case {
    const char* ext;
    SampleType type;
    int channels;
    bool hdr;
  };
  const Case cases[] = {
      {"exr", SampleType::kF32, 4, false},
      {"exr", SampleType::kF16, 3, true},
      {"tif", SampleType::kU16, 4, false},
      {"png", SampleType::kU8, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + (c.hdr ? " hdr" : " convert"));
    const fs::path folder = Path(std::string(c.ext) + (c.hdr ? "-hdr" : "-convert"));
    fs::create_directories(folder / "in");
    for (int f = 1; f <= 6; ++f)
      WriteImageAtomic(folder / "in" / FormatFrame("shot.%04d." + std::string(c.ext), f),
                       MakeImage(150, 97, c.channels, c.type, unsigned(f), 4.0f));
    const auto run = [&](const std::string& out, const std::string& in, const std::string& jobs,
                         const std::vector<std::string>& frames) {
      std::vector<std::string> args;
      // Profiles from files: the built-in ones are made at each start, with that moment in their header.
      if (c.hdr) args = {"hdr", in, out, "--amount", "80", "--working-space", kTestProfile};
      else args = {"convert", in, out, "--from", "sRGB IEC61966-2.1", "--to", kTestProfile};
      args.insert(args.end(), {"--profile-dir", profiles_.string()});
      args.insert(args.end(), {"--jobs", jobs});
      args.insert(args.end(), frames.begin(), frames.end());
      const RunResult r = Run(args);
      EXPECT_EQ(r.status, 0) << r.err;
    };
    const std::string in = (folder / "in" / ("shot.%04d." + std::string(c.ext))).string();
    for (const char* jobs : {"1", "3", "8"}) {
      fs::create_directories(folder / jobs);
      run((folder / jobs / ("out.%04d." + std::string(c.ext))).string(), in, jobs, {"--frames", "1-6"});
    }
    // One image alone, its rows shared by four threads.
    const std::string single = (folder / ("single." + std::string(c.ext))).string();
    run(single, (folder / "in" / FormatFrame("shot.%04d." + std::string(c.ext), 4)).string(), "4", {});
    for (int f = 1; f <= 6; ++f) {
      SCOPED_TRACE(f);
      const std::string name = FormatFrame("out.%04d." + std::string(c.ext), f);
      const std::vector<uint8_t> one = ReadBytes(folder / "1" / name);
      ASSERT_FALSE(one.empty());
      EXPECT_EQ(ReadBytes(folder / "3" / name), one);
      EXPECT_EQ(ReadBytes(folder / "8" / name), one);
      if (f == 4) {
        EXPECT_EQ(ReadBytes(single), one);
      }
    }
    EXPECT_NE(ReadBytes(folder / "8" / ("out.0001." + std::string(c.ext))),
              ReadBytes(folder / "8" / ("out.0002." + std::string(c.ext))));
  }
}

// A damaged frame among many fails the job with its name while other threads render: no temporary file
// is left, the damaged frame has no output, and every frame that was written is complete.
TEST_F(SequenceTest, ADamagedFrameFailsWithItsName) {
  WriteFrames(1, 12, "exr", SampleType::kF32, 160, 90);
  std::vector<uint8_t> bytes = ReadBytes(Path("in") / "shot.0007.exr");
  bytes.resize(bytes.size() / 2);
  WriteBytes(Path("in") / "shot.0007.exr", bytes);
  fs::create_directories(Path("out"));
  const RunResult r = Run({"convert", (Path("in") / "shot.%04d.exr").string(), (Path("out") / "f.%04d.exr").string(),
                           "--from", "working", "--to", "Display P3", "--frames", "1-12", "--jobs", "6"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot read '" + (Path("in") / "shot.0007.exr").string() + "'"));
  EXPECT_FALSE(fs::exists(Path("out") / "f.0007.exr"));
  for (const auto& name : Frames("out")) {
    SCOPED_TRACE(name);
    EXPECT_NE(name[0], '.') << "temporary file left behind";
    EXPECT_EQ(ReadImage(Path("out") / name).height, 90);
  }
}

// --keep-going: with damaged and missing frames among many on six threads, every other frame is
// written (the same bytes as one job writes them), each failure is one line naming its frame, the
// last line counts them, and the exit status is 1; nothing temporary is left.
TEST_F(SequenceTest, KeepGoingWritesEveryFrameItCanOnEveryThread) {
  WriteFrames(1, 12, "exr", SampleType::kF32, 160, 90);
  for (int f : {3, 7}) {
    std::vector<uint8_t> bytes = ReadBytes(Path("in") / FormatFrame("shot.%04d.exr", f));
    bytes.resize(bytes.size() / 2);
    WriteBytes(Path("in") / FormatFrame("shot.%04d.exr", f), bytes);
  }
  fs::remove(Path("in") / "shot.0010.exr");
  for (const char* out : {"out", "one"}) fs::create_directories(Path(out));
  const auto convert = [&](const char* out, const char* frames, const char* jobs) {
    return Run({"convert", (Path("in") / "shot.%04d.exr").string(), (Path(out) / "f.%04d.exr").string(), "--from", "working",
                "--to", "Display P3", "--frames", frames, "--jobs", jobs, "--keep-going"});
  };
  const RunResult r = convert("out", "1-12", "6");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
  for (int f : {3, 7, 10})
    EXPECT_THAT(r.err, HasSubstr("tintwell: frame " + std::to_string(f) + " ('" +
                                 (Path("in") / FormatFrame("shot.%04d.exr", f)).string() + "'): "));
  EXPECT_THAT(r.err, HasSubstr("tintwell: 3 of 12 frames failed (3,7,10); 9 written\n"));
  const RunResult one = convert("one", "1-2,4-6,8-9,11-12", "1");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(Frames("out"), Frames("one"));
  for (const auto& name : Frames("one")) EXPECT_EQ(ReadBytes(Path("out") / name), ReadBytes(Path("one") / name)) << name;
}

// `tintwell chart` writes test sequences: frame f is the chart turned by 8f pixels, so frames differ.
TEST_F(SequenceTest, ChartWritesFramesThatDiffer) {
  fs::create_directories(Path("charts"));
  const RunResult r = RunRaw({"chart", Path("charts/c.%04d.exr"), "--size", "64x36", "--frames", "3-5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Wrote 3 charts of 64x36"));
  EXPECT_EQ(Frames("charts"), (std::vector<std::string>{"c.0003.exr", "c.0004.exr", "c.0005.exr"}));
  const Image three = ReadImage(Path("charts/c.0003.exr")), four = ReadImage(Path("charts/c.0004.exr"));
  ASSERT_EQ(three.width, 64);
  ASSERT_EQ(three.height, 36);
  // Frame 4 is frame 3 turned by 8 more pixels.
  for (int32_t y = 0; y < 36; y += 7)
    for (int32_t x = 0; x < 64; x += 5) {
      const float* a = three.Row<float>(y) + std::size_t((x + 8) % 64) * 3;
      const float* b = four.Row<float>(y) + std::size_t(x) * 3;
      ASSERT_EQ(std::vector<float>(a, a + 3), std::vector<float>(b, b + 3)) << x << "," << y;
    }
  EXPECT_NE(three.data, four.data);
  // PNG holds the chart in 16 bits.
  const RunResult png = RunRaw({"chart", Path("charts/one.png"), "--size", "32x18"});
  ASSERT_EQ(png.status, 0) << png.err;
  EXPECT_EQ(ReadImage(Path("charts/one.png")).type, SampleType::kU16);

  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } errors[] = {
      {{"chart", Path("x.exr"), "--size", "0x10"}, 2, "--size must be WIDTHxHEIGHT"},
      {{"chart", Path("x.exr"), "--size", "64"}, 2, "--size must be WIDTHxHEIGHT"},
      {{"chart", Path("x.exr"), "--size", "axb"}, 2, "--size must be WIDTHxHEIGHT"},
      {{"chart", Path("x.%04d.exr")}, 2, "OUT is a frame pattern, so --frames must say which frames"},
      {{"chart", Path("x.exr"), "--frames", "1-2"}, 2, "--frames needs OUT as a frame pattern"},
      {{"chart", Path("x.%04d.exr"), "--frames", "5-1"}, 2, "the range 5-1 goes down"},
      {{"chart", Path("x.xyz")}, 1, "unsupported format"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.message);
    const RunResult bad = RunRaw(e.args);
    EXPECT_EQ(bad.status, e.status);
    EXPECT_THAT(bad.err, HasSubstr(e.message));
  }
  EXPECT_FALSE(fs::exists(Path("x.exr")));
}

// A cancel while frames render (the host's progress callback answers it) ends with status 130,
// writes no partial file and leaves no temporary file; every frame written is complete.
TEST_F(SequenceTest, CancelLeavesOnlyCompleteFrames) {
  WriteFrames(1, 8, "png", SampleType::kU16, 64, 64);
  fs::create_directories(Path("out"));
  const RunResult r = Run({"convert", (Path("in") / "shot.%04d.png").string(), (Path("out") / "f.%04d.png").string(),
                           "--from", "working", "--to", "Display P3", "--frames", "1-8", "--jobs", "2",
                           "--interrupt-at-row", "150"});
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_THAT(r.err, HasSubstr("tintwell: cancelled; "));
  EXPECT_THAT(r.err, HasSubstr("of 8 frames written, no partial file left"));
  const std::vector<std::string> written = Frames("out");
  EXPECT_LT(written.size(), 8u);
  for (const auto& name : written) {
    SCOPED_TRACE(name);
    EXPECT_NE(name[0], '.') << "temporary file left behind";
    EXPECT_EQ(ReadImage(Path("out") / name).width, 64);
  }
}

// A real SIGINT, as Ctrl-C sends it, on a job long enough to still be running.
TEST_F(SequenceTest, CtrlCCancelsARunningJob) {
  WriteFrames(1, 48, "exr", SampleType::kF32, 512, 256);
  fs::create_directories(Path("out"));
  const pid_t pid = Spawn({"hdr", (Path("in") / "shot.%04d.exr").string(), (Path("out") / "f.%04d.exr").string(),
                           "--frames", "1-48", "--jobs", "2", "--check-leaks"},
                          dir_);
  ASSERT_GT(pid, 0);
  // Wait until the first frame is written, then interrupt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (Frames("out").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(pid, SIGINT);
  const RunResult r = Wait(pid, dir_);
  if (r.status == 0) GTEST_SKIP() << "the job finished before the interrupt arrived";
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_THAT(r.err, HasSubstr("cancelled"));
  for (const auto& name : Frames("out")) {
    SCOPED_TRACE(name);
    EXPECT_NE(name[0], '.') << "temporary file left behind";
    EXPECT_EQ(ReadImage(Path("out") / name).width, 512);
  }
}

// TIFF strips compressed and decompressed on many threads give the very bytes of one thread: one large
// image at eight jobs, and three frames at twelve jobs, which share the library's threads.
TEST_F(CliTest, TiffStripsOnManyThreadsGiveTheSameFile) {
  // Many strips of 32 rows, the last one short.
  WriteImageAtomic(Path("in.tif"), MakeImage(517, 333, 4, SampleType::kU16, 6), Compressed("zip"));
  fs::create_directories(Path("in"));
  for (int f = 1; f <= 3; ++f)
    WriteImageAtomic(Path("in") / FormatFrame("shot.%04d.tif", f), MakeImage(300, 200, 3, SampleType::kU16, unsigned(f)), Compressed("zip"));
  const std::vector<std::string> common = {"--from", "working", "--to", kTestProfile, "--profile-dir", profiles_.string()};
  const auto convert = [&](const std::string& in, const std::string& out, const char* jobs, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"convert", in, out, "--jobs", jobs};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), more.begin(), more.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  convert(Path("in.tif").string(), Path("one.tif").string(), "1");
  convert(Path("in.tif").string(), Path("eight.tif").string(), "8");
  EXPECT_EQ(FileCompression(Path("eight.tif")), "zip");   // the input's, kept
  EXPECT_EQ(ReadBytes(Path("one.tif")), ReadBytes(Path("eight.tif")));
  const std::string frames = (Path("in") / "shot.%04d.tif").string();
  for (const char* out : {"seq1", "seq12"}) fs::create_directories(Path(out));
  convert(frames, (Path("seq1") / "out.%04d.tif").string(), "1", {"--compression", "zip:7"});
  convert(frames, (Path("seq12") / "out.%04d.tif").string(), "12", {"--compression", "zip:7"});
  for (int f = 1; f <= 3; ++f) {
    SCOPED_TRACE(f);
    const std::string name = FormatFrame("out.%04d.tif", f);
    EXPECT_EQ(ReadBytes(Path("seq1") / name), ReadBytes(Path("seq12") / name));
  }
}

}  // namespace
}  // namespace clitest
