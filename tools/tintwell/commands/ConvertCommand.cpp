// tintwell convert: images between ICC profiles through "Color Profile Converter". The converter's
// options and its set-up (ConvertArguments) serve `farm submit convert` and `lut` as well.
#include "tools/tintwell/commands/Commands.h"

#include <algorithm>
#include <cctype>
#include <cstring>


namespace tintwell::cli {
namespace {


// Converts the planned frames between two ICC profiles with one prepared piece of work. Run plans
// the frames, opens the session, prepares the conversion from the first frame that will be
// written, and leaves rendering and reporting to RunWork. ConvertArguments, defined below, turns
// the option strings into the ConversionSettings used for that preparation.
class ConvertCommand final : public Command {
 public:
  const char* Name() const override { return "convert"; }
  const char* Summary() const override { return "Convert images between ICC profiles (Color Profile Converter)"; }
  bool TouchesImages() const override { return true; }
  // Both groups add their options to the same app, and CLI11 refuses a name added twice, so their
  // option names must stay distinct.
  void Define(CLI::App& app) override {
    job_.Define(app, true);
    conversion_.Define(app, true);
  }
  void Validate() override {
    conversion_.Validate();
    job_.Validate();
  }
  int Run(const CommonOptions& common, Reporter& reporter) override {
    const FramePlan plan = job_.Plan();
    Session session(common.Setup(), reporter);
    // Falls back to the first planned frame when all are skipped. If frames 1 to 3 are planned and
    // 1 is skipped, frame 2 is used. The pointer leads into the plan, which must have at least one
    // frame.
    const PlannedFrame* first = &plan.frames.front();
    for (const PlannedFrame& f : plan.frames)
      if (!f.skip) {
        first = &f;
        break;
      }
    // Must come before Settings(), which copies the layer into the settings.
    conversion_.layer = job_.Layer();
    const ConversionSettings settings = conversion_.Settings();
    PreparedWork work = PrepareConversion(session, settings, &first->input);
    // An embedded source profile can differ from image to image, so a sequence needs more than the
    // first frame's preparation.
    if (settings.FromEmbedded() && plan.frames.size() > 1) PrepareEachFramesProfile(session, settings, plan, *first, work);
    return RunWork(session, work, "convert", job_, plan);
  }

 private:
  JobArguments job_;
  ConvertArguments conversion_;
};

}  // namespace

void ConvertArguments::Define(CLI::App& app, bool required) {
  CLI::Option* from_option =
      app.add_option("--from", from, "Input profile: a menu entry (NAME or NAME#N), 'working', 'embedded' (the image's own) or an ICC file")
          ->type_name("P");
  CLI::Option* to_option =
      app.add_option("--to", to, "Output profile: a menu entry (NAME or NAME#N), 'working' or an ICC file")->type_name("P");
  if (required) {
    from_option->required();
    to_option->required();
  }
  app.add_flag("--linearize-input", linearize_input, "Use the linear variant of the input profile");
  app.add_flag("--linearize-output", linearize_output, "Use the linear variant of the output profile");
  app.add_option("--intent", intent, "Rendering intent (default: relative)")
      ->type_name("perceptual|saturation|relative|absolute");
  app.add_flag("--no-bpc", no_bpc, "Turn black point compensation off");
  app.add_option("--scene-referred", scene, "Scene-referred profile compensation (default: project)")
      ->type_name("project|on|off");
  project.Define(app);
}

void ConvertArguments::Validate() const {
  // Called for the errors they raise on an unknown word; the values are dropped.
  Intent();
  SceneMode();
  // Catches --from "" too, which counts as given for CLI11. It applies even where Define left the
  // two options optional.
  for (const auto* p : {&from, &to})
    if (p->empty()) throw UsageError(std::string(p == &from ? "--from" : "--to") + " needs a profile name");
  project.Settings();
}

bool ConvertArguments::FromEmbedded() const { return NamesEmbedded(from); }

// The parsed word's index starts at 0 and the popup's values at 1: perceptual is 0 + 1 = 1, and
// the default 3 is relative.
int ConvertArguments::Intent() const { return intent ? int(ParseChoice("--intent", *intent, kIntentWords)) + 1 : 3; }

// Counted the same way: off is 2 + 1 = 3, and without the option the project decides (1).
int ConvertArguments::SceneMode() const {
  return scene ? int(ParseChoice("--scene-referred", *scene, kSceneReferredWords)) + 1 : 1;
}

// The layer is no option of this group: the caller sets it beforehand, or it stays empty.
ConversionSettings ConvertArguments::Settings() const {
  ConversionSettings settings;
  settings.from = from;
  settings.to = to;
  settings.linearize_input = linearize_input;
  settings.linearize_output = linearize_output;
  settings.intent = Intent();
  settings.black_point_compensation = !no_bpc;
  settings.scene_referred = SceneMode();
  settings.project = project.Settings();
  settings.layer = layer;
  return settings;
}

// Prepares for one image at most; profiles that change from frame to frame are left to the caller.
PreparedWork ConvertArguments::Prepare(Session& session, const std::filesystem::path* image) const {
  return PrepareConversion(session, Settings(), image);
}

std::unique_ptr<Command> MakeConvertCommand() { return std::make_unique<ConvertCommand>(); }

}  // namespace tintwell::cli
