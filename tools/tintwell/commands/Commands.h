// What the subcommands share beyond Command.h: their makers (listed in Commands.cpp) and the pieces
// that more than one of them uses.
#pragma once

#include <algorithm>
#include <memory>

#include "tools/tintwell/Command.h"
#include "tools/tintwell/Status.h"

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

// What a job renders, set up in a session: the project and composition that hold its effects, the
// pipeline of those effects and the profiles the run reports. `convert`, `hdr` and `render` render it
// here; `farm submit` saves it (or checks it) as the project of a farm job; `lut` bakes it.
struct PreparedWork {
  corvane::Project* project = nullptr;
  const corvane::Composition* comp = nullptr;
  Pipeline pipeline;
  std::vector<ProfileReport> profiles;
  // Each frame's pipeline where frames need their own (see JobOptions); they live in the session.
  std::vector<const Pipeline*> frame_pipelines;
};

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
  // A converter in a new composition, set up exactly as its controls would be, with a profile given as
  // ICC bytes entering the way a reopened project brings it. `image` is the file whose own profile
  // --from embedded takes (the first frame to render; none: the caller refused that choice).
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

// render (and lut --project): a saved project opened, with the effects of its first layer that holds
// any, in order.
PreparedWork OpenProjectWork(Session& session, const std::string& project);

// Renders the planned frames through the work as `command` ("convert", "hdr", "render") and reports
// the run (render's with the Info text of its effects); --save-project saves the work's project with
// the frames. Returns the exit status.
int RenderWork(Session& session, const PreparedWork& work, const std::string& command, const JobArguments& job,
               const FramePlan& plan);

// An effect as `effects` and `about` report it (global setup is sent if it was not yet).
EffectReport DescribeEffect(corvane::Effect& effect);
// The versions of tintwell, the engine and the build, and the module's when a session is given.
VersionReport CollectVersions(Session* session);
// tintwell --version.
int RunVersion(const CommonOptions& common, Reporter& reporter);

// "perceptual", "saturation", "relative colorimetric" or "absolute colorimetric" for the Intent popup.
std::string IntentName(int popup);

}  // namespace tintwell::cli
