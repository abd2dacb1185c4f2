// A profile is known by its content: an ICC file or an embedded profile that carries the profile ID of
// another profile of its description (an edited file whose ID was not updated) converts with its own
// bytes, never with the installed profile the stale ID names; one without a description converts by its
// bytes too, with nothing said.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/cli/CliTestSupport.h"

namespace clitest {
namespace {

using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;

constexpr const char* kMonitor = "Studio Monitor";

// kMonitor with gamma 2.2 and its ICC profile ID computed into the header.
std::vector<uint8_t> Original() {
  cmsHPROFILE p = CliTest::MakeTestProfile(kMonitor, 2.2);
  cmsMD5computeID(p);
  std::vector<uint8_t> bytes = CliTest::ProfileBytes(p);
  cmsCloseProfile(p);
  return bytes;
}

// The original with linear curves, saved again keeping the original's profile ID.
std::vector<uint8_t> EditedKeepingTheId(const std::vector<uint8_t>& original) {
  cmsHPROFILE p = cmsOpenProfileFromMem(original.data(), cmsUInt32Number(original.size()));
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsWriteTag(p, cmsSigRedTRCTag, linear);
  cmsWriteTag(p, cmsSigGreenTRCTag, linear);
  cmsWriteTag(p, cmsSigBlueTRCTag, linear);
  cmsFreeToneCurve(linear);
  std::vector<uint8_t> bytes = CliTest::ProfileBytes(p);
  cmsCloseProfile(p);
  std::memcpy(bytes.data() + 84, original.data() + 84, 16);
  return bytes;
}

TEST_F(CliTest, AnEditedProfileWithAStaleIdConvertsWithItsOwnBytes) {
  const std::vector<uint8_t> original = Original(), edited = EditedKeepingTheId(original);
  ASSERT_NE(original, edited);
  fs::create_directories(Path("installed"));
  fs::create_directories(Path("none"));
  WriteBytes(Path("installed") / "monitor.icc", original);
  WriteBytes(Path("edited.icc"), edited);
  WriteBytes(Path("original.icc"), original);
  const std::string installed = Path("installed").string(), none = Path("none").string();

  Image in = MakeImage(16, 4, 3, SampleType::kU8, 3);
  WriteImageAtomic(Path("plain.tif"), in);
  in.icc = edited;
  WriteImageAtomic(Path("tagged.tif"), in);

  auto convert = [&](const std::string& input, const std::string& output, const std::string& from,
                     const std::string& dir) {
    const RunResult r = Run({"convert", Path(input).string(), Path(output).string(), "--from", from, "--to",
                             "sRGB IEC61966-2.1", "--profile-dir", dir});
    EXPECT_EQ(r.status, 0) << output << ": " << r.err;
    return ReadImage(Path(output)).data;
  };
  // What each profile gives by its own bytes, where no profile of the description is installed.
  const auto by_edited = convert("plain.tif", "edited-alone.tif", Path("edited.icc").string(), none);
  const auto by_original = convert("plain.tif", "original-alone.tif", Path("original.icc").string(), none);
  ASSERT_NE(by_edited, by_original);

  struct Case {
    const char* what;
    const char* input;
    std::string from;
    const std::vector<uint8_t>* expected;
  };
  const Case cases[] = {
      {"--from the edited file, the original installed", "plain.tif", Path("edited.icc").string(), &by_edited},
      {"--from embedded edited profile, the original installed", "tagged.tif", "embedded", &by_edited},
      {"--from the original file, the original installed", "plain.tif", Path("original.icc").string(), &by_original},
      {"--from the installed original by name", "plain.tif", kMonitor, &by_original},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(convert(c.input, "out" + std::to_string(n++) + ".tif", c.from, installed), *c.expected);
  }
}

// A profile whose description is empty is no catalogue profile: it converts by its own bytes, as the
// same profile under a name no folder holds does, and nothing is said on stderr.
TEST_F(CliTest, AProfileWithAnEmptyDescriptionConvertsQuietly) {
  fs::create_directories(Path("none"));
  cmsHPROFILE unnamed = MakeTestProfile("", 1.8);
  WriteBytes(Path("unnamed.icc"), ProfileBytes(unnamed));
  cmsCloseProfile(unnamed);
  WriteTestProfile(Path("named.icc"), "Named Nowhere", 1.8);
  Image in = MakeImage(16, 4, 3, SampleType::kU8, 5);
  WriteImageAtomic(Path("plain.tif"), in);
  in.icc = ReadBytes(Path("unnamed.icc"));
  WriteImageAtomic(Path("tagged.tif"), in);

  struct Case {
    const char* what;
    const char* input;
    std::string from, to;
    std::string named_from, named_to;   // the same conversion by the named copy
  };
  const std::string unnamed_file = Path("unnamed.icc").string(), named_file = Path("named.icc").string();
  const Case cases[] = {
      {"--from the file", "plain.tif", unnamed_file, "Display P3", named_file, "Display P3"},
      {"--to the file", "plain.tif", "Display P3", unnamed_file, "Display P3", named_file},
      {"--from embedded", "tagged.tif", "embedded", "Display P3", named_file, "Display P3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& dir : {Path("none").string(), profiles_.string()}) {
      const RunResult r = Run({"convert", Path(c.input).string(), Path("out.tif").string(), "--from", c.from, "--to",
                               c.to, "--profile-dir", dir});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const RunResult named = Run({"convert", Path(c.input).string(), Path("named.tif").string(), "--from",
                                   c.named_from, "--to", c.named_to, "--profile-dir", dir});
      ASSERT_EQ(named.status, 0) << named.err;
      EXPECT_EQ(ReadImage(Path("out.tif")).data, ReadImage(Path("named.tif")).data);
    }
  }
}

}  // namespace
}  // namespace clitest
