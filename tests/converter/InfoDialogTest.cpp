// The converter's Info text: which profiles an instance really uses.
#include <gtest/gtest.h>

#include "tests/converter/ConverterFixture.h"
#include "tests/converter/IccFixtures.h"

namespace tintwell_test {
namespace {

const std::string kLong = "A Profile Whose Description Runs Well Past The Sixty-Three Characters Of A Menu";
const std::string kMatched = "Matched On This Machine";

class InfoDialogTest : public ConverterTest {
 protected:
  void SetUp() override {
    dir_.Write("long.icc", MakeRgbProfile(kLong));
    dir_.Write("matched.icc", MakeRgbProfile(kMatched));
    StartHost({dir_.path()});
  }
  std::string Info(corvane::EffectInstance& fx) {
    PF_Err err = -1;
    std::string text = fx.DoDialog(&err);
    EXPECT_EQ(err, PF_Err_NONE);
    EXPECT_EQ(fx.LastOut().reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
    return text;
  }
  TempDir dir_;
};

TEST_F(InfoDialogTest, ShowsTheProfilesInUse) {
  const std::vector<uint8_t> foreign = MakeRgbProfile("Not Installed Here", 0, 2.6);
  const std::vector<uint8_t> matched = MakeRgbProfile(kMatched);

  corvane::EffectInstance& fresh = NewConverter();
  EXPECT_EQ(Info(fresh), "Input Profile: Project Working Space\nOutput Profile: Project Working Space");

  corvane::EffectInstance& picked = NewConverter();
  ASSERT_EQ(picked.PickPopup(PARAM_INPUT_PROFILE, CatalogueIndex(true, kLong.substr(0, 63)) + 3), PF_Err_NONE);
  EXPECT_EQ(Info(picked), "Input Profile: " + kLong.substr(0, 63) + "\nOutput Profile: Project Working Space");

  // Reopened where the input profile is missing and the output one is installed.
  corvane::EffectInstance& reopened = NewConverter();
  ASSERT_EQ(reopened.Resetup(MakeFlatRecord(-2, -3, foreign, matched, "Saved Input Name", "Saved Output Name")),
            PF_Err_NONE);
  EXPECT_EQ(Info(reopened), "Embedded Input Profile: Saved Input Name\nOutput Profile: Saved Output Name");
}

TEST_F(InfoDialogTest, ALongTextIsCutAtACharacterBoundary) {
  const std::vector<uint8_t> foreign = MakeRgbProfile("Not Installed Here", 0, 2.6);
  // One ASCII letter, then euro signs (three bytes each): the 255-byte limit falls inside a character.
  std::string name = "x";
  while (name.size() < 256) name += "\xE2\x82\xAC";
  std::vector<uint8_t> flat = MakeFlatRecord(-2, -3, foreign, foreign, name, name);   // no terminators
  corvane::EffectInstance& fx = NewConverter();
  ASSERT_EQ(fx.Resetup(flat), PF_Err_NONE);
  const std::string text = Info(fx);
  const std::string label = "Embedded Input Profile: ";
  ASSERT_EQ(text.rfind(label, 0), 0u);
  EXPECT_LE(text.size(), 255u);
  EXPECT_GT(text.size(), 252u);
  // Only whole euro signs follow the label and the letter.
  EXPECT_EQ((text.size() - label.size() - 1) % 3, 0u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tintwell_test
