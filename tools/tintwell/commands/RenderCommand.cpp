// tintwell render: open a saved project and render images with the effects of its first layer.
#include "tools/tintwell/commands/Commands.h"

namespace tintwell::cli {
namespace {

class RenderCommand final : public Command {
 public:
  const char* Name() const override { return "render"; }
  const char* Summary() const override { return "Open a saved project, render images with it and print its Info text"; }
  bool TouchesImages() const override { return true; }
  void Define(CLI::App& app) override {
    app.add_option("PROJECT", project_, "A project saved with --save-project")->required();
    job_.Define(app, false);
  }
  void Validate() override {
    job_.Validate();
  }
  int Run(const CommonOptions& common, Reporter& reporter) override {
    const FramePlan plan = job_.Plan();
    Session session(common.Setup(), reporter);
    return RunWork(session, OpenProjectWork(session, project_), "render", job_, plan);
  }

 private:
  std::string project_;
  JobArguments job_;
};

}  // namespace

int RunWork(Session& session, const PreparedWork& work, const std::string& command, const JobArguments& job,
            const FramePlan& plan) {
  // A plain name as written (its escapes undone), a sequence's pattern, or the folder of many files.
  const std::string output = job.output_dir ? *job.output_dir : plan.sequence ? job.output : plan.frames.front().output.string();
  const RunReport run = RenderWork(session, work, command, plan, {job.Depth(), job.Jobs(), job.Write(), job.keep_going, job.Layer(), {}},
                                   job.ProjectPath(), output);
  session.listener().EndRun(run);
  return session.Close();
}

std::unique_ptr<Command> MakeRenderCommand() { return std::make_unique<RenderCommand>(); }

}  // namespace tintwell::cli
