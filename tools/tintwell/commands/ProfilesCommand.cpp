// tintwell profiles: the converter's profile menus as the effect builds them.
#include "tools/tintwell/commands/Commands.h"

#include "tools/studio/profiles/Profiles.h"

namespace tintwell::cli {
namespace {

// Adds the converter to an empty composition and reads the menus from that live instance, input
// side first. Both the menus and their names are collected, and --names decides which of the two
// is reported.
class ProfilesCommand final : public Command {
 public:
  const char* Name() const override { return "profiles"; }
  const char* Summary() const override { return "List the profile menus of the converter with their popup values"; }
  void Define(CLI::App& app) override {
    app.add_option("--side", side_, "Only the input or the output menu")->type_name("input|output");
    app.add_flag("--names", names_,
                 "Only the names that --from and --to take, one a line (for scripts and completion)");
  }
  void Validate() override {
    if (side_) ParseChoice("--side", *side_, {"input", "output"});
  }
  int Run(const CommonOptions& common, Reporter& reporter) override {
    Session session(common.Setup(), reporter);
    corvane::Composition& comp = session.NewComposition({});
    corvane::EffectInstance& fx = session.AddInstance(comp, kConverterMatchName);
    // Without --side both flags are true. "input" is choice 0 and gives true and false; "output"
    // is choice 1 and gives false and true.
    const bool input = !side_ || ParseChoice("--side", *side_, {"input", "output"}) == 0;
    const bool output = !side_ || !input;
    std::vector<MenuReport> menus;
    std::vector<std::string> names;
    for (bool input_side : {true, false}) {
      if (input_side ? !input : !output) continue;
      ProfileMenu menu = ReadProfileMenu(fx, input_side);
      // A name found in both menus is listed once, at its first place, so input names lead. This
      // must run before menu.report is moved away below.
      for (const std::string& name : ProfileNames(menu))
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      menus.push_back(std::move(menu.report));
    }
    if (names_) reporter.ProfileNames(names);
    else reporter.Profiles(menus);
    return session.Close();
  }

 private:
  std::optional<std::string> side_;
  bool names_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeProfilesCommand() { return std::make_unique<ProfilesCommand>(); }

}  // namespace tintwell::cli
