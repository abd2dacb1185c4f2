// tintwell info: the Info text of a saved project's converter (and the amount of an HDR effect).
#include "tools/tintwell/commands/Commands.h"

#include "platform/host/Host.h"

namespace tintwell::cli {
namespace {

// Opens the project in a session, refuses one without effects, checks each effect for an error
// left by opening, and only then reports the descriptions of all of them together. The exit status
// is whatever closing the session returns.
class InfoCommand final : public Command {
 public:
  const char* Name() const override { return "info"; }
  const char* Summary() const override { return "Open a saved project and print the Info text of its converter"; }
  void Define(CLI::App& app) override {
    app.add_option("PROJECT", project_, "A project saved with --save-project")->required();
  }
  int Run(const CommonOptions& common, Reporter& reporter) override {
    Session session(common.Setup(), reporter);
    corvane::Project& project = session.OpenProjectFile(project_);
    const std::vector<corvane::EffectInstance*> instances = project.Instances();
    if (instances.empty()) throw Error("the project '" + project_ + "' holds no effect");
    // LastErr is looked at before DescribeInstances, so a failure from opening is tied to the
    // display name of the effect that had it.
    for (corvane::EffectInstance* fx : instances) session.Check(*fx, fx->LastErr(), "opening " + fx->effect().display_name);
    reporter.Info(project_, session.DescribeInstances(instances));
    return session.Close();
  }

 private:
  std::string project_;
};

}  // namespace

std::unique_ptr<Command> MakeInfoCommand() { return std::make_unique<InfoCommand>(); }

}  // namespace tintwell::cli
