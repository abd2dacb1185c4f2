// Re-setup of saved records through the loaded module: a saved profile is taken back from the catalogue
// only when the catalogue's profile of that description is the same profile (its identity), a host that
// does not tell handle sizes has the stored sizes trusted, popups of any choice are synchronised by the
// one bounded mapping, and an exception of no known kind becomes an internal error without a message.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/converter/ConverterFixture.h"
#include "tests/converter/IccFixtures.h"

namespace tintwell_test {
namespace {

namespace fs = std::filesystem;

// Display P3's primaries with red and green swapped, the sRGB curve, described "Display P3".
std::vector<uint8_t> SwappedDisplayP3() {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE swapped{{0.265, 0.690, 1.0}, {0.680, 0.320, 1.0}, {0.150, 0.060, 1.0}};
  const double srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE h = cmsCreateRGBProfile(&d65, &swapped, curves);
  cmsFreeToneCurve(curve);
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetWide(mlu, "en", "US", L"Display P3");
  cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(h, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(h, bytes.data(), &size);
  cmsCloseProfile(h);
  return bytes;
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class ResetupTest : public ConverterTest {
 protected:
  // One pure-red 8-bit pixel through the instance.
  std::vector<uint8_t> RenderRed(corvane::EffectInstance& fx) {
    corvane::World in = host().NewWorld(1, 1, PixelFormat_ARGB8);
    corvane::World out = host().NewWorld(1, 1, PixelFormat_ARGB8);
    auto* p = static_cast<uint8_t*>(in->data);
    p[0] = 255, p[1] = 255, p[2] = 0, p[3] = 0;
    EXPECT_EQ(fx.Render(*in, *out), PF_Err_NONE);
    const auto* q = static_cast<const uint8_t*>(out->data);
    return {q[1], q[2], q[3]};
  }
};

// A profile under a stock description whose content differs stays embedded, renders by its own bytes
// (red comes out green) and is shown as embedded.
TEST_F(ResetupTest, AStockDescriptionWithOtherContentStaysEmbedded) {
  StartHost();
  corvane::EffectInstance& fx = NewConverter();
  ASSERT_EQ(fx.Resetup(MakeFlatRecord(-2, -1, SwappedDisplayP3(), {}, "Display P3")), PF_Err_NONE);
  EXPECT_EQ(Record(fx).inputChoice, -2);
  EXPECT_EQ(fx.LastOut().reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
  const std::vector<uint8_t> rgb = RenderRed(fx);
  EXPECT_GT(rgb[1], rgb[0]) << "the swapped profile's red is Display P3's green";
  PF_Err err = -1;
  EXPECT_NE(fx.DoDialog(&err).find("Embedded"), std::string::npos);
  EXPECT_EQ(err, PF_Err_NONE);
}

// A project saved with one profile and reopened where another profile of that description is
// installed keeps the saved one; where the same profile is installed, the catalogue entry is taken.
TEST_F(ResetupTest, AProjectReopenedWhereAnotherProfileOfThatNameIsInstalledKeepsItsOwn) {
  TempDir saving, other;
  saving.Write("monitor.icc", MakeRgbProfile("Studio Monitor", 0, 2.2));
  other.Write("monitor.icc", MakeRgbProfile("Studio Monitor", 0, 2.6));
  StartHost({saving.path()});
  corvane::EffectInstance& fx = NewConverter();
  const int32_t index = CatalogueIndex(true, "Studio Monitor");
  ASSERT_GE(index, 0);
  ASSERT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, index + 3), PF_Err_NONE);
  PF_Err err = -1;
  const std::vector<uint8_t> saved = fx.Flatten(&err, false);
  ASSERT_EQ(err, PF_Err_NONE);
  ASSERT_EQ(fx.Resetup(saved), PF_Err_NONE);
  EXPECT_EQ(Record(fx).inputChoice, index);
  StopHost();

  StartHost({other.path()});
  corvane::EffectInstance& reopened = NewConverter();
  ASSERT_EQ(reopened.Resetup(saved), PF_Err_NONE);
  EXPECT_EQ(Record(reopened).inputChoice, -2);
  EXPECT_NE(reopened.DoDialog(&err).find("Embedded"), std::string::npos);
}

// A profile edited and saved by a tool that keeps the profile ID it read carries the ID of the original:
// its identity is then its content, so neither is taken for the other, while each is still taken for
// itself (by its valid ID, or by its content).
TEST_F(ResetupTest, AnEditedProfileWithTheOriginalsIdIsNotTakenForIt) {
  const std::vector<uint8_t> original = WithComputedProfileId(MakeRgbProfile("Studio Monitor", 0, 2.2));
  const std::vector<uint8_t> edited = EditedKeepingItsId(original, 1.0);
  ASSERT_NE(original, edited);
  ASSERT_TRUE(std::equal(original.begin() + 84, original.begin() + 100, edited.begin() + 84));
  struct Case {
    const char* what;
    const std::vector<uint8_t>* installed;
    const std::vector<uint8_t>* saved;
    bool taken;
  };
  const Case cases[] = {
      {"saved original, edited installed", &edited, &original, false},
      {"saved edited, original installed", &original, &edited, false},
      {"saved original, original installed", &original, &original, true},
      {"saved edited, edited installed", &edited, &edited, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.Write("monitor.icc", *c.installed);
    StartHost({dir.path()});
    corvane::EffectInstance& fx = NewConverter();
    const int32_t index = CatalogueIndex(true, "Studio Monitor");
    ASSERT_GE(index, 0);
    ASSERT_EQ(fx.Resetup(MakeFlatRecord(-2, -1, *c.saved, {}, "Studio Monitor")), PF_Err_NONE);
    EXPECT_EQ(Record(fx).inputChoice, c.taken ? index : -2);
    // The render converts with the saved profile: mid grey differs by far between gamma 2.2 and 1.0.
    int grey = -1;
    {
      corvane::World in = host().NewWorld(1, 1, PixelFormat_ARGB8);
      corvane::World out = host().NewWorld(1, 1, PixelFormat_ARGB8);
      auto* p = static_cast<uint8_t*>(in->data);
      p[0] = 255, p[1] = 128, p[2] = 128, p[3] = 128;
      EXPECT_EQ(fx.Render(*in, *out), PF_Err_NONE);
      grey = static_cast<const uint8_t*>(out->data)[2];
    }
    if (c.saved == &original) {
      EXPECT_NEAR(grey, 128, 2);   // gamma 2.2 into sRGB, nearly the same code
    } else {
      EXPECT_GT(grey, 170);        // linear light 0.5 encoded by the sRGB curve
    }
    StopHost();
  }
}

// A profile without a description is no catalogue profile: it stays embedded and nothing is reported
// to the host (no lookup of an empty description is made).
TEST_F(ResetupTest, AProfileWithoutADescriptionStaysEmbeddedWithNothingReported) {
  StartHost();
  corvane::EffectInstance& fx = NewConverter();
  host().ClearErrorLog();
  ASSERT_EQ(fx.Resetup(MakeFlatRecord(-2, -3, MakeRgbProfile("", 0, 1.8), MakeRgbProfile("", 0, 2.6))), PF_Err_NONE);
  EXPECT_EQ(Record(fx).inputChoice, -2);
  EXPECT_EQ(Record(fx).outputChoice, -3);
  EXPECT_TRUE(host().ErrorLog().empty()) << host().ErrorLog().front();
}

// The v2 "sRGB" of icc-profiles-free and the v4 one of colord share a description: a record holding
// either one's bytes takes the catalogue entry only if that entry is the same file.
TEST_F(ResetupTest, TheTwoRealSrgbFilesAreToldApart) {
  const fs::path free_srgb = "/usr/share/color/icc/sRGB.icc", colord_srgb = "/usr/share/color/icc/colord/sRGB.icc";
  if (!fs::exists(free_srgb) || !fs::exists(colord_srgb)) GTEST_SKIP() << "icc-profiles-free or colord-data missing";
  TempDir dir;
  dir.Write("free-sRGB.icc", ReadFile(free_srgb));
  dir.Write("colord-sRGB.icc", ReadFile(colord_srgb));
  StartHost({dir.path()});
  int taken = 0, kept = 0;
  for (const fs::path& file : {free_srgb, colord_srgb}) {
    SCOPED_TRACE(file.string());
    corvane::EffectInstance& fx = NewConverter();
    ASSERT_EQ(fx.Resetup(MakeFlatRecord(-2, -1, ReadFile(file), {}, "sRGB")), PF_Err_NONE);
    const int32_t choice = Record(fx).inputChoice;
    if (choice >= 0) {
      ++taken;
      EXPECT_EQ(choice, CatalogueIndex(true, "sRGB"));
    } else {
      ++kept;
      EXPECT_EQ(choice, -2);
    }
  }
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(kept, 1);
}

// Without a size callback, or with one that answers 0 for the handle, the stored sizes are trusted: the
// saved profile stays, nothing is reported.
TEST_F(ResetupTest, AnUnknownHandleSizeTrustsTheStoredSizes) {
  StartHost();
  const std::vector<uint8_t> profile = MakeRgbProfile("Only In The Saved Project", 0, 2.4);
  for (const bool no_callback : {true, false}) {
    SCOPED_TRACE(no_callback ? "no size callback" : "a size callback that answers 0");
    corvane::EffectInstance& fx = NewConverter();
    const auto saved = host().util_callbacks().handle_size;
    if (no_callback) {
      host().util_callbacks().handle_size = nullptr;
    } else {
      host().util_callbacks().handle_size = [](HostHandle) -> uint64_t { return 0; };
    }
    const PF_Err err = fx.Resetup(MakeFlatRecord(-2, -1, profile, {}));
    const PF_OutData out = fx.OutOf(PF_Cmd_SEQUENCE_RESETUP);
    const std::vector<uint8_t> rgb = RenderRed(fx);
    host().util_callbacks().handle_size = saved;
    EXPECT_EQ(err, PF_Err_NONE);
    EXPECT_EQ(out.reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0) << out.message;
    const RecordFields r = Record(fx);
    EXPECT_EQ(r.inputChoice, -2);
    EXPECT_EQ(r.embeddedSize1, profile.size());
  }
}

// A choice beyond its list in memory is pushed to the popup by the product's one mapping: as the
// working space, never as an item past the menu.
TEST_F(ResetupTest, UpdateParamsUIShowsAChoiceBeyondTheListAsTheWorkingSpace) {
  StartHost();
  corvane::EffectInstance& fx = NewConverter();
  std::vector<uint8_t> memory(548, 0);
  WriteNative32(memory, 8, 9999);
  WriteNative32(memory, 12, static_cast<uint32_t>(-2));
  ASSERT_EQ(fx.Resetup(memory), PF_Err_NONE);   // a record in memory form is left as it is
  EXPECT_EQ(Record(fx).inputChoice, 9999);
  host().ClearCallLog();
  ASSERT_EQ(fx.UpdateParamsUI(), PF_Err_NONE);
  const int16_t items = fx.Param(PARAM_OUTPUT_PROFILE).popup.item_count;
  EXPECT_EQ(UpdateParamUICalls(), (std::vector<std::string>{"PF_UpdateParamUI index=1 value=1",
                                                            "PF_UpdateParamUI index=3 value=" + std::to_string(items)}));
}

// An exception that is neither a host error code nor a standard exception ends a converter command with
// an internal error and reports no text.
TEST_F(ResetupTest, AnExceptionOfNoKnownKindIsAnInternalErrorWithoutAMessage) {
  StartHost();
  corvane::EffectInstance& fx = NewConverter();
  // A record too short for its header is replaced by a new one: the new handle's callback throws.
  const auto saved = host().util_callbacks().new_handle;
  host().util_callbacks().new_handle = [](uint64_t) -> HostHandle { throw 3.5; };
  host().ClearErrorLog();
  std::vector<uint8_t> short_record(100, 0);
  WriteBigEndian32(short_record, 4, 1);
  const PF_Err err = fx.Resetup(short_record);
  host().util_callbacks().new_handle = saved;
  EXPECT_EQ(err, PF_Err_INTERNAL_STRUCT_DAMAGED);
  EXPECT_TRUE(host().ErrorLog().empty()) << host().ErrorLog().front();
}

}  // namespace
}  // namespace tintwell_test
