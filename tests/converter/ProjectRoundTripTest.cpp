// Saving a project and opening it again through the reference host, on this machine and on one that
// lacks some of the profiles: every instance keeps its choices, or the saved bytes as "Embedded".
#include <gtest/gtest.h>

#include "tests/converter/ConverterFixture.h"
#include "tests/converter/IccFixtures.h"

namespace tintwell_test {
namespace {

const std::string kShared = "Profile On Both Machines";
const std::string kLocal = "Profile Only On The Saving Machine";
const std::string kExtra = "Profile Only On The Opening Machine";

class ProjectRoundTripTest : public ConverterTest {
 protected:
  void SetUp() override {
    saving_.Write("shared.icc", MakeRgbProfile(kShared));
    local_bytes_ = MakeRgbProfile(kLocal, 0, 1.9);
    saving_.Write("local.icc", local_bytes_);
    opening_.Write("shared.icc", MakeRgbProfile(kShared));
    // Sorted before the shared profile, so that it moves to another index on the opening machine.
    opening_.Write("extra.icc", MakeRgbProfile(kExtra, 0, 2.5));
    opening_.Write("a.icc", MakeRgbProfile("A First Profile", 0, 2.1));
  }
  void Pick(corvane::EffectInstance& fx, ParamIndex index, const std::string& description) {
    const int32_t entry = CatalogueIndex(index == PARAM_INPUT_PROFILE, description);
    ASSERT_GE(entry, 0) << description;
    ASSERT_EQ(fx.PickPopup(index, entry + 3), PF_Err_NONE);
  }

  TempDir saving_, opening_, files_;
  std::vector<uint8_t> local_bytes_;
};

TEST_F(ProjectRoundTripTest, EveryInstanceKeepsItsChoicesOrItsSavedBytes) {
  const std::filesystem::path project_file = files_.path() / "shot.tintwell";
  StartHost({saving_.path()});
  corvane::EffectInstance& both = NewConverter();      // shared -> local
  Pick(both, PARAM_INPUT_PROFILE, kShared);
  Pick(both, PARAM_OUTPUT_PROFILE, kLocal);
  corvane::EffectInstance& builtin = NewConverter();   // built-in -> working space
  Pick(builtin, PARAM_INPUT_PROFILE, kBuiltInProfiles[4]);
  NewConverter();                                      // untouched
  const int32_t saved_shared_index = CatalogueIndex(true, kShared);
  host().SaveProject(both.layer().composition().project(), project_file);
  // The instances go on working after the save.
  EXPECT_EQ(Record(both).inputChoice, saved_shared_index);
  StopHost();

  StartHost({opening_.path()});
  corvane::Project& project = host().OpenProject(project_file);
  const std::vector<corvane::EffectInstance*> fx = project.Instances();
  ASSERT_EQ(fx.size(), 3u);

  const int32_t shared_index = CatalogueIndex(true, kShared);
  EXPECT_NE(shared_index, saved_shared_index);
  RecordFields r = Record(*fx[0]);
  EXPECT_EQ(r.inputChoice, shared_index);
  EXPECT_EQ(fx[0]->PopupValue(PARAM_INPUT_PROFILE), shared_index + 3);
  EXPECT_EQ(r.outputChoice, -3);
  EXPECT_EQ(fx[0]->PopupValue(PARAM_OUTPUT_PROFILE), converter().param_defs[PARAM_OUTPUT_PROFILE].popup.item_count);
  PF_Err err = -1;
  EXPECT_EQ(fx[0]->DoDialog(&err), "Input Profile: " + kShared + "\nEmbedded Output Profile: " + kLocal);

  r = Record(*fx[1]);
  EXPECT_EQ(r.inputChoice, 4);
  EXPECT_EQ(fx[1]->PopupValue(PARAM_INPUT_PROFILE), 7);
  EXPECT_EQ(r.outputChoice, -1);
  EXPECT_EQ(fx[1]->PopupValue(PARAM_OUTPUT_PROFILE), 1);

  r = Record(*fx[2]);
  EXPECT_EQ(r.size, 548u);
  EXPECT_EQ(r.inputChoice, -1);
  EXPECT_EQ(r.outputChoice, -1);

  // The embedded output renders from the saved bytes, and saving again keeps them.
  corvane::World in = host().NewWorld(8, 2, PixelFormat_ARGBFloat);
  corvane::World out = host().NewWorld(8, 2, PixelFormat_ARGBFloat);
  EXPECT_EQ(fx[0]->Render(*in, *out), PF_Err_NONE);
  const std::vector<uint8_t> flat = fx[0]->Flatten(&err);
  ASSERT_EQ(err, PF_Err_NONE);
  const RecordFields stored = ParseRecord(flat, true);
  ASSERT_EQ(stored.outputChoice, -3);
  const std::vector<uint8_t> slot2(flat.begin() + 544 + stored.embeddedSize1, flat.end());
  EXPECT_EQ(slot2, local_bytes_);
}

}  // namespace
}  // namespace tintwell_test
