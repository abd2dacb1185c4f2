// Projects saved by an earlier build (tests/fixtures/saved-projects), whose built-in list was shorter:
// every popup value of today's menus after the built-ins has moved since. Reopened, each choice names
// the same profile, at that profile's place in today's menu, and renders as it did.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/converter/ConverterFixture.h"

namespace tintwell_test {
namespace {

const std::filesystem::path kSaved = std::filesystem::path(TINTWELL_SOURCE_DIR) / "tests/fixtures/saved-projects";
constexpr const char* kInstalled = "Fixture Wide RGB";

class SavedProjectTest : public ConverterTest {
 protected:
  void SetUp() override { StartHost({kSaved / "icc"}); }

  // The menu text of the popup value an instance shows for a side.
  std::string Shown(const corvane::EffectInstance& fx, ParamIndex index) {
    const std::vector<std::string> items = PopupItems(converter().param_defs.at(index));
    const int32_t value = fx.PopupValue(index);
    return value >= 1 && std::size_t(value) <= items.size() ? items[std::size_t(value) - 1] : "<none>";
  }
};

struct SavedCase {
  const char* file;
  const char* input;            // the description chosen on each side; null: the working space
  const char* output;
  int32_t saved_input_popup;    // the popup values stored in the file
  int32_t saved_output_popup;
};

TEST_F(SavedProjectTest, ChoicesNameTheSameProfilesAtTheirPlaceInTodaysMenus) {
  const SavedCase cases[] = {
      {"dpx-to-installed.tintwell", kGenericFilmScan, kInstalled, 15, 17},
      {"installed-to-working.tintwell", kInstalled, nullptr, 17, 1},
  };
  for (const SavedCase& c : cases) {
    SCOPED_TRACE(c.file);
    corvane::Project& project = host().OpenProject(kSaved / c.file);
    const std::vector<corvane::EffectInstance*> fx = project.Instances();
    ASSERT_EQ(fx.size(), 1u);
    const RecordFields r = Record(*fx[0]);
    EXPECT_EQ(r.inputChoice, CatalogueIndex(true, c.input));
    EXPECT_EQ(Shown(*fx[0], PARAM_INPUT_PROFILE), c.input);
    // The popup value the file holds now names another entry: the lookup is by description and bytes.
    EXPECT_NE(fx[0]->PopupValue(PARAM_INPUT_PROFILE), c.saved_input_popup);
    if (c.output) {
      EXPECT_EQ(r.outputChoice, CatalogueIndex(false, c.output));
      EXPECT_EQ(Shown(*fx[0], PARAM_OUTPUT_PROFILE), c.output);
      EXPECT_NE(fx[0]->PopupValue(PARAM_OUTPUT_PROFILE), c.saved_output_popup);
    } else {
      EXPECT_EQ(r.outputChoice, -1);
      EXPECT_EQ(fx[0]->PopupValue(PARAM_OUTPUT_PROFILE), 1);
    }
    PF_Err err = -1;
    const std::string output = c.output ? std::string("Output Profile: ") + c.output : "Output Profile: Project Working Space";
    EXPECT_EQ(fx[0]->DoDialog(&err), std::string("Input Profile: ") + c.input + "\n" + output);
    host().CloseProject(project);
  }
}

}  // namespace
}  // namespace tintwell_test
