// tintwell convert: images between ICC profiles through "Color Profile Converter". The converter's
// options and its set-up (ConvertArguments) serve `farm submit convert` and `lut` as well.
#include "tools/tintwell/commands/Commands.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "converter/ConverterParams.h"
#include "converter/SequenceData.h"
#include "host/Xo.h"
#include "platform/host/Host.h"
#include "tools/tintwell/Engine.h"
#include "tools/tintwell/FileColor.h"
#include "tools/tintwell/Profiles.h"
#include "tools/tintwell/Render.h"

namespace tintwell::cli {
namespace {

const std::vector<std::string> kIntents = {"perceptual", "saturation", "relative", "absolute"};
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
  bool TouchesImages() const override { return true; }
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
    const PlannedFrame* first = &plan.frames.front();
    for (const PlannedFrame& f : plan.frames)
      if (!f.skip) {
        first = &f;
        break;
      }
    conversion_.layer = job_.Layer();
    PreparedWork work = conversion_.Prepare(session, &first->input);
    if (conversion_.FromEmbedded() && plan.frames.size() > 1) PrepareEachFramesProfile(session, plan, *first, work);
    return RenderWork(session, work, "convert", job_, plan);
  }

 private:
  // --from embedded on many frames or files: each converts from the profile its own header carries (or
  // its OpenEXR chromaticities). Those that carry the first one's share its converter; each other
  // profile gets a converter of its own, and -v says which frames carry which.
  void PrepareEachFramesProfile(Session& session, const FramePlan& plan, const PlannedFrame& first, PreparedWork& work) {
    const auto key = [](const std::filesystem::path& path) {
      Image header;
      ReadImageInfo(path, header);
      std::vector<uint8_t> k = header.icc;
      if (k.empty() && header.chromaticities) {
        const auto* c = reinterpret_cast<const uint8_t*>(header.chromaticities->data());
        k.assign(c, c + sizeof(float) * 8);
        k.push_back('c');
      }
      return k;
    };
    std::vector<std::pair<std::vector<uint8_t>, const Pipeline*>> known = {{key(first.input), &work.pipeline}};
    std::vector<std::vector<int>> frames_of(1);
    std::vector<std::string> descriptions = {work.profiles.empty() ? std::string() : work.profiles.front().description};
    work.frame_pipelines.assign(plan.frames.size(), &work.pipeline);
    for (std::size_t i = 0; i < plan.frames.size(); ++i) {
      const PlannedFrame& frame = plan.frames[i];
      if (frame.skip) continue;
      const std::vector<uint8_t> k = &frame == &first ? known.front().first : key(frame.input);
      std::size_t at = 0;
      while (at < known.size() && known[at].first != k) ++at;
      if (at == known.size()) {
        others_.push_back(std::make_unique<PreparedWork>(conversion_.Prepare(session, &frame.input)));
        known.emplace_back(k, &others_.back()->pipeline);
        frames_of.emplace_back();
        descriptions.push_back(others_.back()->profiles.empty() ? std::string() : others_.back()->profiles.front().description);
      }
      work.frame_pipelines[i] = known[at].second;
      if (frame.number) frames_of[at].push_back(*frame.number);
    }
    if (known.size() == 1) {
      work.frame_pipelines.clear();
      return;
    }
    std::string note = "the inputs carry " + std::to_string(known.size()) + " profiles, each converted from its own:";
    for (std::size_t g = 0; g < known.size(); ++g)
      note += (g ? "; " : " ") + (frames_of[g].empty() ? std::string("files") : "frames " + DescribeFrames(frames_of[g])) +
              " '" + descriptions[g] + "'";
    session.reporter().Note(note);
  }

  std::vector<std::unique_ptr<PreparedWork>> others_;
  JobArguments job_;
  ConvertArguments conversion_;
};

}  // namespace

std::string IntentName(int popup) {
  static const std::vector<std::string> names = {"perceptual", "saturation", "relative colorimetric", "absolute colorimetric"};
  return popup >= 1 && popup <= 4 ? names[std::size_t(popup - 1)] : names[2];
}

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
  Intent();
  SceneMode();
  for (const auto* p : {&from, &to})
    if (p->empty()) throw UsageError(std::string(p == &from ? "--from" : "--to") + " needs a profile name");
  project.Settings();
}

bool ConvertArguments::FromEmbedded() const {
  return std::ranges::equal(from, std::string_view("embedded"),
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

int ConvertArguments::Intent() const { return intent ? int(ParseChoice("--intent", *intent, kIntents)) + 1 : 3; }

int ConvertArguments::SceneMode() const {
  return scene ? int(ParseChoice("--scene-referred", *scene, kSceneModes)) + 1 : 1;
}

PreparedWork ConvertArguments::Prepare(Session& session, const std::filesystem::path* image) const {
  Reporter& reporter = session.reporter();
  const int intent_value = Intent(), scene_value = SceneMode();
  // An OpenEXR file's chromaticities stand for its profile when it has no ICC profile. Only the
  // file's header is read here; its pixels are read once, by the job.
  std::optional<Image> first_image;
  if (FromEmbedded() && image) {
    first_image.emplace();
    first_image->layer = layer;
    ReadImageInfo(*image, *first_image);
    AdoptChromaticities(*first_image, *image);
  }

  corvane::Composition& comp = session.NewComposition(project.Settings());
  corvane::EffectInstance& fx = session.AddInstance(comp, kConverterMatchName);
  const ProfileMenu in_menu = ReadProfileMenu(fx, true), out_menu = ReadProfileMenu(fx, false);
  const SideChoice from_choice =
      ResolveProfileName(in_menu, from, first_image ? &*first_image : nullptr, image ? image->string() : "", reporter);
  const SideChoice to_choice = ResolveProfileName(out_menu, to, nullptr, "", reporter);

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
  // The DPX header's color fields, when they disagree with the input profile: one note.
  if (const FileColorFields fields = image ? ReadColorFields(*image) : FileColorFields{};
      !fields.transfer.empty() || !fields.colorimetric.empty()) {
    std::string description = from_choice.description;
    if (from_choice.kind == SideChoice::Kind::kMenu)
      description = in_menu.report.entries[std::size_t(from_choice.popup - 1)].text;
    if (from_choice.kind == SideChoice::Kind::kWorking)
      description = ProfileDescription(ProfileFromBytes(session.WorkingSpaceProfile(comp), "the working space"));
    if (const std::string note = ColorFieldsNote(fields, description, *image); !note.empty()) reporter.Notice(note);
  }
  pick(PARAM_INPUT_PROFILE, from_choice, "input profile");
  pick(PARAM_OUTPUT_PROFILE, to_choice, "output profile");
  session.Check(fx, fx.PickCheckbox(PARAM_LINEARIZE_INPUT, linearize_input), "setting Linearize Input");
  session.Check(fx, fx.PickCheckbox(PARAM_LINEARIZE_OUTPUT, linearize_output), "setting Linearize Output");
  session.Check(fx, fx.PickPopup(PARAM_INTENT, intent_value), "setting the intent");
  session.Check(fx, fx.PickCheckbox(PARAM_BLACK_POINT_COMPENSATION, !no_bpc), "setting black point compensation");
  session.Check(fx, fx.PickPopup(PARAM_SCENE_REFERRED_COMPENSATION, scene_value), "setting scene-referred compensation");
  reporter.Note("intent: " + IntentName(intent_value) + "; black point compensation: " +
                (no_bpc ? "off" : "on") + "; scene-referred compensation: " +
                std::vector<std::string>{"project setting", "on", "off"}[std::size_t(scene_value - 1)] +
                "; linearize input: " + (linearize_input ? "on" : "off") + "; linearize output: " +
                (linearize_output ? "on" : "off"));

  // Profiles given as ICC bytes enter the way a reopened project brings them: a flattened record
  // carrying the bytes, handed back through sequence re-setup.
  if (from_choice.kind == SideChoice::Kind::kBytes || to_choice.kind == SideChoice::Kind::kBytes) {
    const std::vector<uint8_t> memory = fx.SequenceBytes();
    if (memory.size() < kSequenceHeaderSize) throw CliError("the converter instance has no sequence data");
    ConverterSequenceData header{};
    std::memcpy(&header, memory.data(), kSequenceHeaderSize);
    if (header.flattened != 0) throw CliError("the converter instance holds unexpected sequence data");
    const std::vector<uint8_t>* slot1 = nullptr;
    const std::vector<uint8_t>* slot2 = nullptr;
    if (from_choice.kind == SideChoice::Kind::kBytes) {
      slot1 = &from_choice.icc;
      header.inputChoice = kChoiceEmbeddedSlot1;
      std::snprintf(header.inputName, sizeof header.inputName, "%s", MenuText(from_choice.description).c_str());
    }
    if (to_choice.kind == SideChoice::Kind::kBytes) {
      slot2 = &to_choice.icc;
      header.outputChoice = kChoiceEmbeddedSlot2;
      std::snprintf(header.outputName, sizeof header.outputName, "%s", MenuText(to_choice.description).c_str());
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
  PreparedWork work;
  work.project = &comp.project();
  work.comp = &comp;
  work.profiles = {used(from_choice, true), used(to_choice, false)};
  work.pipeline.stack = {&fx};
  work.pipeline.output_icc = session.ConverterProfile(fx, comp, false, linearize_output);
  work.pipeline.label = "converting";
  return work;
}

std::unique_ptr<Command> MakeConvertCommand() { return std::make_unique<ConvertCommand>(); }

}  // namespace tintwell::cli
