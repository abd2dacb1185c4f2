// tintwell convert: images between ICC profiles through "Color Profile Converter".
#include "tools/tintwell/commands/Commands.h"

#include <cstring>

#include "converter/ConverterParams.h"
#include "converter/SequenceData.h"
#include "host/Xo.h"
#include "platform/host/Host.h"
#include "tools/tintwell/Engine.h"
#include "tools/tintwell/Profiles.h"
#include "tools/tintwell/Render.h"

namespace tintwell::cli {
namespace {

const std::vector<std::string> kIntents = {"perceptual", "saturation", "relative", "absolute"};
const std::vector<std::string> kIntentNames = {"perceptual", "saturation", "relative colorimetric", "absolute colorimetric"};
const std::vector<std::string> kSceneModes = {"project", "on", "off"};

// Writes a record in the flattened form the module stores in projects: header fields big-endian.
void StoreFlattenedHeader(ConverterSequenceData& header) {
  uint32_t* fields[] = {&header.reserved, &header.flattened, reinterpret_cast<uint32_t*>(&header.inputChoice),
                        reinterpret_cast<uint32_t*>(&header.outputChoice), &header.embeddedSize1, &header.embeddedSize2};
  for (uint32_t* field : fields) *field = Xo_LongSwap(*field);
}

class ConvertCommand final : public Command {
 public:
  const char* Name() const override { return "convert"; }
  const char* Summary() const override { return "Convert images between ICC profiles (Color Profile Converter)"; }
  void Define(CLI::App& app) override {
    job_.Define(app, true);
    app.add_option("--from", from_, "Input profile: a menu entry (NAME or NAME#N), 'working', 'embedded' (the image's own) or an ICC file")
        ->required()
        ->type_name("P");
    app.add_option("--to", to_, "Output profile: a menu entry (NAME or NAME#N), 'working' or an ICC file")
        ->required()
        ->type_name("P");
    app.add_flag("--linearize-input", linearize_input_, "Use the linear variant of the input profile");
    app.add_flag("--linearize-output", linearize_output_, "Use the linear variant of the output profile");
    app.add_option("--intent", intent_, "Rendering intent (default: relative)")
        ->type_name("perceptual|saturation|relative|absolute");
    app.add_flag("--no-bpc", no_bpc_, "Turn black point compensation off");
    app.add_option("--scene-referred", scene_, "Scene-referred profile compensation (default: project)")
        ->type_name("project|on|off");
    project_.Define(app);
  }
  void Validate() override {
    if (intent_) ParseChoice("--intent", *intent_, kIntents);
    if (scene_) ParseChoice("--scene-referred", *scene_, kSceneModes);
    for (const auto* p : {&from_, &to_})
      if (p->empty()) throw UsageError(std::string(p == &from_ ? "--from" : "--to") + " needs a profile name");
    project_.Settings();
    job_.Depth();
    job_.Jobs();
  }
  int Run(const CommonOptions& common, Reporter& reporter) override;

 private:
  JobArguments job_;
  ProjectArguments project_;
  std::string from_, to_;
  bool linearize_input_ = false, linearize_output_ = false, no_bpc_ = false;
  std::optional<std::string> intent_, scene_;
};

int ConvertCommand::Run(const CommonOptions& common, Reporter& reporter) {
  const FramePlan plan = job_.Plan();
  const int intent = intent_ ? int(ParseChoice("--intent", *intent_, kIntents)) + 1 : 3;
  const int scene = scene_ ? int(ParseChoice("--scene-referred", *scene_, kSceneModes)) + 1 : 1;
  Session session(common.Setup(), reporter);

  // --from embedded takes the profile of the first frame to render.
  const PlannedFrame* first = &plan.frames.front();
  for (const PlannedFrame& f : plan.frames)
    if (!f.skip) {
      first = &f;
      break;
    }
  std::optional<Image> first_image;
  if (from_ == "embedded" || from_ == "Embedded" || from_ == "EMBEDDED") first_image = ReadImage(first->input);

  corvane::Composition& comp = session.NewComposition(project_.Settings());
  corvane::EffectInstance& fx = session.AddInstance(comp, kConverterMatchName);
  const ProfileMenu in_menu = ReadProfileMenu(fx, true), out_menu = ReadProfileMenu(fx, false);
  const SideChoice from = ResolveProfileName(in_menu, from_, first_image ? &*first_image : nullptr, first->input.string(), reporter);
  const SideChoice to = ResolveProfileName(out_menu, to_, nullptr, "", reporter);

  // The user's picks, as the effect's controls would send them.
  const auto pick = [&](ParamIndex index, const SideChoice& choice, const char* what) {
    // A new instance already shows "Project Working Space"; only another pick is sent.
    if (choice.kind != SideChoice::Kind::kMenu) return;
    session.Check(fx, fx.PickPopup(index, choice.popup), std::string("choosing the ") + what);
    if (fx.PopupValue(index) != choice.popup) {
      const ProfileMenu& menu = index == PARAM_INPUT_PROFILE ? in_menu : out_menu;
      throw CliError(std::string("the ") + what + " '" + menu.report.entries[std::size_t(choice.popup - 1)].text +
                     "' is listed but cannot be opened; the converter fell back to the project working space");
    }
  };
  pick(PARAM_INPUT_PROFILE, from, "input profile");
  pick(PARAM_OUTPUT_PROFILE, to, "output profile");
  session.Check(fx, fx.PickCheckbox(PARAM_LINEARIZE_INPUT, linearize_input_), "setting Linearize Input");
  session.Check(fx, fx.PickCheckbox(PARAM_LINEARIZE_OUTPUT, linearize_output_), "setting Linearize Output");
  session.Check(fx, fx.PickPopup(PARAM_INTENT, intent), "setting the intent");
  session.Check(fx, fx.PickCheckbox(PARAM_BLACK_POINT_COMPENSATION, !no_bpc_), "setting black point compensation");
  session.Check(fx, fx.PickPopup(PARAM_SCENE_REFERRED_COMPENSATION, scene), "setting scene-referred compensation");
  reporter.Note("intent: " + kIntentNames[std::size_t(intent - 1)] + "; black point compensation: " +
                (no_bpc_ ? "off" : "on") + "; scene-referred compensation: " +
                std::vector<std::string>{"project setting", "on", "off"}[std::size_t(scene - 1)] +
                "; linearize input: " + (linearize_input_ ? "on" : "off") + "; linearize output: " +
                (linearize_output_ ? "on" : "off"));

  // Profiles given as ICC bytes enter the way a reopened project brings them: a flattened record
  // carrying the bytes, handed back through sequence re-setup.
  if (from.kind == SideChoice::Kind::kBytes || to.kind == SideChoice::Kind::kBytes) {
    const std::vector<uint8_t> memory = fx.SequenceBytes();
    if (memory.size() < kSequenceHeaderSize) throw CliError("the converter instance has no sequence data");
    ConverterSequenceData header{};
    std::memcpy(&header, memory.data(), kSequenceHeaderSize);
    if (header.flattened != 0) throw CliError("the converter instance holds unexpected sequence data");
    const std::vector<uint8_t>* slot1 = nullptr;
    const std::vector<uint8_t>* slot2 = nullptr;
    if (from.kind == SideChoice::Kind::kBytes) {
      slot1 = &from.icc;
      header.inputChoice = kChoiceEmbeddedSlot1;
      std::snprintf(header.inputName, sizeof header.inputName, "%s", MenuText(from.description).c_str());
    }
    if (to.kind == SideChoice::Kind::kBytes) {
      slot2 = &to.icc;
      header.outputChoice = kChoiceEmbeddedSlot2;
      std::snprintf(header.outputName, sizeof header.outputName, "%s", MenuText(to.description).c_str());
    }
    header.embeddedSize1 = slot1 ? uint32_t(slot1->size()) : 0;
    header.embeddedSize2 = slot2 ? uint32_t(slot2->size()) : 0;
    header.flattened = 1;
    StoreFlattenedHeader(header);
    std::vector<uint8_t> record(kSequenceHeaderSize);
    std::memcpy(record.data(), &header, kSequenceHeaderSize);
    if (slot1) record.insert(record.end(), slot1->begin(), slot1->end());
    if (slot2) record.insert(record.end(), slot2->begin(), slot2->end());
    session.Check(fx, fx.Resetup(record), "loading the ICC profile");
  }

  // What the converter will really use, as it stores it. The module finds a profile that came with a
  // project again in its menu by description: a file that shares its description with a menu entry
  // but not its content would be converted with that entry's profile, so it is refused.
  const auto used = [&](const SideChoice& choice, bool input_side) {
    const std::vector<uint8_t> bytes = session.ConverterProfile(fx, comp, input_side, false);
    const char* role = input_side ? "input" : "output";
    if (choice.kind == SideChoice::Kind::kBytes) {
      const std::string wanted = ProfileId(ProfileFromBytes(choice.icc, choice.source));
      ProfileReport report = ReportProfile(role, bytes, choice.from_image ? "embedded" : "file");
      if (report.id == wanted && !choice.file.empty()) report.file = choice.file;
      if (report.id != wanted) {
        const std::string why = choice.source + " is described '" + choice.description + "' like an entry of the " +
                                role + " menu with other content, and the converter takes such a profile from its menu";
        if (choice.menu_entry)
          throw UsageError(why + "; give --profile-dir folders without the first entry of that name to convert with it");
        reporter.Note(why + ": it converts with '" + report.description + "'" + (report.file.empty() ? "" : " (" + report.file + ")"));
        report.source = "menu";
      }
      return report;
    }
    return ReportProfile(role, bytes, choice.kind == SideChoice::Kind::kWorking ? "working" : "menu");
  };
  RunReport run;
  run.command = "convert";
  run.output = job_.output;
  run.profiles = {used(from, true), used(to, false)};

  Pipeline pipeline;
  pipeline.stack = {&fx};
  pipeline.output_icc = session.ConverterProfile(fx, comp, false, linearize_output_);
  pipeline.label = "converting";
  RunJob(session, pipeline, plan, {job_.Depth(), job_.Jobs()}, &comp.project(), job_.ProjectPath(), run);
  reporter.EndRun(run);
  return session.Close();
}

}  // namespace

std::unique_ptr<Command> MakeConvertCommand() { return std::make_unique<ConvertCommand>(); }

}  // namespace tintwell::cli
