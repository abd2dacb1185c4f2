// Sequence data of the converter: the new record, flatten into the stored form saved in projects, and
// re-setup on the machine that opens the project, as the host drives them.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/KROInterface.h"
#include "tests/converter/ConverterFixture.h"
#include "tests/converter/IccFixtures.h"

namespace tintwell_test {
namespace {

// Takes the converter's per-instance record through creation, flattening into the stored form and
// re-setup from stored bytes. The main fixture puts two generated profiles in a temporary folder,
// starts the host on it and routes the engine's ProfileData through a replacement that can be told
// to fail. A choice of 0 or more is a catalogue index, -1 the working space, -2 the profile
// embedded in slot one and -3 the one in slot two. Embedded bytes begin at offset 544, slot one
// before slot two.
bool g_profile_data_fails = false;
KRO_ProfileDataProc2Ptr g_profile_data = nullptr;
KRO_Error MaybeFailingProfileData(KROProfile profile, void* destination) {
  return g_profile_data_fails ? kKRO_Err_OutOfMemory : g_profile_data(profile, destination);
}

const std::string kWorked = "Worked Example Profile";
const std::string kOther = "Another Installed Profile";

class SequenceDataTest : public ConverterTest {
 protected:
  void SetUp() override {
    g_profile_data_fails = false;
    // The size is fixed at 3144 bytes so that the stored form has a known length: 544 + 3144 =
    // 3688.
    worked_bytes_ = MakeRgbProfile(kWorked, 3144);
    other_bytes_ = MakeRgbProfile(kOther, 0, 1.8);
    dir_.Write("worked.icc", worked_bytes_);
    dir_.Write("other.icc", other_bytes_);
    StartHost({dir_.path()}, [](corvane::Host& host) {
      // ReplaceEngineProc returns the proc it displaces; without keeping it, the replacement would
      // have nothing to forward to.
      g_profile_data = ReplaceEngineProc(host, "ProfileData", &MaybeFailingProfileData);
    });
  }
  // The popup value is the catalogue index plus 3, so entry 0 is value 3. A failed ASSERT leaves
  // just this helper, and the calling test goes on without the pick.
  void Pick(corvane::EffectInstance& fx, bool input_side, const std::string& description) {
    const int32_t index = CatalogueIndex(input_side, description);
    ASSERT_GE(index, 0) << description;
    EXPECT_EQ(fx.PickPopup(input_side ? PARAM_INPUT_PROFILE : PARAM_OUTPUT_PROFILE, index + 3), PF_Err_NONE);
  }

  TempDir dir_;
  std::vector<uint8_t> worked_bytes_, other_bytes_;
};

TEST_F(SequenceDataTest, NewRecordHasBothSidesOnTheWorkingSpace) {
  corvane::EffectInstance& fx = NewConverter();
  const RecordFields r = Record(fx);
  EXPECT_EQ(r.size, 548u);
  EXPECT_EQ(r.reserved, 0u);
  EXPECT_EQ(r.flattened, 0u);
  EXPECT_EQ(r.inputChoice, -1);
  EXPECT_EQ(r.outputChoice, -1);
  EXPECT_EQ(r.embeddedSize1, 0u);
  EXPECT_EQ(r.embeddedSize2, 0u);
}

// With both sides at -1 there is nothing to embed, so flatten succeeds on the same handle. Passing
// false leaves out the re-setup that otherwise follows and would hide what flatten itself did.
TEST_F(SequenceDataTest, FlattenWithoutProfilesLeavesTheHandleAndResetupChangesNothing) {
  corvane::EffectInstance& fx = NewConverter();
  const HostHandle before = fx.SequenceData();
  const std::vector<uint8_t> bytes = fx.SequenceBytes();
  PF_Err err = -1;
  EXPECT_EQ(fx.Flatten(&err, false), bytes);
  EXPECT_EQ(err, PF_Err_NONE);
  EXPECT_EQ(fx.SequenceData(), before);
  EXPECT_EQ(fx.Resetup(bytes), PF_Err_NONE);
  EXPECT_EQ(fx.SequenceBytes(), bytes);
}

TEST_F(SequenceDataTest, FlattenedInputProfileMatchesTheWorkedExample) {
  corvane::EffectInstance& fx = NewConverter();
  Pick(fx, true, kWorked);
  PF_Err err = -1;
  const std::vector<uint8_t> flat = fx.Flatten(&err, false);
  ASSERT_EQ(err, PF_Err_NONE);
  ASSERT_EQ(flat.size(), 3688u);
  // Stored words are big-endian: 0, then 1 for flattened, then -2 for the input side in slot one
  // and -1 for the output side.
  const std::vector<uint8_t> header_words = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
                                             0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::vector<uint8_t>(flat.begin(), flat.begin() + 16), header_words);
  // The two slot sizes sit at offsets 528 and 532: 0x0C48 is 12 * 256 + 72 = 3144, and the empty
  // second slot is 0.
  const std::vector<uint8_t> sizes = {0x00, 0x00, 0x0C, 0x48, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(flat.begin() + 528, flat.begin() + 536), sizes);
  const RecordFields r = ParseRecord(flat, true);
  EXPECT_EQ(r.inputName, kWorked);
  EXPECT_EQ(r.outputName, "");
  EXPECT_EQ(std::vector<uint8_t>(flat.begin() + 544, flat.end()), worked_bytes_);
}

// Slot one has size 0 here, so slot two's bytes start right at 544. A lone output profile still
// gets -3: the code follows the side, not the position.
TEST_F(SequenceDataTest, OnlyOutputProfileGoesIntoSlotTwoAtOffset544) {
  corvane::EffectInstance& fx = NewConverter();
  Pick(fx, false, kOther);
  PF_Err err = -1;
  const std::vector<uint8_t> flat = fx.Flatten(&err, false);
  ASSERT_EQ(err, PF_Err_NONE);
  const RecordFields r = ParseRecord(flat, true);
  EXPECT_EQ(r.flattened, 1u);
  EXPECT_EQ(r.inputChoice, -1);
  EXPECT_EQ(r.outputChoice, -3);
  EXPECT_EQ(r.embeddedSize1, 0u);
  EXPECT_EQ(r.embeddedSize2, other_bytes_.size());
  EXPECT_EQ(r.outputName, kOther);
  ASSERT_EQ(flat.size(), 544 + other_bytes_.size());
  EXPECT_EQ(std::vector<uint8_t>(flat.begin() + 544, flat.end()), other_bytes_);
}

// Indices become slot codes in the stored form and indices again on re-setup. Flatten returns the
// stored bytes, so -2 and -3 can be checked although the live record has already moved on.
TEST_F(SequenceDataTest, FlattenThenResetupFindsTheCatalogueEntriesAgain) {
  corvane::EffectInstance& fx = NewConverter();
  Pick(fx, true, kWorked);
  Pick(fx, false, kOther);
  PF_Err err = -1;
  const std::vector<uint8_t> flat = fx.Flatten(&err);   // the host re-sets the instance up afterwards
  ASSERT_EQ(err, PF_Err_NONE);
  const RecordFields stored = ParseRecord(flat, true);
  EXPECT_EQ(stored.inputChoice, -2);
  EXPECT_EQ(stored.outputChoice, -3);
  EXPECT_EQ(stored.size, 544 + worked_bytes_.size() + other_bytes_.size());
  const RecordFields r = Record(fx);
  EXPECT_EQ(r.flattened, 0u);
  EXPECT_EQ(r.inputChoice, CatalogueIndex(true, kWorked));
  EXPECT_EQ(r.outputChoice, CatalogueIndex(false, kOther));
  EXPECT_EQ(r.size, stored.size);   // the record keeps the size of its stored form
  EXPECT_EQ(r.inputName, kWorked);
  EXPECT_EQ(r.outputName, kOther);
}

// The record names "Saved Other" and "Saved Worked" differ from the installed descriptions, so a
// lookup by name instead of by profile content would miss both entries.
TEST_F(SequenceDataTest, ResetupUsesTheLocalCatalogueIndex) {
  corvane::EffectInstance& fx = NewConverter();
  // Saved elsewhere with indices that mean nothing here: only the descriptions in the bytes count.
  const std::vector<uint8_t> flat = MakeFlatRecord(-2, -3, other_bytes_, worked_bytes_, "Saved Other", "Saved Worked");
  EXPECT_EQ(fx.Resetup(flat), PF_Err_NONE);
  const RecordFields r = Record(fx);
  EXPECT_EQ(r.inputChoice, CatalogueIndex(true, kOther));
  EXPECT_EQ(r.outputChoice, CatalogueIndex(false, kWorked));
  EXPECT_EQ(r.inputName, "Saved Other");   // names are carried, not rewritten
  // The popups follow through update-params-UI.
  EXPECT_EQ(fx.PopupValue(PARAM_INPUT_PROFILE), CatalogueIndex(true, kOther) + 3);
  EXPECT_EQ(fx.PopupValue(PARAM_OUTPUT_PROFILE), CatalogueIndex(false, kWorked) + 3);
}

TEST_F(SequenceDataTest, ResetupKeepsTheStoredBytesWhenTheProfileIsMissingOrUnresolvable) {
  corvane::EffectInstance& fx = NewConverter();
  const std::vector<uint8_t> foreign = MakeRgbProfile("Only On The Saving Machine", 0, 2.6);
  // Installed when the catalogue was built, gone from the engine after it rescans its folders.
  std::filesystem::remove(dir_.path() / "other.icc");
  // The file is deleted before params setup runs again, while the catalogue goes on listing it.
  // The next assertion checks that, since without the entry both cases below would be the same.
  ASSERT_EQ(converter().ParamsSetup(), PF_Err_NONE);
  ASSERT_GE(CatalogueIndex(true, kOther), 0);

  struct Case {
    const char* what;
    std::vector<uint8_t> input, output;
  };
  const Case cases[] = {{"missing", foreign, foreign}, {"unresolvable", other_bytes_, other_bytes_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fx.Resetup(MakeFlatRecord(-2, -3, c.input, c.output, "In", "Out")), PF_Err_NONE);
    const RecordFields r = Record(fx);
    EXPECT_EQ(r.inputChoice, -2);
    EXPECT_EQ(r.outputChoice, -3);
    EXPECT_EQ(r.embeddedSize1, c.input.size());
    // Popup values start at 1, so the item count is also the value of the last item, the one an
    // embedded choice shows.
    EXPECT_EQ(fx.PopupValue(PARAM_INPUT_PROFILE), converter().param_defs[PARAM_INPUT_PROFILE].popup.item_count);
    EXPECT_EQ(fx.PopupValue(PARAM_OUTPUT_PROFILE), converter().param_defs[PARAM_OUTPUT_PROFILE].popup.item_count);
  }
}

// A profile the local catalogue lacks must survive repeated saving, as this machine may have no
// other copy. With n bytes in each slot the length is 544 + 2n, and slot two starts at 544 + n.
TEST_F(SequenceDataTest, AnEmbeddedChoiceFlattensIntoTheSameSlotAgain) {
  corvane::EffectInstance& fx = NewConverter();
  const std::vector<uint8_t> foreign = MakeRgbProfile("Only On The Saving Machine", 0, 2.6);
  ASSERT_EQ(fx.Resetup(MakeFlatRecord(-2, -3, foreign, foreign, "In", "Out")), PF_Err_NONE);
  PF_Err err = -1;
  const std::vector<uint8_t> flat = fx.Flatten(&err);
  ASSERT_EQ(err, PF_Err_NONE);
  const RecordFields r = ParseRecord(flat, true);
  EXPECT_EQ(r.inputChoice, -2);
  EXPECT_EQ(r.outputChoice, -3);
  ASSERT_EQ(flat.size(), 544 + 2 * foreign.size());
  EXPECT_EQ(std::vector<uint8_t>(flat.begin() + 544, flat.begin() + 544 + foreign.size()), foreign);
  EXPECT_EQ(std::vector<uint8_t>(flat.begin() + 544 + foreign.size(), flat.end()), foreign);
  EXPECT_EQ(r.inputName, "In");
}

TEST_F(SequenceDataTest, ResetupOfAnUnflattenedRecordDoesNotSwapIt) {
  corvane::EffectInstance& fx = NewConverter();
  std::vector<uint8_t> native = fx.SequenceBytes();
  // Offset 8 is the input choice. Swapped on a little-endian machine, 4 would come back as
  // 0x04000000; the zero flattened flag is what prevents that.
  WriteNative32(native, 8, 4);
  EXPECT_EQ(fx.Resetup(native), PF_Err_NONE);
  EXPECT_EQ(Record(fx).inputChoice, 4);
  EXPECT_EQ(fx.SequenceBytes(), native);
}

TEST_F(SequenceDataTest, UnreadableStoredBytesReportTheEngineErrorAndKeepTheStoredCodes) {
  corvane::EffectInstance& fx = NewConverter();
  // The engine cannot open these bytes, so re-setup returns an error. The header is converted all
  // the same and the slot keeps its size, so the record stays readable in memory.
  const std::vector<uint8_t> junk(200, 0x5A);
  EXPECT_NE(fx.Resetup(MakeFlatRecord(-2, -1, junk, {})), PF_Err_NONE);
  const RecordFields r = Record(fx);
  EXPECT_EQ(r.flattened, 0u);   // the header is back in memory form
  EXPECT_EQ(r.inputChoice, -2);
  EXPECT_EQ(r.embeddedSize1, junk.size());
}

TEST_F(SequenceDataTest, FailingFlattenKeepsTheRecordAndGivesItsHandleBack) {
  corvane::EffectInstance& fx = NewConverter();
  Pick(fx, true, kWorked);
  const HostHandle before = fx.SequenceData();
  const std::vector<uint8_t> bytes = fx.SequenceBytes();
  // An unchanged handle count shows that a failed flatten leaks no new handle; the pointer and
  // bytes show that the old record was not given up first.
  const std::size_t handles = host().Live().handles;
  g_profile_data_fails = true;
  PF_Err err = PF_Err_NONE;
  fx.Flatten(&err, false);
  g_profile_data_fails = false;
  EXPECT_NE(err, PF_Err_NONE);
  EXPECT_EQ(fx.SequenceData(), before);
  EXPECT_EQ(fx.SequenceBytes(), bytes);
  EXPECT_EQ(host().Live().handles, handles);
}

TEST_F(SequenceDataTest, OutOfMemoryIsReportedBySetupAndFlatten) {
  corvane::EffectInstance& fx = NewConverter();
  Pick(fx, true, kWorked);
  const std::vector<uint8_t> bytes = fx.SequenceBytes();
  // The fault stays set to the end, so it hits both the flatten of an existing record, which keeps
  // its bytes, and the setup of a second instance, which is left without sequence data.
  host().faults().new_handle_always_fails = true;
  PF_Err err = PF_Err_NONE;
  fx.Flatten(&err, false);
  EXPECT_EQ(err, PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(fx.LastMessage(), "failed to allocate sequence data");
  EXPECT_TRUE(fx.LastOut().reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
  EXPECT_EQ(fx.SequenceBytes(), bytes);

  corvane::EffectInstance& second = host().NewInstance(kConverterMatchName);
  EXPECT_EQ(second.LastErr(), PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(second.LastMessage(), "failed to allocate sequence data");
  EXPECT_EQ(second.SequenceData(), nullptr);
  host().ResetFaults();
}

KRO_Error FailingMakeProfileList(KROProfileList*, uint32_t) { return kKRO_Err_OutOfMemory; }

// The catalogue cannot be built, so the global data block never gets its tag.
class SequenceDataWithoutCatalogueTest : public ConverterTest {};

// Both commands succeed without touching the record, so it stays in stored form with its flag set
// and its profile bytes intact.
TEST_F(SequenceDataWithoutCatalogueTest, FlattenAndResetupDoNothing) {
  StartHost({}, [](corvane::Host& host) { ReplaceEngineProc(host, "MakeProfileList", &FailingMakeProfileList); });
  corvane::EffectInstance& fx = host().NewInstance(kConverterMatchName);
  ASSERT_NE(fx.SequenceData(), nullptr);
  const std::vector<uint8_t> flat = MakeFlatRecord(-2, -1, MakeRgbProfile("Stored"), {});
  EXPECT_EQ(fx.Resetup(flat), PF_Err_NONE);
  EXPECT_EQ(fx.SequenceBytes(), flat);
  PF_Err err = -1;
  EXPECT_EQ(fx.Flatten(&err, false), flat);
  EXPECT_EQ(err, PF_Err_NONE);
}

}  // namespace
}  // namespace tintwell_test
