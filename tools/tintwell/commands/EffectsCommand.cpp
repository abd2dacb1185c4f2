// tintwell effects: what each effect registered and declared at global setup.
#include "tools/tintwell/commands/Commands.h"

#include "platform/host/Host.h"

namespace tintwell::cli {

// Runs an effect's setup and flattens what it registered and declared into a report. The command
// opens a session, builds one report per effect of the host, hands them to the reporter with the
// module, and returns the status of closing the session. Names and entry point are copied before
// the setup error is looked at, so an effect whose setup fails is still listed, with its error.
EffectReport DescribeEffect(corvane::Effect& effect) {
  EffectReport report;
  const PF_Err err = effect.EnsureSetup();
  report.name = effect.display_name;
  report.match_name = effect.match_name;
  report.category = effect.category;
  report.entry_point = effect.entry_point_name;
  report.entry_exported = effect.entry != nullptr;
  // The kind packs four characters into an integer, the first in the top byte: 0x41424344 reads
  // "ABCD". The fifth element ends the string.
  const char kind[5] = {char(effect.kind >> 24), char(effect.kind >> 16), char(effect.kind >> 8), char(effect.kind), 0};
  report.kind = kind;
  report.api_major = effect.api_major;
  report.api_minor = effect.api_minor;
  if (err != PF_Err_NONE) {
    report.setup_error = err;
    report.setup_message = effect.global_setup_out.message;
    // After a failed setup the version, flags, parameters and About text keep their defaults.
    return report;
  }
  const uint32_t v = effect.effect_version;
  report.version_code = v;
  // Major is bits 19 to 21, minor bits 15 to 18: 0x88000 reads as 1.1.
  report.version_major = int((v >> 19) & 0x7);
  report.version_minor = int((v >> 15) & 0xF);
  report.reply_flags = uint32_t(effect.reply_flags);
  report.reply_flags2 = uint32_t(effect.reply_flags2);
  report.parameters = effect.param_count;
  report.options_button = effect.options_button_name;
  PF_Err about_err = PF_Err_NONE;
  report.about = effect.About(&about_err);
  return report;
}

namespace {

class EffectsCommand final : public Command {
 public:
  const char* Name() const override { return "effects"; }
  const char* Summary() const override { return "List the effects the module registered, with their setup"; }
  bool TakesProfileDirs() const override { return false; }
  void Define(CLI::App&) override {}
  int Run(const CommonOptions& common, Reporter& reporter) override {
    Session session(common.Setup(), reporter);
    std::vector<EffectReport> effects;
    for (const auto& effect : session.host().effects()) effects.push_back(DescribeEffect(*effect));
    reporter.Effects(session.module(), effects);
    return session.Close();
  }
};

}  // namespace

std::unique_ptr<Command> MakeEffectsCommand() { return std::make_unique<EffectsCommand>(); }

}  // namespace tintwell::cli
