// Image sequences: frames rendered concurrently through the module give the same files as one at a
// time, and a cancel (Ctrl-C) leaves only complete files behind.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "tests/cli/CliTestSupport.h"
#include "tools/tintwell/Sequence.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using tintwell::cli::FormatFrame;
using tintwell::cli::ReadImage;
using tintwell::cli::WriteImageAtomic;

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
  // A missing frame stops the job with its name.
  fs::remove(Path("in") / "shot.0013.exr");
  const RunResult missing = Run({"hdr", in, (Path("hdr") / "again.%d.exr").string(), "--frames", "10-17", "--jobs", "2"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("shot.0013.exr': no such file"));
  EXPECT_FALSE(fs::exists(Path("hdr") / "again.13.exr"));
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

}  // namespace
}  // namespace clitest
