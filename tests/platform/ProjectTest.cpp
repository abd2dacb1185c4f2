// Projects saved and opened through the built module: every instance's settings survive, a profile
// missing on the opening machine comes back embedded, and damaged files give a clear error.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "converter/ConverterParams.h"
#include "tests/support/HostFixture.h"
#include "tests/support/Icc.h"

namespace {

constexpr const char* kWide = "Tintwell Test Wide RGB";

// The value of the popup item with exactly that text (0 when there is none).
int32_t ItemValue(const PF_ParamDef& def, const std::string& text) {
  // A parameter without an item string is read as an empty menu, so the search ends at once and
  // the result is 0.
  std::stringstream items(def.popup.items ? def.popup.items : "");
  std::string item;
  // Popup values count from 1 in menu order: with the items "A|B|C", looking for "C" gives 3. An
  // empty item between two bars still takes up a value.
  for (int32_t value = 1; std::getline(items, item, '|'); ++value) {
    if (item == text) return value;
  }
  return 0;
}

// Binary mode keeps the bytes as they are on disk, so two reads can be compared exactly. A file
// that cannot be opened reads as an empty string, not as an error.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces whatever the file held and closes it on return, so the text can be opened by the host
// right after. The folder must exist already; a failed write is not reported.
void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class ProjectTest : public tintwell::test::HostTest {
 protected:
  // The name given to the profile here is the text MakeProject looks for in the input menu, so
  // both use kWide.
  void PrepareProfiles(const std::filesystem::path& dir) override {
    tintwell::test::WriteRGBProfile(dir, "wide.icc", tintwell::test::WideGamutLike(kWide));
  }

  // A project with a converter (input on the installed profile, intent perceptual, no black point
  // compensation) and an HDR effect at 25 %, in a composition with its own color settings.
  corvane::Project& MakeProject() {
    corvane::Project& project = host().NewProject("Shot");
    // Values that the round trip can recognise when it reads the composition's settings back after
    // opening.
    corvane::ColorSettings settings;
    settings.working_space = "Display P3";
    settings.working_gamma = OCH_KRO_WorkingGamma_2_4;
    settings.scene_referred = false;
    corvane::Layer& layer = project.AddComposition("Main", settings).AddLayer("Plate");
    corvane::EffectInstance& converter = layer.AddEffect(host().GetEffect(tintwell::test::kConverterMatchName));
    EXPECT_EQ(converter.LastErr(), PF_Err_NONE);
    // The value is looked up by text because the position depends on which profiles the menu
    // lists. ItemValue's 0 for a missing item also fails the check below.
    const int32_t wide = ItemValue(converter.Param(PARAM_INPUT_PROFILE), kWide);
    EXPECT_GE(wide, 3) << "the installed profile is not in the input menu";
    EXPECT_EQ(converter.PickPopup(PARAM_INPUT_PROFILE, wide), PF_Err_NONE);
    converter.SetPopup(PARAM_INTENT, 1);
    converter.SetCheckbox(PARAM_BLACK_POINT_COMPENSATION, false);
    corvane::EffectInstance& tonemap = layer.AddEffect(host().GetEffect(tintwell::test::kToneMapMatchName));
    // RoundTripOnTheSameMachine reads this same parameter index back from the second instance, so
    // the order in which the two effects are added matters to the tests.
    tonemap.SetFloat(1, 25.0);
    return project;
  }

  std::filesystem::path ProjectPath() const { return scratch_dir() / "shot.json"; }
};

TEST_F(ProjectTest, RoundTripOnTheSameMachine) {
  corvane::Project& project = MakeProject();
  // Copied out as a number before the host is restarted, so the later comparison needs nothing
  // from the first project.
  const int32_t wide = project.Instances()[0]->PopupValue(PARAM_INPUT_PROFILE);
  host().SaveProject(project, ProjectPath());
  EXPECT_FALSE(project.dirty());

  const nlohmann::json saved = nlohmann::json::parse(ReadText(ProjectPath()));
  EXPECT_EQ(saved["version"], 1);
  const auto& effects = saved["compositions"][0]["layers"][0]["effects"];
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_TRUE(effects[0]["sequence_data"].is_string());   // the flattened record with the ICC bytes
  // Base64 spends 4 characters on 3 bytes, and 544 * 4 / 3 is 725 in whole numbers: a string of
  // 725 characters or fewer fails.
  EXPECT_GT(effects[0]["sequence_data"].get<std::string>().size(), 544u * 4 / 3);

  // The same profile folder is given again, so the menu is built from the same profiles and the
  // popup value can be compared as a plain number.
  RestartHost({profile_dir()});
  corvane::Project& opened = host().OpenProject(ProjectPath());
  ASSERT_EQ(opened.compositions().size(), 1u);
  const corvane::ColorSettings settings = opened.compositions()[0]->Settings();
  EXPECT_EQ(settings.working_space, std::optional<std::string>("Display P3"));
  EXPECT_EQ(settings.working_gamma, OCH_KRO_WorkingGamma_2_4);
  EXPECT_FALSE(settings.scene_referred);
  const auto instances = opened.Instances();
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0]->PopupValue(PARAM_INPUT_PROFILE), wide);
  EXPECT_EQ(instances[0]->PopupValue(PARAM_INTENT), 1);
  EXPECT_FALSE(instances[0]->CheckboxValue(PARAM_BLACK_POINT_COMPENSATION));
  EXPECT_DOUBLE_EQ(instances[1]->FloatValue(1), 25.0);
  EXPECT_TRUE(host().ErrorLog().empty());
}

TEST_F(ProjectTest, MissingProfileComesBackEmbedded) {
  host().SaveProject(MakeProject(), ProjectPath());
  // No profile folder this time, so the profile chosen before saving is not installed when the
  // project is opened.
  RestartHost({});
  corvane::Project& opened = host().OpenProject(ProjectPath());
  corvane::EffectInstance& converter = *opened.Instances()[0];
  const PF_ParamDef input = converter.Param(PARAM_INPUT_PROFILE);
  // Values start at 1, so the item count is also the value of the last item: in a menu of 5 items
  // that is 5.
  EXPECT_EQ(converter.PopupValue(PARAM_INPUT_PROFILE), input.popup.item_count);   // "Embedded"
  EXPECT_NE(converter.DoDialog().find("Embedded Input Profile: "), std::string::npos);
}

TEST_F(ProjectTest, SaveReplacesTheFileWholeOrNotAtAll) {
  corvane::Project& project = MakeProject();
  WriteText(ProjectPath(), "previous contents");
  host().SaveProject(project, ProjectPath());
  EXPECT_NE(ReadText(ProjectPath()), "previous contents");
  // The complete saved file, against which the file is compared after the failed save.
  const std::string good = ReadText(ProjectPath());

  host().faults().new_handle_always_fails = true;   // the converter cannot flatten
  EXPECT_THROW(host().SaveProject(project, ProjectPath()), corvane::ProjectError);
  // The fault stays on until it is cleared. Left on, it could make the save into the missing
  // folder below throw for the wrong reason.
  host().faults().new_handle_always_fails = false;
  EXPECT_EQ(ReadText(ProjectPath()), good);
  // Each entry adds 1 if it is a regular file and 0 otherwise, so subfolders of the scratch folder
  // do not count and only shot.json may remain.
  std::size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(scratch_dir())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);   // no temporary file left behind

  EXPECT_THROW(host().SaveProject(project, scratch_dir() / "no" / "such" / "folder.json"), corvane::ProjectError);
  // The failed save must not have created the missing parent folders on its way.
  EXPECT_FALSE(std::filesystem::exists(scratch_dir() / "no"));
}

TEST_F(ProjectTest, LongerMenusOfAnotherMachineOpen) {
  corvane::Project& project = MakeProject();
  const int32_t wide = project.Instances()[0]->PopupValue(PARAM_INPUT_PROFILE);
  host().SaveProject(project, ProjectPath());
  // As saved on a machine with many more profiles: both profile menus and the intent beyond this
  // machine's items.
  nlohmann::json doc = nlohmann::json::parse(ReadText(ProjectPath()));
  // Only the converter's parameter values are changed; its sequence data stays as saved, which is
  // what lets the profile menus find their choice again.
  for (auto& param : doc["compositions"][0]["layers"][0]["effects"][0]["params"]) {
    if (param["index"] == PARAM_INPUT_PROFILE || param["index"] == PARAM_OUTPUT_PROFILE ||
        param["index"] == PARAM_INTENT) {
      param["value"] = 500;
    }
  }
  WriteText(ProjectPath(), doc.dump());
  corvane::EffectInstance& converter = *host().OpenProject(ProjectPath()).Instances()[0];
  EXPECT_EQ(converter.PopupValue(PARAM_INPUT_PROFILE), wide);   // follows the stored choice
  EXPECT_EQ(converter.PopupValue(PARAM_OUTPUT_PROFILE), 1);     // the working space, as stored
  // The intent was saved as 1 and edited to 500; it is expected to come back as the default of the
  // menu's definition, neither of those two numbers.
  EXPECT_EQ(converter.PopupValue(PARAM_INTENT), converter.effect().param_defs[PARAM_INTENT].popup.default_value);
}

TEST_F(ProjectTest, DamagedFilesGiveAClearError) {
  host().SaveProject(MakeProject(), ProjectPath());
  const std::string good = ReadText(ProjectPath());
  // Parses the good text anew on every call, so each case carries its own single damage and edits
  // do not add up.
  auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json doc = nlohmann::json::parse(good);
    edit(doc);
    return doc.dump();
  };
  // The return type is spelled out as a reference; a deduced one would return a copy, and the
  // edits would leave the document unchanged.
  auto effect = [](nlohmann::json& doc) -> nlohmann::json& { return doc["compositions"][0]["layers"][0]["effects"][0]; };
  struct Case {
    const char* name;
    std::string text;
    const char* expected;   // part of the message
  } cases[] = {
      {"empty", "", "damaged"},
      {"truncated", good.substr(0, good.size() / 2), "damaged"},
      {"not an object", "[1, 2]", "damaged"},
      {"other format", edited([](auto& d) { d["format"] = "something-else"; }), "not a project file"},
      {"newer version", edited([](auto& d) { d["version"] = 99; }), "newer version"},
      {"no compositions", edited([](auto& d) { d.erase("compositions"); }), "compositions"},
      {"unknown effect", edited([&](auto& d) { effect(d)["match_name"] = "ACME Blur"; }), "not installed"},
      {"popup below range", edited([&](auto& d) { effect(d)["params"][0]["value"] = 0; }), "menu item"},
      {"popup not whole", edited([&](auto& d) { effect(d)["params"][0]["value"] = 2.5; }), "menu item"},
      {"type mismatch", edited([&](auto& d) { effect(d)["params"][0]["type"] = "checkbox"; }), "is not a checkbox"},
      {"no such parameter", edited([&](auto& d) { effect(d)["params"][0]["index"] = 40; }), "does not exist"},
      {"bad base64", edited([&](auto& d) { effect(d)["sequence_data"] = "@@@@"; }), "base64"},
      {"gamma", edited([](auto& d) { d["compositions"][0]["color_settings"]["working_gamma"] = 7; }), "gamma"},
      {"slider not finite", edited([](auto& d) {
         // A string where the second effect's number belongs, so the message expected is the one
         // about the type.
         d["compositions"][0]["layers"][0]["effects"][1]["params"][0]["value"] = "x";
       }), "wrong type"},
  };
  const std::filesystem::path damaged = scratch_dir() / "damaged.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(damaged, c.text);
    // Taken before each attempt: a project that fails to open must not stay in the host's list,
    // even if the damage is found late in the file.
    const std::size_t projects = host().projects().size();
    // Caught by hand instead of with EXPECT_THROW because the message is examined: it must name
    // the cause and the file's path and end as a sentence.
    try {
      host().OpenProject(damaged);
      ADD_FAILURE() << "opened";
    } catch (const corvane::ProjectError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.expected), std::string::npos) << message;
      EXPECT_NE(message.find(damaged.string()), std::string::npos) << message;
      EXPECT_EQ(message.back(), '.') << message;
    }
    EXPECT_EQ(host().projects().size(), projects);
  }
  EXPECT_THROW(host().OpenProject(scratch_dir() / "absent.json"), corvane::ProjectError);
  EXPECT_THROW(host().OpenProject(scratch_dir()), corvane::ProjectError);   // a folder
}

}  // namespace
