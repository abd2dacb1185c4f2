// tintwell hdr: highlight compression in the working space through "HDR Highlight Compression".
#include "tools/tintwell/commands/Commands.h"

#include "platform/host/Host.h"
#include "tools/tintwell/Profiles.h"
#include "tools/tintwell/Render.h"

namespace tintwell::cli {
namespace {


class HdrCommand final : public Command {
 public:
  const char* Name() const override { return "hdr"; }
  const char* Summary() const override {
    return "Compress HDR highlights in the working space (HDR Highlight Compression)";
  }
  void Define(CLI::App& app) override {
    job_.Define(app, true);
    app.add_option("--amount", amount_, "Blend with the input, 0 to 100 percent (default: 100)")->type_name("0..100");
    project_.Define(app);
  }
  void Validate() override {
    if (amount_) ParseNumber("--amount", *amount_, 0.0, 100.0);
    project_.Settings();
    job_.Depth();
    job_.Jobs();
  }
  int Run(const CommonOptions& common, Reporter& reporter) override {
    const FramePlan plan = job_.Plan();
    const double amount = amount_ ? ParseNumber("--amount", *amount_, 0.0, 100.0) : 100.0;
    Session session(common.Setup(), reporter);
    corvane::Composition& comp = session.NewComposition(project_.Settings());
    corvane::EffectInstance& fx = session.AddInstance(comp, kHdrMatchName);
    session.Check(fx, fx.PickFloat(kHdrAmountParam, amount), "setting the amount");
    reporter.Note("amount: " + std::to_string(amount) + "%");
    Pipeline pipeline;
    pipeline.stack = {&fx};
    pipeline.output_icc = session.WorkingSpaceProfile(comp);
    pipeline.label = "compressing";
    RunReport run;
    run.command = "hdr";
    run.output = job_.output;
    run.profiles = {ReportProfile("working", pipeline.output_icc, "working")};
    RunJob(session, pipeline, plan, {job_.Depth(), job_.Jobs()}, &comp.project(), job_.ProjectPath(), run);
    reporter.EndRun(run);
    return session.Close();
  }

 private:
  JobArguments job_;
  ProjectArguments project_;
  std::optional<std::string> amount_;
};

}  // namespace

std::unique_ptr<Command> MakeHdrCommand() { return std::make_unique<HdrCommand>(); }

}  // namespace tintwell::cli
