// Parameter setup of the converter: the seven parameters, their defaults and flags, and the profile
// menus built from the catalogue, as the host receives them.
#include <gtest/gtest.h>

#include <map>

#include "engine/KROInterface.h"
#include "tests/converter/ConverterFixture.h"
#include "tests/converter/IccFixtures.h"

namespace tintwell_test {
namespace {

// Engine lists as the test wants them: a selector mapped to another one (0 gives an empty list).
std::map<uint32_t, uint32_t> g_list_map;
// 0 means that no list fails, provided the converter does not itself ask for selector 0. A
// selector mapped to 0 does not count, as the test is made before the mapping.
uint32_t g_failing_selector = 0;
KRO_MakeProfileListProc2Ptr g_make_list = nullptr;

// Needs g_make_list, which StartMappedHost sets. A selector without an entry in the map is passed
// on unchanged, so a test names just the lists it wants to alter.
KRO_Error MappedMakeProfileList(KROProfileList* list, uint32_t selector) {
  if (selector == g_failing_selector) return kKRO_Err_OutOfMemory;
  auto it = g_list_map.find(selector);
  return g_make_list(list, it == g_list_map.end() ? selector : it->second);
}

KRO_Error FailingBuildDatabase(uint32_t, uint32_t) { return kKRO_Err_NotSupported; }

class ParamsSetupTest : public ConverterTest {
 protected:
  // These globals outlive a test, so a mapping or failure from the previous one would carry over.
  // g_make_list needs no reset here, as StartMappedHost assigns it anew.
  void SetUp() override {
    g_list_map.clear();
    g_failing_selector = 0;
  }
  // A host whose engine lists follow g_list_map.
  void StartMappedHost(std::vector<std::filesystem::path> dirs = {}) {
    StartHost(std::move(dirs), [](corvane::Host& host) {
      // The replaced function is kept because the wrapper still calls it to make the real lists.
      g_make_list = ReplaceEngineProc(host, "MakeProfileList", &MappedMakeProfileList);
    });
  }
  // at() throws for a parameter that was not added, so a missing one fails the test instead of
  // reading past the end.
  PF_ParamDef Def(ParamIndex index) { return converter().param_defs.at(static_cast<std::size_t>(index)); }
};

// Takes the length from the lead byte and then checks that the follow bytes are present and of the
// form 10xxxxxx, which is what a cut inside a character breaks. A lone C3 asks for two bytes and
// fails, and a text that starts with a follow byte gets length 0 and fails too.
bool IsValidUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

TEST_F(ParamsSetupTest, SmallestCatalogueGivesSevenItemsOnBothPopups) {
  // With the three lists empty, the working space, the generic film scan, "Embedded" and the four
  // separators remain, which makes seven. The separators stay even where a group between them has
  // no entries.
  g_list_map = {{kKRO_List_Standard, 0}, {kKRO_List_Input, 0}, {kKRO_List_Output, 0}};
  StartMappedHost();
  // The instance itself is not needed: creating it runs the setup that fills the definitions read
  // below.
  NewConverter();
  const std::vector<std::string> expected = {"Project Working Space", "(-", "(-", kGenericFilmScan, "(-", "(-",
                                             "Embedded"};
  for (ParamIndex index : {PARAM_INPUT_PROFILE, PARAM_OUTPUT_PROFILE}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(PopupItems(Def(index)), expected);
    EXPECT_EQ(Def(index).popup.item_count, 7);
  }
}

TEST_F(ParamsSetupTest, DefaultsAndFlagsOfAllParameters) {
  StartHost();
  corvane::EffectInstance& fx = NewConverter();
  EXPECT_EQ(converter().param_count, PARAM_COUNT);
  // An assert, because the loop below reads a definition for every row of the table.
  ASSERT_EQ(converter().param_defs.size(), std::size_t(PARAM_COUNT));

  struct Expected {
    ParamIndex index;
    ParamKind type;
    const char* name;
    const char* label_or_items;   // checkbox label, or the items of a fixed popup (null: profile popup)
    int32_t value;
    ParamFlags flags;
    ParamUIFlags ui_flags;
    int16_t choices;               // popups only; 0 for a profile popup (checked below)
  };
  // Popup values count from 1: Intent starts on 3, "Relative Colorimetric", and the other popups
  // on their first item. Checkboxes use 0 and 1.
  const Expected table[] = {
      {PARAM_INPUT_PROFILE, PF_Param_POPUP, "Input Profile", nullptr, 1, 0x42, 4, 0},
      {PARAM_LINEARIZE_INPUT, PF_Param_CHECKBOX, "", "Linearize Input Profile", 0, 0, 0, 0},
      {PARAM_OUTPUT_PROFILE, PF_Param_POPUP, "Output Profile", nullptr, 1, 0x42, 4, 0},
      {PARAM_LINEARIZE_OUTPUT, PF_Param_CHECKBOX, "", "Linearize Output Profile", 0, 0, 0, 0},
      {PARAM_INTENT, PF_Param_POPUP, "Intent",
       "Perceptual|Saturation|Relative Colorimetric|Absolute Colorimetric", 3, 2, 0, 4},
      {PARAM_BLACK_POINT_COMPENSATION, PF_Param_CHECKBOX, "", "Use Black Point Compensation", 1, 0, 0, 0},
      {PARAM_SCENE_REFERRED_COMPENSATION, PF_Param_POPUP, "Scene-ref. Profile Compensation",
       "Use Project Setting|On|Off", 1, 2, 0, 3},
  };
  for (const Expected& e : table) {
    SCOPED_TRACE(e.index);
    const PF_ParamDef def = Def(e.index);
    EXPECT_EQ(def.kind, e.type);
    EXPECT_STREQ(def.name, e.name);
    EXPECT_EQ(def.flags, e.flags);
    EXPECT_EQ(def.ui_flags, e.ui_flags);
    EXPECT_EQ(def.id, 0);
    if (e.type == PF_Param_CHECKBOX) {
      EXPECT_EQ(def.checkbox.value, e.value);
      EXPECT_EQ(def.checkbox.default_value, e.value);
      ASSERT_NE(def.checkbox.label, nullptr);
      EXPECT_STREQ(def.checkbox.label, e.label_or_items);
    } else {
      EXPECT_EQ(def.popup.value, e.value);
      EXPECT_EQ(def.popup.default_value, e.value);
      if (e.label_or_items) {
        EXPECT_STREQ(def.popup.items, e.label_or_items);
        EXPECT_EQ(def.popup.item_count, e.choices);
      } else {
        // The length of a profile menu depends on the catalogue, so the reported count is compared
        // with the items found in the text rather than with a fixed number.
        EXPECT_EQ(static_cast<std::size_t>(def.popup.item_count), PopupItems(def).size());
      }
    }
    // A fresh instance shows the same values.
    if (e.type == PF_Param_CHECKBOX) {
      // The definitions and the instance are checked separately, since the instance's values are
      // what a user would start with.
      EXPECT_EQ(fx.CheckboxValue(e.index), e.value != 0);
    } else {
      EXPECT_EQ(fx.PopupValue(e.index), e.value);
    }
  }
}

TEST_F(ParamsSetupTest, DefaultCatalogueShowsGroupsWithSeparatorsAndFallback) {
  // No folder is given, so the installed group is empty and the last two separators stand side by
  // side. The generic film scan is offered even though the built-in profiles are present.
  StartHost();
  NewConverter();
  for (ParamIndex index : {PARAM_INPUT_PROFILE, PARAM_OUTPUT_PROFILE}) {
    SCOPED_TRACE(index);
    const std::vector<std::string> items = PopupItems(Def(index));
    std::vector<std::string> expected = {"Project Working Space", "(-"};
    expected.insert(expected.end(), kBuiltInProfiles.begin(), kBuiltInProfiles.end());
    // The empty entries between the groups are separator lines that still count as items.
    expected.insert(expected.end(), {"(-", kGenericFilmScan, "(-", "(-", "Embedded"});
    EXPECT_EQ(items, expected);
    EXPECT_EQ(static_cast<std::size_t>(Def(index).popup.item_count), expected.size());
  }
}

TEST_F(ParamsSetupTest, InputAndOutputPopupsComeFromTheirOwnLists) {
  // The input side's installed group gets the built-in list, the output side's stays empty.
  g_list_map = {{kKRO_List_Input, kKRO_List_Standard}};
  StartMappedHost();
  NewConverter();
  const std::size_t builtins = kBuiltInProfiles.size();
  // 3 stands for the working space, the generic film scan and "Embedded", 4 for the separators.
  // The input side has the built-in list twice, once as its installed group.
  EXPECT_EQ(PopupItems(Def(PARAM_INPUT_PROFILE)).size(), builtins * 2 + 3 + 4);
  EXPECT_EQ(Def(PARAM_INPUT_PROFILE).popup.item_count, int16_t(builtins * 2 + 3 + 4));
  // The built-in list appears once here, so a mix-up of the two sides would change both counts.
  EXPECT_EQ(PopupItems(Def(PARAM_OUTPUT_PROFILE)).size(), builtins + 3 + 4);
  EXPECT_EQ(Def(PARAM_OUTPUT_PROFILE).popup.item_count, int16_t(builtins + 3 + 4));
}

TEST_F(ParamsSetupTest, MenuTextIsCutAtCharacterBoundariesAndNeverSplitsAnItem) {
  TempDir dir;
  struct Case {
    std::string description;
    std::string shown;
  };
  const std::string e_acute = "\xC3\xA9";                 // 2 bytes, 1 UTF-16 unit
  const std::string kanji = "\xE6\x97\xA5";               // 3 bytes, 1 unit
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Two limits apply, 63 characters and 63 bytes. The 40 and 30 accented or kanji characters are
  // within the first, so the second decides: 31 * 2 is 62 and one more would make 64, while 21 * 3
  // is exactly 63.
  const Case cases[] = {
      {std::string(70, 'A'), std::string(63, 'A')},       // cut to 63 characters
      {std::string(63, 'B'), std::string(63, 'B')},       // exactly 63: kept
      {"Left|Right", "Left/Right"},                       // the delimiter would split the item
      {repeat(e_acute, 40), repeat(e_acute, 31)},         // 80 bytes: 31 whole characters fit in 63 bytes
      {repeat(kanji, 30), repeat(kanji, 21)},             // 90 bytes: 21 whole characters
  };
  int n = 0;
  // A running number as the file name gives every description its own file, so none overwrites
  // another.
  for (const Case& c : cases) dir.Write(std::to_string(n++).append(".icc"), MakeRgbProfile(c.description));
  StartHost({dir.path()});
  NewConverter();

  for (ParamIndex index : {PARAM_INPUT_PROFILE, PARAM_OUTPUT_PROFILE}) {
    SCOPED_TRACE(index);
    const PF_ParamDef def = Def(index);
    const std::vector<std::string> items = PopupItems(def);
    EXPECT_EQ(items.size(), static_cast<std::size_t>(def.popup.item_count));
    // One item for each case besides the built-in profiles and the seven fixed lines. An
    // unreplaced delimiter in "Left|Right" would add one, a dropped profile would take one away.
    EXPECT_EQ(items.size(), kBuiltInProfiles.size() + std::size(cases) + 3 + 4);
    for (const std::string& item : items) {
      EXPECT_LE(item.size(), 63u) << item;
      EXPECT_TRUE(IsValidUtf8(item)) << item;
    }
    for (const Case& c : cases) {
      // Looked up by text, so the test does not depend on the order in which the engine lists the
      // files.
      EXPECT_NE(std::find(items.begin(), items.end(), c.shown), items.end()) << c.shown;
    }
  }
}

TEST_F(ParamsSetupTest, WithoutCompleteGlobalDataProfilePopupsHaveNoItems) {
  g_failing_selector = kKRO_List_Input;   // the catalogue cannot be built: the block keeps tag 0
  StartMappedHost();
  EXPECT_NE(converter().GlobalSetup(), PF_Err_NONE);
  // Called although the global setup failed: the parameters must still be added, so that their
  // number and order stay the same.
  ASSERT_EQ(converter().ParamsSetup(), PF_Err_NONE);
  EXPECT_EQ(converter().param_count, PARAM_COUNT);
  for (ParamIndex index : {PARAM_INPUT_PROFILE, PARAM_OUTPUT_PROFILE}) {
    SCOPED_TRACE(index);
    // Just the input list fails, yet the output popup is empty as well, because an incomplete
    // catalogue is not used for either side.
    EXPECT_EQ(Def(index).popup.item_count, 0);
    EXPECT_TRUE(PopupItems(Def(index)).empty());
    EXPECT_EQ(Def(index).flags, 0x42);
  }
  // The items of the fixed popups do not come from the catalogue and are complete even now.
  EXPECT_EQ(Def(PARAM_INTENT).popup.item_count, 4);
}

TEST_F(ParamsSetupTest, EngineDatabaseFailureAddsNoParameter) {
  StartHost({}, [](corvane::Host& host) { ReplaceEngineProc(host, "BuildDatabase", &FailingBuildDatabase); });
  // The global setup still succeeds with this fault in place; the error has to come from the
  // parameter setup.
  ASSERT_EQ(converter().GlobalSetup(), PF_Err_NONE);
  host().ClearCallLog();
  EXPECT_EQ(converter().ParamsSetup(), PF_Err_INTERNAL_STRUCT_DAMAGED);
  // The database comes before the first parameter, so a failure must leave the host with none
  // added and without the final count.
  EXPECT_EQ(host().CountCalls("add_param"), 0u);
  EXPECT_NE(converter().param_count, PARAM_COUNT);
  EXPECT_FALSE(host().ErrorLog().empty());
}

TEST_F(ParamsSetupTest, FailingAddParameterStopsAtOnceWithItsError) {
  StartHost();
  ASSERT_EQ(converter().GlobalSetup(), PF_Err_NONE);
  // The third call fails and is itself logged, so a count of 3 below means that no further
  // parameter was tried after the error.
  host().faults().add_param_fail_at = 3;
  host().faults().add_param_fail_code = PF_Err_OUT_OF_MEMORY;
  host().ClearCallLog();
  EXPECT_EQ(converter().ParamsSetup(), PF_Err_OUT_OF_MEMORY);
  EXPECT_EQ(host().CountCalls("add_param"), 3u);
  // The count is not reported after a failure, so the host cannot take a partial list for a
  // complete one.
  EXPECT_NE(converter().param_count, PARAM_COUNT);
  host().ResetFaults();
}

}  // namespace
}  // namespace tintwell_test
