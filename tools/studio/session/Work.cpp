/*
 * Turns plain settings into effect instances inside a Session and renders planned frames through
 * them. PrepareConversion, PrepareCompression and OpenProjectWork each return a PreparedWork whose
 * project, composition and instance pointers refer to objects held by the session's host, so the
 * session must outlive it. PrepareEachFramesProfile may then add further conversions to that work,
 * for frames whose headers carry other profiles. RenderWork comes last: it chooses the world
 * depth, gives each frame its pipeline and hands everything to RunJob. Bad values and module
 * errors leave these functions as exceptions.
 */
#include "tools/studio/session/Work.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "converter/ConverterParams.h"
#include "converter/SequenceData.h"
#include "host/Xo.h"
#include "platform/host/Host.h"
#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/images/Image.h"
#include "tools/studio/profiles/Engine.h"
#include "tools/studio/profiles/FileColor.h"
#include "tools/studio/profiles/HdrDelivery.h"
#include "tools/studio/profiles/Profiles.h"
#include "tools/studio/session/Listener.h"

namespace tintwell::studio {
namespace {

// Writes a record in the flattened form the module stores in projects: header fields big-endian.
void StoreFlattenedHeader(ConverterSequenceData& header) {
  // The six number fields are swapped in place, so anything that reads them as native values must
  // run before this call. The two names are text and stay as they are.
  uint32_t* fields[] = {&header.reserved, &header.flattened, reinterpret_cast<uint32_t*>(&header.inputChoice),
                        reinterpret_cast<uint32_t*>(&header.outputChoice), &header.embeddedSize1, &header.embeddedSize2};
  for (uint32_t* field : fields) *field = Xo_LongSwap(*field);
}

// "embedded" reads a file's header before the job reads its pixels: a pipe (a FIFO, a character
// device) gives its bytes only once, and opening it again would wait for a writer that has gone.
void CheckReadableTwice(const std::filesystem::path& path) {
  // A missing file, a folder or a failed status passes, which leaves the error to the code that
  // opens the path. An existing file of another non-regular type is refused here, before an open
  // could block on it.
  std::error_code ec;
  const std::filesystem::file_type type = std::filesystem::status(path, ec).type();
  if (!ec && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::not_found &&
      type != std::filesystem::file_type::directory)
    throw UsageError(Quoted(path) + " is a pipe or a device, read only once, and --from embedded reads its "
                     "header before its pixels: name the input profile, or give a file");
}

}  // namespace

// Popup values count from 1, so 2 gives names[1], "saturation". A value outside 1 to 4 gives
// "relative colorimetric" instead of an error; PrepareConversion refuses such values before it
// asks for a name.
std::string IntentName(int popup) {
  static const std::vector<std::string> names = {"perceptual", "saturation", "relative colorimetric", "absolute colorimetric"};
  return popup >= 1 && popup <= 4 ? names[std::size_t(popup - 1)] : names[2];
}

// Only the given name is lowered, so the word compared with must stay in lower case. Lengths must
// match too: "Embedded" is accepted, "embedded2" is not. The cast to unsigned char keeps tolower
// defined for bytes above 127.
bool NamesEmbedded(const std::string& name) {
  return std::ranges::equal(name, std::string_view("embedded"),
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool ConversionSettings::FromEmbedded() const { return NamesEmbedded(from); }

// The order of the steps matters. Numbers are checked before the session gets a new composition,
// the profile names need the menus of a live instance, and ICC bytes are loaded after the picks
// because their record starts from the instance's current sequence data. The profiles for the
// report are read back last, when both sides are final.
PreparedWork PrepareConversion(Session& session, const ConversionSettings& settings, const std::filesystem::path* image) {
  Listener& listener = session.listener();
  const int intent_value = settings.intent, scene_value = settings.scene_referred;
  // Both values arrive as plain integers, from callers that may not have checked them. The scene
  // value is also used as an index further down, so its range must hold from here on.
  if (intent_value < kIntentPerceptual || intent_value > kIntentAbsolute)
    throw UsageError("the intent must be a value from 1 to 4, not " + std::to_string(intent_value));
  if (scene_value < kSceneProject || scene_value > kSceneOff)
    throw UsageError("scene-referred compensation must be a value from 1 to 3, not " + std::to_string(scene_value));
  // An OpenEXR file's chromaticities stand for its profile when it has no ICC profile. Only the
  // file's header is read here; its pixels are read once, by the job.
  std::optional<Image> first_image;
  // With any other profile name first_image stays empty, and ResolveProfileName gets a null image.
  if (settings.FromEmbedded() && image) {
    CheckReadableTwice(*image);
    first_image.emplace();
    // The layer must be set before the header is read, since it says whose profile in an OpenEXR
    // file counts.
    first_image->layer = settings.layer;
    ReadImageInfo(*image, *first_image);
    AdoptChromaticities(*first_image, *image);
  }

  corvane::Composition& comp = session.NewComposition(settings.project);
  corvane::EffectInstance& fx = session.AddInstance(comp, kConverterMatchName);
  // Popup values are one-based positions in these menus: popup 3 is entries[2] of the report.
  const ProfileMenu in_menu = ReadProfileMenu(fx, true), out_menu = ReadProfileMenu(fx, false);
  // The input side alone is given the image, so the output profile cannot be taken from the file
  // being converted.
  const SideChoice from_choice =
      ResolveProfileName(in_menu, settings.from, first_image ? &*first_image : nullptr, image ? image->string() : "", listener);
  const SideChoice to_choice = ResolveProfileName(out_menu, settings.to, nullptr, "", listener);

  // The user's picks, as the effect's controls would send them.
  const auto pick = [&](ParamIndex index, const SideChoice& choice, const char* what) {
    // A new instance already shows "Project Working Space"; only another pick is sent.
    if (choice.kind != SideChoice::Kind::kMenu) return;
    // A pick can return no error and still leave the popup on another entry. The value is
    // therefore read back and compared, or the run would go on with a profile nobody chose.
    session.Check(fx, fx.PickPopup(index, choice.popup), std::string("choosing the ") + what);
    if (fx.PopupValue(index) != choice.popup) {
      const ProfileMenu& menu = index == PARAM_INPUT_PROFILE ? in_menu : out_menu;
      throw Error(std::string("the ") + what + " '" + menu.report.entries[std::size_t(choice.popup - 1)].text +
                     "' is listed but cannot be opened; the converter fell back to the project working space");
    }
  };
  // The DPX header's color fields, when they disagree with the input profile: one note.
  if (const FileColorFields fields = image ? ReadColorFields(*image) : FileColorFields{};
      !fields.transfer.empty() || !fields.colorimetric.empty()) {
    // The note needs the input profile's description. A choice given as bytes brings its own, a
    // menu choice takes its entry's text, and the working space has to be looked up from its ICC
    // bytes.
    std::string description = from_choice.description;
    if (from_choice.kind == SideChoice::Kind::kMenu)
      description = in_menu.report.entries[std::size_t(from_choice.popup - 1)].text;
    if (from_choice.kind == SideChoice::Kind::kWorking)
      description = ProfileDescription(ProfileFromBytes(session.WorkingSpaceProfile(comp), "the working space"));
    // The image pointer can be followed here because the color fields are empty whenever there is
    // no image.
    if (const std::string note = ColorFieldsNote(fields, description, *image); !note.empty()) listener.Notice(note);
  }
  pick(PARAM_INPUT_PROFILE, from_choice, "input profile");
  pick(PARAM_OUTPUT_PROFILE, to_choice, "output profile");
  // Unlike the profile picks, these controls are sent whatever their value, so the outcome does
  // not depend on what a new instance starts with.
  session.Check(fx, fx.PickCheckbox(PARAM_LINEARIZE_INPUT, settings.linearize_input), "setting Linearize Input");
  session.Check(fx, fx.PickCheckbox(PARAM_LINEARIZE_OUTPUT, settings.linearize_output), "setting Linearize Output");
  session.Check(fx, fx.PickPopup(PARAM_INTENT, intent_value), "setting the intent");
  session.Check(fx, fx.PickCheckbox(PARAM_BLACK_POINT_COMPENSATION, settings.black_point_compensation), "setting black point compensation");
  session.Check(fx, fx.PickPopup(PARAM_SCENE_REFERRED_COMPENSATION, scene_value), "setting scene-referred compensation");
  listener.Note("intent: " + IntentName(intent_value) + "; black point compensation: " +
                (settings.black_point_compensation ? "on" : "off") + "; scene-referred compensation: " +
                std::vector<std::string>{"project setting", "on", "off"}[std::size_t(scene_value - 1)] +
                "; linearize input: " + (settings.linearize_input ? "on" : "off") + "; linearize output: " +
                (settings.linearize_output ? "on" : "off"));

  // Profiles given as ICC bytes enter the way a reopened project brings them: a flattened record
  // carrying the bytes, handed back through sequence re-setup.
  if (from_choice.kind == SideChoice::Kind::kBytes || to_choice.kind == SideChoice::Kind::kBytes) {
    // The instance's own record is the base of the new one. Fields not overwritten below, such as
    // the choice of a side that is not given as bytes, carry over unchanged.
    const std::vector<uint8_t> memory = fx.SequenceBytes();
    if (memory.size() < kSequenceHeaderSize) throw Error("the converter instance has no sequence data");
    ConverterSequenceData header{};
    std::memcpy(&header, memory.data(), kSequenceHeaderSize);
    // The fields are read as native values, which holds only for an unflattened record; a
    // flattened one has them swapped.
    if (header.flattened != 0) throw Error("the converter instance holds unexpected sequence data");
    const std::vector<uint8_t>* slot1 = nullptr;
    const std::vector<uint8_t>* slot2 = nullptr;
    // The slots point into from_choice and to_choice, which live until the function returns, so
    // the profile bytes are copied once, into the record.
    if (from_choice.kind == SideChoice::Kind::kBytes) {
      slot1 = &from_choice.icc;
      header.inputChoice = kChoiceEmbeddedSlot1;
      // snprintf cuts a long description to the size of the field and still ends it with a zero
      // byte.
      std::snprintf(header.inputName, sizeof header.inputName, "%s", MenuText(from_choice.description).c_str());
    }
    if (to_choice.kind == SideChoice::Kind::kBytes) {
      slot2 = &to_choice.icc;
      header.outputChoice = kChoiceEmbeddedSlot2;
      std::snprintf(header.outputName, sizeof header.outputName, "%s", MenuText(to_choice.description).c_str());
    }
    // The two sizes tell the reader where each profile lies. With 500 bytes for the input and 300
    // for the output, 800 bytes follow the header and the second profile starts 500 bytes after
    // it. A side without bytes has size 0 and adds nothing.
    header.embeddedSize1 = slot1 ? uint32_t(slot1->size()) : 0;
    header.embeddedSize2 = slot2 ? uint32_t(slot2->size()) : 0;
    // The flag is set before the swap because it is one of the swapped fields. After the swap the
    // header is good only for copying into the record.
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
    // The profile is asked for without linearizing, so that its id can be compared with that of
    // the plain profile the user gave.
    const std::vector<uint8_t> bytes = session.ConverterProfile(fx, comp, input_side, false);
    const char* role = input_side ? "input" : "output";
    if (choice.kind == SideChoice::Kind::kBytes) {
      const std::string wanted = ProfileId(ProfileFromBytes(choice.icc, choice.source));
      ProfileReport report = ReportProfile(role, bytes, choice.from_image ? "embedded" : "file");
      // The file is named in the report only when the converter holds that file's content;
      // otherwise the bytes come from a menu entry.
      if (report.id == wanted && !choice.file.empty()) report.file = choice.file;
      if (report.id != wanted) {
        const std::string why = choice.source + " is described '" + choice.description + "' like an entry of the " +
                                role + " menu with other content, and the converter takes such a profile from its menu";
        // A choice with menu_entry set is refused on a mismatch. Any other choice goes on with the
        // menu's profile, and both the note and the report's source say so.
        if (choice.menu_entry)
          throw UsageError(why + "; give --profile-dir folders without the first entry of that name to convert with it");
        listener.Note(why + ": it converts with '" + report.description + "'" + (report.file.empty() ? "" : " (" + report.file + ")"));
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
  // These bytes follow Linearize Output, while the profiles reported above are the plain ones, so
  // the two can differ.
  work.pipeline.output_icc = session.ConverterProfile(fx, comp, false, settings.linearize_output);
  work.pipeline.label = "converting";
  return work;
}

// Groups the frames by the profile in their headers. The work must already be prepared from
// `first`, whose group is entry 0 with a null pipeline, meaning the work's own. For frames with
// profiles A, B, A, where the first is `first`, one more conversion is prepared for B and
// frame_pipelines becomes null, B's pipeline, null.
void PrepareEachFramesProfile(Session& session, const ConversionSettings& settings, const FramePlan& plan,
                              const PlannedFrame& first, PreparedWork& work) {
  // The key is the ICC bytes, or else the eight chromaticity floats and a 'c', 33 bytes in all.
  // That cannot equal an ICC profile, whose header alone takes 128 bytes. Files with neither share
  // the empty key.
  const auto key = [](const std::filesystem::path& path) {
    CheckReadableTwice(path);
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
  // `known`, `frames_of` and `descriptions` grow together, so one index means the same group in
  // all three.
  std::vector<std::pair<std::vector<uint8_t>, const Pipeline*>> known = {{key(first.input), nullptr}};
  std::vector<std::vector<int>> frames_of(1);
  std::vector<std::string> descriptions = {work.profiles.empty() ? std::string() : work.profiles.front().description};
  work.frame_pipelines.assign(plan.frames.size(), nullptr);
  for (std::size_t i = 0; i < plan.frames.size(); ++i) {
    const PlannedFrame& frame = plan.frames[i];
    if (frame.skip) continue;
    // `first` is recognized by its address in the plan, which saves reading its header again.
    const std::vector<uint8_t> k = &frame == &first ? known.front().first : key(frame.input);
    std::size_t at = 0;
    while (at < known.size() && known[at].first != k) ++at;
    if (at == known.size()) {
      // Each further work sits behind a unique_ptr, so the pipeline address stored in `known`
      // stays valid when `owned` grows.
      work.owned.push_back(std::make_unique<PreparedWork>(PrepareConversion(session, settings, &frame.input)));
      known.emplace_back(k, &work.owned.back()->pipeline);
      frames_of.emplace_back();
      descriptions.push_back(work.owned.back()->profiles.empty() ? std::string() : work.owned.back()->profiles.front().description);
    }
    work.frame_pipelines[i] = known[at].second;
    // Separate files have no frame number; a group without numbers is called "files" in the note.
    if (frame.number) frames_of[at].push_back(*frame.number);
  }
  // With one profile for all frames the list is dropped, and the job runs on the work's own
  // pipeline.
  if (known.size() == 1) {
    work.frame_pipelines.clear();
    return;
  }
  std::string note = "the inputs carry " + std::to_string(known.size()) + " profiles, each converted from its own:";
  for (std::size_t g = 0; g < known.size(); ++g)
    note += (g ? "; " : " ") + (frames_of[g].empty() ? std::string("files") : "frames " + DescribeFrames(frames_of[g])) +
            " '" + descriptions[g] + "'";
  session.listener().Note(note);
}

PreparedWork PrepareCompression(Session& session, double amount, const ProjectSettings& project) {
  // The finite test is needed for NaN, which passes both comparisons because each of them is false
  // for it.
  if (!std::isfinite(amount) || amount < 0 || amount > 100) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", amount);
    throw UsageError(std::string("the amount must be a number from 0 to 100, not ") + text);
  }
  corvane::Composition& comp = session.NewComposition(project);
  corvane::EffectInstance& fx = session.AddInstance(comp, kHdrMatchName);
  session.Check(fx, fx.PickFloat(kHdrAmountParam, amount), "setting the amount");
  session.listener().Note("amount: " + std::to_string(amount) + "%");
  PreparedWork work;
  work.project = &comp.project();
  work.comp = &comp;
  work.pipeline.stack = {&fx};
  work.pipeline.output_icc = session.WorkingSpaceProfile(comp);
  work.pipeline.label = "compressing";
  // The report describes the very bytes the output file carries.
  work.profiles = {ReportProfile("working", work.pipeline.output_icc, "working")};
  return work;
}

PreparedWork OpenProjectWork(Session& session, const std::string& project_path) {
  corvane::Project& project = session.OpenProjectFile(project_path);
  // The first layer that holds effects is rendered, through its stack in order.
  PreparedWork work;
  work.project = &project;
  Pipeline& pipeline = work.pipeline;
  const corvane::Composition* comp = nullptr;
  for (const auto& composition : project.compositions())
    for (const auto& layer : composition->layers())
      if (!layer->effects().empty() && pipeline.stack.empty()) {
        // Once the stack is filled, the emptiness test in the loop keeps later layers out, so
        // effects of two layers never mix.
        for (const auto& fx : layer->effects()) pipeline.stack.push_back(fx.get());
        comp = composition.get();
      }
  if (pipeline.stack.empty()) throw Error("the project '" + project_path + "' holds no effect to render");
  work.comp = comp;
  // Errors from opening are raised here, before the instances are asked for their profiles.
  for (corvane::EffectInstance* fx : pipeline.stack)
    session.Check(*fx, fx->LastErr(), "opening " + fx->effect().display_name);
  for (corvane::EffectInstance* fx : pipeline.stack) {
    if (fx->effect().match_name != kConverterMatchName) continue;
    work.profiles = {ReportProfile("input", session.ConverterProfile(*fx, *comp, true, false), "project"),
                     ReportProfile("output", session.ConverterProfile(*fx, *comp, false, false), "project")};
  }
  if (work.profiles.empty()) work.profiles = {ReportProfile("working", session.WorkingSpaceProfile(*comp), "working")};
  corvane::EffectInstance* last = pipeline.stack.back();
  // The last effect decides the output's profile because it writes the final pixels. A converter
  // there gives its output side, linearized if its saved checkbox says so; any other effect leaves
  // the working space.
  pipeline.output_icc = last->effect().match_name == kConverterMatchName
                            ? session.ConverterProfile(*last, *comp, false, last->CheckboxValue(PARAM_LINEARIZE_OUTPUT))
                            : session.WorkingSpaceProfile(*comp);
  pipeline.label = "rendering";
  return work;
}

// Both sides of each converter are looked at, since decoding such a signal needs the range as much
// as encoding it. A profile without a CICP signal, or whose signal has no built-in profile, does
// not count.
bool ConvertsHdrSignal(Session& session, const PreparedWork& work) {
  if (!work.comp) return false;
  for (corvane::EffectInstance* fx : work.pipeline.stack) {
    if (fx->effect().match_name != kConverterMatchName) continue;
    for (bool input_side : {true, false}) {
      const std::optional<Cicp> cicp = CicpOfProfile(session.ConverterProfile(*fx, *work.comp, input_side, false));
      if (cicp && !BuiltinOfSignal(*cicp).empty()) return true;
    }
  }
  return false;
}

RunReport RenderWork(Session& session, const PreparedWork& work, const std::string& command, const FramePlan& plan,
                     JobOptions options, const std::optional<std::filesystem::path>& project_path,
                     const std::string& output) {
  // A depth given by the user wins, and the profiles are then not examined at all. `options` is a
  // copy, so the caller's depth stays unset.
  if (!options.depth && ConvertsHdrSignal(session, work)) {
    session.listener().Note("float worlds: the conversion decodes or encodes PQ or HLG, whose light above reference "
                            "white integer worlds would clip (--depth chooses another)");
    options.depth = 32;
  }
  // Frames that share the work's own converter are named by none.
  options.frame_pipelines = work.frame_pipelines;
  // Null entries become the work's own pipeline, so the job finds a pointer for every frame in the
  // list. An empty list stays empty.
  for (const Pipeline*& pipeline : options.frame_pipelines)
    if (!pipeline) pipeline = &work.pipeline;
  RunReport run;
  run.command = command;
  run.output = output;
  run.profiles = work.profiles;
  RunJob(session, work.pipeline, plan, options, work.project, project_path, run);
  // The instances are described after the job, and for "render" alone.
  if (command == "render") run.info = session.DescribeInstances(work.pipeline.stack);
  return run;
}

}  // namespace tintwell::studio
