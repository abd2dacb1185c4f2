// What the subcommands share beyond Command.h: their makers (listed in Commands.cpp) and the pieces
// that more than one of them uses.
#pragma once

#include <algorithm>
#include <memory>

#include "tools/studio/base/Status.h"
#include "tools/studio/session/Work.h"
#include "tools/tintwell/Command.h"

namespace corvane {
class Composition;
class Effect;
class Project;
}

namespace tintwell::cli {

std::unique_ptr<Command> MakeEffectsCommand();
std::unique_ptr<Command> MakeAboutCommand();
std::unique_ptr<Command> MakeProfilesCommand();
std::unique_ptr<Command> MakeConvertCommand();
std::unique_ptr<Command> MakeHdrCommand();
std::unique_ptr<Command> MakeRenderCommand();
std::unique_ptr<Command> MakeInfoCommand();
std::unique_ptr<Command> MakeDemoCommand();
std::unique_ptr<Command> MakeChartCommand();
std::unique_ptr<Command> MakeFarmCommand();
std::unique_ptr<Command> MakeLutCommand();
std::unique_ptr<Command> MakeFormatsCommand();

// The converter's options, as convert, `farm submit convert` and lut take them: --from, --to, the
// linearize options, --intent, --no-bpc, --scene-referred and the project's color settings.
struct ConvertArguments {
  std::string from, to;
  bool linearize_input = false, linearize_output = false, no_bpc = false;
  std::optional<std::string> intent, scene;
  ProjectArguments project;
  std::string layer;   // --layer of the job: the OpenEXR layer whose own profile --from embedded takes

  // `required`: --from and --to must be given (lut takes a project instead).
  void Define(CLI::App& app, bool required);
  void Validate() const;
  bool FromEmbedded() const;
  int Intent() const;      // the Intent popup's value: 1 perceptual ... 4 absolute colorimetric
  int SceneMode() const;   // the Scene-Referred Compensation popup's value: 1 project, 2 on, 3 off
  // The settings these options give (checked).
  ConversionSettings Settings() const;
  // PrepareConversion with these settings.
  PreparedWork Prepare(Session& session, const std::filesystem::path* image) const;
};

// hdr's highlight compression: --amount and the project's color settings.
struct HdrArguments {
  std::optional<std::string> amount;
  ProjectArguments project;

  void Define(CLI::App& app);
  void Validate() const;
  PreparedWork Prepare(Session& session) const;
};

// Renders the planned frames through the work as `command` ("convert", "hdr", "render") with the job's
// options and reports the run (render's with the Info text of its effects); --save-project saves the
// work's project with the frames. Returns the exit status.
int RunWork(Session& session, const PreparedWork& work, const std::string& command, const JobArguments& job,
            const FramePlan& plan);

// An effect as `effects` and `about` report it (global setup is sent if it was not yet).
EffectReport DescribeEffect(corvane::Effect& effect);
// The versions of tintwell, the engine and the build, and the module's when a session is given.
VersionReport CollectVersions(Session* session);
// tintwell --version.
int RunVersion(const CommonOptions& common, Reporter& reporter);

}  // namespace tintwell::cli
