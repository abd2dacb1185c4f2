// tintwell hdr: highlight compression in the working space through "HDR Highlight Compression".
#include "tools/tintwell/commands/Commands.h"


namespace tintwell::cli {
namespace {

// Runs a highlight compression over the planned frames: job_ holds the frame and output arguments,
// compression_ the effect's own, and RunWork renders what compression_ prepares. HdrArguments is
// defined below, apart from the command, because farm submit takes the same options.
class HdrCommand final : public Command {
 public:
  const char* Name() const override { return "hdr"; }
  const char* Summary() const override {
    return "Compress HDR highlights in the working space (HDR Highlight Compression)";
  }
  bool TouchesImages() const override { return true; }
  void Define(CLI::App& app) override {
    job_.Define(app, true);
    compression_.Define(app);
  }
  void Validate() override {
    compression_.Validate();
    job_.Validate();
  }
  int Run(const CommonOptions& common, Reporter& reporter) override {
    // The frames are planned before the session is opened, so a plan that throws costs no session.
    const FramePlan plan = job_.Plan();
    Session session(common.Setup(), reporter);
    return RunWork(session, compression_.Prepare(session), "hdr", job_, plan);
  }

 private:
  JobArguments job_;
  HdrArguments compression_;
};

}  // namespace

void HdrArguments::Define(CLI::App& app) {
  app.add_option("--amount", amount, "Blend with the input, 0 to 100 percent (default: 100)")->type_name("0..100");
  project.Define(app);
}

// The parsed values are dropped: both calls are made for the errors they raise on bad input.
// Prepare parses the same strings again with the same limits, so the two ranges must stay equal.
void HdrArguments::Validate() const {
  if (amount) ParseNumber("--amount", *amount, 0.0, 100.0);
  project.Settings();
}

PreparedWork HdrArguments::Prepare(Session& session) const {
  return PrepareCompression(session, amount ? ParseNumber("--amount", *amount, 0.0, 100.0) : 100.0, project.Settings());
}

std::unique_ptr<Command> MakeHdrCommand() { return std::make_unique<HdrCommand>(); }

}  // namespace tintwell::cli
