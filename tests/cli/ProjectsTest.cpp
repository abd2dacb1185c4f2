// Projects saved by convert and hdr, opened again by render and info, on a machine with the same
// profiles and on one without them.
#include <gtest/gtest.h>

#include "tests/cli/CliTestSupport.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;

class ProjectTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    fs::create_directories(Path("elsewhere"));
    WriteImageAtomic(Path("in.tif"), MakeImage(24, 10, 4, SampleType::kU16, 21));
  }
  std::string Elsewhere() const { return Path("elsewhere").string(); }
};

// A project saved with the profile folder converts identically from its embedded bytes where the
// profile is not installed, and its Info then names the embedded profile.
TEST_F(ProjectTest, RendersFromEmbeddedBytesWithoutTheProfileFolder) {
  const RunResult saved = Run({"convert", Path("in.tif"), Path("direct.tif"), "--from", kTestProfile, "--to",
                               "Display P3", "--profile-dir", profiles_.string(), "--save-project", Path("shot.tintwell")});
  ASSERT_EQ(saved.status, 0) << saved.err;
  ASSERT_TRUE(fs::exists(Path("shot.tintwell")));

  const RunResult away = Run({"render", Path("shot.tintwell"), Path("in.tif"), Path("away.tif"), "--profile-dir", Elsewhere()});
  ASSERT_EQ(away.status, 0) << away.err;
  EXPECT_THAT(away.out, HasSubstr(std::string("Embedded Input Profile: ") + kTestProfile + "\nOutput Profile: Display P3\n"));
  const RunResult home = Run({"render", Path("shot.tintwell"), Path("in.tif"), Path("home.tif"), "--profile-dir", profiles_.string()});
  ASSERT_EQ(home.status, 0) << home.err;
  EXPECT_THAT(home.out, HasSubstr(std::string("Input Profile: ") + kTestProfile + "\nOutput Profile: Display P3\n"));

  const Image direct = ReadImage(Path("direct.tif"));
  EXPECT_EQ(ReadImage(Path("away.tif")).data, direct.data);
  EXPECT_EQ(ReadImage(Path("home.tif")).data, direct.data);
  EXPECT_EQ(Description(ReadImage(Path("away.tif")).icc), "Display P3");

  const RunResult info_away = Run({"info", Path("shot.tintwell"), "--profile-dir", Elsewhere()});
  ASSERT_EQ(info_away.status, 0) << info_away.err;
  EXPECT_EQ(info_away.out, std::string("Embedded Input Profile: ") + kTestProfile + "\nOutput Profile: Display P3\n");
  const RunResult info_home = Run({"info", Path("shot.tintwell"), "--profile-dir", profiles_.string()});
  ASSERT_EQ(info_home.status, 0) << info_home.err;
  EXPECT_EQ(info_home.out, std::string("Input Profile: ") + kTestProfile + "\nOutput Profile: Display P3\n");
}

// The other settings travel with the project too: an ICC file on the output side, linearization and
// intent, the working space.
TEST_F(ProjectTest, KeepsEveryConverterSetting) {
  const RunResult saved =
      Run({"convert", Path("in.tif"), Path("direct.exr"), "--from", "working", "--to", (profiles_ / "test-rgb.icc").string(),
           "--linearize-output", "--intent", "absolute", "--working-space", "Display P3", "--profile-dir", Elsewhere(),
           "--save-project", Path("settings.tintwell")});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const RunResult again = Run({"render", Path("settings.tintwell"), Path("in.tif"), Path("again.exr"), "--profile-dir", Elsewhere()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr(std::string("Input Profile: Project Working Space\nEmbedded Output Profile: ") + kTestProfile));
  EXPECT_EQ(ReadImage(Path("again.exr")).data, ReadImage(Path("direct.exr")).data);
  // A different result from the defaults shows that the settings were applied at all.
  const RunResult plain = Run({"convert", Path("in.tif"), Path("plain.exr"), "--from", "working", "--to",
                               (profiles_ / "test-rgb.icc").string(), "--profile-dir", Elsewhere()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(ReadImage(Path("plain.exr")).data, ReadImage(Path("direct.exr")).data);
}

TEST_F(ProjectTest, HdrProjectsKeepTheirAmount) {
  Image hdr = MakeImage(16, 8, 3, SampleType::kF32, 2, 8.0f);
  WriteImageAtomic(Path("hdr.exr"), hdr);
  const RunResult saved = Run({"hdr", Path("hdr.exr"), Path("direct.exr"), "--amount", "40", "--save-project", Path("hdr.tintwell")});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const RunResult again = Run({"render", Path("hdr.tintwell"), Path("hdr.exr"), Path("again.exr")});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("HDR Highlight Compression: Amount 40%"));
  EXPECT_EQ(ReadImage(Path("again.exr")).data, ReadImage(Path("direct.exr")).data);
  const RunResult info = Run({"info", Path("hdr.tintwell")});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, "HDR Highlight Compression: Amount 40%\n");
}

// Project files cut short or with their embedded profile bytes spoiled give one clear line and no
// output, never a crash.
TEST_F(ProjectTest, DamagedProjectsAreRefused) {
  const RunResult saved = Run({"convert", Path("in.tif"), Path("direct.tif"), "--from", kTestProfile, "--to",
                               "working", "--profile-dir", profiles_.string(), "--save-project", Path("good.tintwell")});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const std::string text = ReadText(Path("good.tintwell"));
  // The same project with the ICC header of its embedded profile zeroed (base64 "A" is 0): the record
  // starts 544 bytes (725 characters) into the sequence data.
  std::string spoiled = text;
  const std::size_t key = spoiled.find("\"sequence_data\"");
  ASSERT_NE(key, std::string::npos);
  const std::size_t value = spoiled.find('"', spoiled.find(':', key)) + 1;
  ASSERT_GT(spoiled.find('"', value), value + 900);
  spoiled.replace(value + 736, 64, std::string(64, 'A'));
  std::vector<std::pair<std::string, std::string>> damaged = {
      {"spoiled.tintwell", spoiled},
      {"cut.tintwell", text.substr(0, text.size() / 2)},
      {"empty.tintwell", ""},
      {"binary.tintwell", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"array.tintwell", "[1, 2, 3]"},
  };
  for (const auto& [name, content] : damaged) {
    SCOPED_TRACE(name);
    WriteBytes(Path(name), std::vector<uint8_t>(content.begin(), content.end()));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"render", Path(name), Path("in.tif"), Path("out.tif")},
                                                 std::vector<std::string>{"info", Path(name)}}) {
      const RunResult r = Run(args);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err.rfind("tintwell: cannot open the project '", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_FALSE(fs::exists(Path("out.tif")));
    }
  }
}

// Projects saved by an earlier build, whose built-in list was shorter (every later popup value has
// moved since), render their inputs into the same pixels as then, with the same profiles named.
TEST_F(ProjectTest, ProjectsOfAnEarlierBuildRenderAsTheyDid) {
  const fs::path saved = fs::path(TINTWELL_SOURCE_DIR) / "tests/fixtures/saved-projects";
  struct Case {
    const char* project;
    const char* in;
    const char* rendered;   // what the earlier build wrote
    const char* info;
    std::vector<std::string> depth;   // the world the earlier build rendered the input in
  };
  const Case cases[] = {
      // 16-bit files rendered in the host's 16-bit worlds then; today they take float ones unless
      // --depth 16 says otherwise.
      {"dpx-to-installed.tintwell", "chart.tif", "dpx-to-installed.tif",
       "Input Profile: Generic Film Scan (DPX Log)\nOutput Profile: Fixture Wide RGB\n", {"--depth", "16"}},
      {"installed-to-working.tintwell", "chart.exr", "installed-to-working.exr",
       "Input Profile: Fixture Wide RGB\nOutput Profile: Project Working Space\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    const fs::path out = Path(std::string("again-") + c.rendered);
    std::vector<std::string> args = {"render", (saved / c.project).string(), (saved / c.in).string(), out.string(),
                                     "--profile-dir", (saved / "icc").string()};
    args.insert(args.end(), c.depth.begin(), c.depth.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.info));
    const Image then = ReadImage(saved / c.rendered), now = ReadImage(out);
    EXPECT_EQ(now.type, then.type);
    EXPECT_EQ(now.data, then.data);
    EXPECT_EQ(now.icc, then.icc);
  }
}

}  // namespace
}  // namespace clitest
