// A profile is known by its content: an ICC file or an embedded profile that carries the profile ID of
// another profile of its description (an edited file whose ID was not updated) converts with its own
// bytes, never with the installed profile the stale ID names.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/cli/CliTestSupport.h"

namespace clitest {
namespace {

using tintwell::cli::ReadImage;
using tintwell::cli::WriteImageAtomic;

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

}  // namespace
}  // namespace clitest
