// Catalogue routines that take engine handles, and the popup mapping, with the module's sources
// compiled into the test and the platform's real engine behind the bridge.
#include <gtest/gtest.h>

#include "converter/ProfileCatalogue.h"
#include "engine/KROEngine.h"
#include "engine/QBXClient.h"
#include "host/OCH.h"
#include "platform/host/Host.h"
#include "platform/qbx/Bridge.h"
#include "tests/support/Icc.h"

namespace plugin_test {
namespace {

// Calls the catalogue routines directly instead of through global setup, checking how a profile is
// matched to a list entry and how a choice maps to a popup value and back. The fixture gives each
// test that uses engine profiles a fresh host and a started bridge client, and checks at the end
// that nothing is left alive. The mapping tests need neither. A choice from 0 up is an index in
// the list, -1 is the working space, and -2 and -3 are the embedded profile of the input and
// output side.
ProfileCatalogueList MakeList(std::initializer_list<const char16_t*> entries) {
  ProfileCatalogueList list;
  for (const char16_t* entry : entries) list.emplace_back(entry);
  return list;
}

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<corvane::Host>();
    ASSERT_TRUE(QBXClientStart(corvane::qbx::Bridge::LookupEntry()));
  }
  void TearDown() override {
    // The client has to stop before the count, because objects it holds itself would be taken for
    // leaks. The host goes last, as it does the counting.
    QBXClientStop();
    EXPECT_EQ(host_->Live().total(), 0u) << host_->Describe();
    host_.reset();
  }
  // An engine profile of one of the built-in descriptions.
  OCH_KRO_ProfilePtr Installed(const char16_t* description) {
    return OCH_KRO_GetProfileFromDescription(Pelkit::UTF16String(description), OCH_KRO_ProfilePoolPtr(), false);
  }
  // A profile made from bytes, whose description the engine does not know.
  KROProfileScope FromBytes(const std::string& description) {
    const std::vector<uint8_t> bytes = tintwell::test::MakeRGBProfile({.description = description});
    KROProfileScope profile;
    OCH_KRO_ETX(KRO_CALL(MakeBufferProfile, profile.put(), bytes.data(), static_cast<uint32_t>(bytes.size())));
    return profile;
  }
  std::unique_ptr<corvane::Host> host_;
};

TEST_F(CatalogueTest, FirstEqualDescriptionIsTheChoice) {
  // Held by a local, so the profile is released before TearDown counts what is alive.
  OCH_KRO_ProfilePtr srgb = Installed(u"sRGB IEC61966-2.1");
  const ProfileCatalogueList list =
      MakeList({u"Display P3", u"sRGB IEC61966-2.1", u"", u"Generic Film Scan (DPX Log)", u"", u"sRGB IEC61966-2.1"});
  for (bool input : {true, false}) {
    SCOPED_TRACE(input ? "input" : "output");
    // The description stands at index 1 and again at 5, and the first one wins. Separators take up
    // an index like other entries.
    EXPECT_EQ(FindCatalogueIndex(list, srgb->GetProfile(), input), 1);
  }
  EXPECT_TRUE(host_->ErrorLog().empty());
}

TEST_F(CatalogueTest, WithoutAnExactResolvableMatchTheSideKeepsTheEmbeddedProfile) {
  OCH_KRO_ProfilePtr srgb = Installed(u"sRGB IEC61966-2.1");
  KROProfileScope ghost = FromBytes("Ghost Test RGB");
  struct Case {
    const char* what;
    KROProfile profile;
    ProfileCatalogueList list;
    std::size_t reported;   // failed look-ups the host reported
  } cases[] = {
      {"only a case-different entry", srgb->GetProfile(), MakeList({u"SRGB IEC61966-2.1", u"srgb iec61966-2.1"}), 0},
      {"a prefix is no match", srgb->GetProfile(), MakeList({u"sRGB", u"sRGB IEC61966-2.1 "}), 0},
      {"no entry at all", srgb->GetProfile(), MakeList({}), 0},
      {"equal entries the host cannot resolve", ghost.get(), MakeList({u"", u"Ghost Test RGB", u"Ghost Test RGB"}), 1},
  };
  for (const Case& c : cases) {
    for (bool input : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (input ? ", input" : ", output"));
      // Reports add up in the log, so it is emptied to count those of this one search.
      host_->ClearErrorLog();
      EXPECT_EQ(FindCatalogueIndex(c.list, c.profile, input), input ? -2 : -3);
      // The ghost list holds two equal entries but only one report is expected, so the host is not
      // asked again for the second. In the other cases nothing is equal and the host is not asked
      // at all.
      EXPECT_EQ(host_->ErrorLog().size(), c.reported);
    }
  }
}

TEST_F(CatalogueTest, EngineErrorOfTheDescriptionRaises) {
  const ProfileCatalogueList list = MakeList({u""});
  // A failure to read the description must come out as an exception and not as the -2 that stands
  // for no match.
  EXPECT_THROW(FindCatalogueIndex(list, nullptr, true), std::exception);
}

TEST_F(CatalogueTest, ResolvableMeansTheHostCanMakeTheProfile) {
  EXPECT_TRUE(IsDescriptionResolvable(Pelkit::UTF16String(u"ACEScg")));
  EXPECT_TRUE(IsDescriptionResolvable(Pelkit::UTF16String(u"Rec. ITU-R BT.709 (gamma 2.4)")));
  EXPECT_TRUE(host_->ErrorLog().empty());
  // Differs from the first name only in case, so the look-up is case-sensitive. This failure and
  // that of the empty name each add one report, giving the 2 below.
  EXPECT_FALSE(IsDescriptionResolvable(Pelkit::UTF16String(u"acescg")));
  EXPECT_FALSE(IsDescriptionResolvable(Pelkit::UTF16String(u"")));
  EXPECT_EQ(host_->ErrorLog().size(), 2u);
}

TEST(CatalogueMapping, PopupValuesAndChoices) {
  // A list of 5 entries: 1 working space, 2 separator, 3..7 entries, 8 separator, 9 "Embedded".
  constexpr std::size_t n = 5;
  struct ToPopup {
    ProfileChoice choice;
    bool input;
    // An index in the list gives index + 3, so 0 gives 3 and 4 gives 7, and the embedded profile
    // is n + 4 = 9. Index 5 is the first past the end and falls back to 1.
    int32_t value;
  } to_popup[] = {{0, true, 3},  {4, false, 7}, {-1, true, 1}, {-2, true, 9}, {-3, false, 9},
                  {5, true, 1},  {1000, false, 1}};   // choices beyond the list name no entry
  for (const ToPopup& c : to_popup) {
    SCOPED_TRACE(c.choice);
    EXPECT_EQ(ChoiceToPopupValue(c.choice, n, c.input), c.value);
  }
  struct ToChoice {
    int32_t value;
    // Values 3 to 7 give value - 3. Value 9 keeps the current choice, since the value alone does
    // not tell -2 from -3. Separator 2 selects the working space, while separator 8 and values
    // outside 1 to 9 change nothing.
    ProfileChoice current, choice;
  } to_choice[] = {{1, 2, -1}, {2, 2, -1}, {3, -2, 0}, {7, -1, 4}, {9, -2, -2}, {9, -3, -3}, {9, 1, 1},
                   {8, 2, 2},  {0, 2, 2},  {-5, 2, 2}, {10, 3, 3}};   // never an index beyond the list
  for (const ToChoice& c : to_choice) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(PopupValueToChoice(c.value, n, c.current), c.choice);
  }
}

TEST(CatalogueMapping, EntryIsNullOutsideTheList) {
  const ProfileCatalogueList list = MakeList({u"A", u"", u"C"});
  ASSERT_NE(CatalogueEntry(&list, 2), nullptr);
  EXPECT_EQ(*CatalogueEntry(&list, 2), u"C");
  // A separator is an entry of its own: the result is a pointer to an empty string, not null.
  EXPECT_EQ(*CatalogueEntry(&list, 1), u"");
  // 3 is the first index past the end, and the negative choices name no list entry.
  for (ProfileChoice choice : {3, 1000, -1, -2, -3}) EXPECT_EQ(CatalogueEntry(&list, choice), nullptr) << choice;
  EXPECT_EQ(CatalogueEntry(nullptr, 0), nullptr);
}

}  // namespace
}  // namespace plugin_test
