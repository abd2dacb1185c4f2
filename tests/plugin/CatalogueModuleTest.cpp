// The profile catalogue as global setup builds it: with a test engine whose lists the test sets, and
// with the real engine on a folder of profiles the test writes.
#include "engine/KRO.h"
#include "platform/qbx/Bridge.h"
#include "tests/plugin/FakeEngineLists.h"
#include "tests/plugin/IccFiles.h"
#include "tests/plugin/ModuleFixture.h"
#include "tests/support/Icc.h"

namespace plugin_test {
namespace {

using List = std::vector<std::u16string>;

// Runs global setup of the built effects and compares the input and output catalogues with
// expected lists, in which an empty string is a group separator. The parameterized tests install a
// fake list engine before setup, then check the catalogue or the failure result and that the lists
// handed out were released. The last test instead restarts the host on a folder of written
// profiles and uses the real engine. The name below is the entry that fills a side's middle group
// when the engine has nothing for it.
const std::u16string kFilmScan = u"Generic Film Scan (DPX Log)";

class CatalogueModuleTest : public ModuleTest {};

// One set of engine lists with the catalogue expected on each side. A selector missing from the
// map gives an empty list.
struct ListsCase {
  // Also becomes the generated test name, so it must be unique in the suite and hold only letters,
  // digits and underscores.
  const char* what;
  std::map<uint32_t, List> lists;
  List input, output;
};

// gtest finds this overload by argument-dependent lookup and prints the case name instead of the
// bytes of the struct.
void PrintTo(const ListsCase& c, std::ostream* os) { *os << c.what; }

// Each case in a process of its own: the module binds the engine's table once for its lifetime.
class CatalogueListsTest : public CatalogueModuleTest, public ::testing::WithParamInterface<ListsCase> {};

TEST_P(CatalogueListsTest, GroupsSeparatorsAndFallbackFollowTheEngineLists) {
  const ListsCase& c = GetParam();
  FakeEngineLists fake;
  fake.lists = c.lists;
  fake.Install(host_->bridge());
  ASSERT_EQ(converter_->GlobalSetup(), PF_Err_NONE);
  EXPECT_EQ(CatalogueOf(*converter_, true), c.input) << Printable(CatalogueOf(*converter_, true));
  EXPECT_EQ(CatalogueOf(*converter_, false), c.output) << Printable(CatalogueOf(*converter_, false));
  // Five requests for the input side, then four for the output side. The standard list is
  // requested again for the second side, and empty lists are requested too, so the sequence is the
  // same in each case.
  const std::vector<uint32_t> asked = {
      kKRO_List_Standard, kKRO_List_FilmScannerInput, kKRO_List_CameraInput, kKRO_List_FilmRecorderInput,
      kKRO_List_Input,    kKRO_List_Standard,         kKRO_List_FilmScannerOutput, kKRO_List_ProjectorOutput,
      kKRO_List_Output};
  EXPECT_EQ(fake.made, asked);
  EXPECT_EQ(fake.lists_released, static_cast<int>(asked.size()));
  // The local fake is destroyed before the fixture's teardown runs, so the host is shut down here
  // while the fake still exists.
  host_->Shutdown();
}

// With no lists at all, each side has three entries: separator, film scan name, separator. Only
// the middle group has a fallback; empty first and last groups stay empty.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, CatalogueListsTest,
    ::testing::Values(
        ListsCase{"smallest", {}, {u"", kFilmScan, u""}, {u"", kFilmScan, u""}},
        // One profile in the last input group-2 list: no fallback on that side only.
        ListsCase{"recorder", {{kKRO_List_FilmRecorderInput, {u"Recorder"}}}, {u"", u"Recorder", u""},
                  {u"", kFilmScan, u""}},
        ListsCase{"projector", {{kKRO_List_ProjectorOutput, {u"Projector"}}}, {u"", kFilmScan, u""},
                  {u"", u"Projector", u""}},
        // Group 2 in selector order, the engine's order kept, nothing sorted or merged.
        ListsCase{"all",
                  {{kKRO_List_Standard, {u"Std B", u"Std A"}},
                   {kKRO_List_FilmScannerInput, {u"Scan"}},
                   {kKRO_List_CameraInput, {u"Camera Z", u"Camera A"}},
                   {kKRO_List_FilmRecorderInput, {u"Recorder"}},
                   {kKRO_List_FilmScannerOutput, {u"Scan Out"}},
                   {kKRO_List_ProjectorOutput, {u"Projector"}},
                   {kKRO_List_Input, {u"Std B", u"In"}},
                   {kKRO_List_Output, {u"Out", u"Out"}}},
                  {u"Std B", u"Std A", u"", u"Scan", u"Camera Z", u"Camera A", u"Recorder", u"", u"Std B", u"In"},
                  {u"Std B", u"Std A", u"", u"Scan Out", u"Projector", u"", u"Out", u"Out"}},
        // Empty first and last groups leave the separators at the ends.
        ListsCase{"emptyends", {{kKRO_List_Input, {u"In"}}}, {u"", kFilmScan, u"", u"In"}, {u"", kFilmScan, u""}}),
    [](const ::testing::TestParamInfo<ListsCase>& info) { return std::string(info.param.what); });

struct FailureCase {
  const char* what;
  // Chooses the HDR effect instead of the converter, so the cases between them cover the setup of
  // both.
  bool hdr;
  // A plain function pointer, so the lambdas passed in must not capture. It is called after the
  // lists are filled and adds one failure to them.
  void (*fault)(FakeEngineLists&);
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class CatalogueFailureTest : public CatalogueModuleTest, public ::testing::WithParamInterface<FailureCase> {};

// A refused list request is still recorded as made although no list was handed out, which is why
// the release check subtracts one when make_errors is set.
TEST_P(CatalogueFailureTest, EngineErrorFailsSetupAndKeepsNothing) {
  const FailureCase& c = GetParam();
  FakeEngineLists fake;
  // The standard list needs two entries so that item index 1, which is B, exists and can fail.
  fake.lists = {{kKRO_List_Standard, {u"A", u"B"}}, {kKRO_List_CameraInput, {u"C"}}, {kKRO_List_Output, {u"D"}}};
  c.fault(fake);
  fake.Install(host_->bridge());
  corvane::Effect& effect = c.hdr ? *tonemap_ : *converter_;
  // The cases use two different engine codes, internal and out of memory, and both must come out
  // as this one host error.
  EXPECT_EQ(effect.GlobalSetup(), PF_Err_INTERNAL_STRUCT_DAMAGED) << "the translated engine error";
  EXPECT_EQ(host_->ErrorLog().size(), 1u);
  EXPECT_EQ(effect.global_data, nullptr);
  EXPECT_EQ(effect.global_setup_out.reply_flags, 0);
  EXPECT_EQ(effect.global_setup_out.effect_version, 0u);
  // Every engine list made was given back.
  EXPECT_EQ(fake.lists_released, static_cast<int>(fake.made.size()) - (fake.make_errors.empty() ? 0 : 1));
  host_->Shutdown();
}

// One failure for each kind of engine call: making a list, counting it and reading an item. The
// output list is the last one requested, so its failure comes after the other lists were handled.
// The count and item failures hit a list that already exists and still has to be released.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, CatalogueFailureTest,
    ::testing::Values(
        FailureCase{"MakeOutputList", false, [](FakeEngineLists& f) { f.make_errors[kKRO_List_Output] = kKRO_Err_Internal; }},
        FailureCase{"CountCameraList", true,
                    [](FakeEngineLists& f) { f.count_errors[kKRO_List_CameraInput] = kKRO_Err_Internal; }},
        FailureCase{"SecondBuiltinDescription", false,
                    [](FakeEngineLists& f) { f.item_errors[{kKRO_List_Standard, 1}] = kKRO_Err_OutOfMemory; }}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.what); });

constexpr uint32_t kDigitalCinemaCamera = 0x646D7063;   // 'dmpc'

TEST_F(CatalogueModuleTest, RealEngineListsExactlyTheUsableRgbProfiles) {
  using tintwell::test::MakeRGBProfile;
  using tintwell::test::WriteFile;
  const std::filesystem::path dir = scratch_dir() / "installed";
  std::filesystem::create_directories(dir / "nested");
  WriteFile(dir, "zeta.icc", MakeRGBProfile({.description = "Zeta Test RGB"}));
  WriteFile(dir, "alpha.icc", MakeRGBProfile({.description = "Alpha Test RGB"}));
  // Lies one level down, so it is listed only if subfolders are searched as well.
  WriteFile(dir / "nested", "mid.icm", MakeRGBProfile({.description = "Mid Test RGB"}));
  // The technology signature puts this profile in the camera group as well as among the installed
  // ones, so its name appears twice on the input side.
  WriteFile(dir, "camera.icc", MakeRGBProfile({.description = "Camera Test RGB", .technology = kDigitalCinemaCamera}));
  // Far shorter than the 128-byte ICC header. It must be skipped without making setup fail.
  WriteFile(dir, "broken.icc", {'a', 'c', 's', 'p', 0, 1, 2, 3});
  WriteFile(dir, "press.icc", CmykProfileBytes("Press Test CMYK"));

  // The restart gives the host the folder just filled. The effect pointers belong to the previous
  // host, so they have to be looked up again before use.
  RestartHost({dir});
  FindEffects();
  ASSERT_EQ(converter_->GlobalSetup(), PF_Err_NONE);

  const List builtins = {u"sRGB IEC61966-2.1",
                         u"Rec. ITU-R BT.709 (camera)",
                         u"Rec. ITU-R BT.709 (gamma 2.4)",
                         u"Rec. ITU-R BT.601 525",
                         u"Rec. ITU-R BT.601 625",
                         u"Rec. ITU-R BT.2020 (camera)",
                         u"Display P3",
                         u"DCI-P3",
                         u"ROMM RGB",
                         u"ACEScg",
                         u"ACES2065-1",
                         u"Rec. ITU-R BT.2100 PQ",
                         u"P3-D65 PQ",
                         u"Rec. ITU-R BT.2100 HLG"};
  // Sorted, unlike the order of writing, which began with zeta; the nested profile takes its place
  // among the others. The broken and the CMYK file must not appear.
  const List installed = {u"Alpha Test RGB", u"Camera Test RGB", u"Mid Test RGB", u"Zeta Test RGB"};
  List input = builtins;
  // The camera profile fills the middle group here, so the film scan name is expected on the
  // output side only.
  input.insert(input.end(), {u"", u"Camera Test RGB", u""});
  input.insert(input.end(), installed.begin(), installed.end());
  List output = builtins;
  output.insert(output.end(), {u"", kFilmScan, u""});
  output.insert(output.end(), installed.begin(), installed.end());
  EXPECT_EQ(CatalogueOf(*converter_, true), input) << Printable(CatalogueOf(*converter_, true));
  EXPECT_EQ(CatalogueOf(*converter_, false), output) << Printable(CatalogueOf(*converter_, false));
}

}  // namespace
}  // namespace plugin_test
