/*
 * Turns the results of tintwell's commands into output: listings, frame lines and summaries go to
 * stdout, notes, warnings and errors to stderr. A reporting method takes a filled report, joins
 * the whole text or JSON document in memory and hands it to Out in one call. A run is told through
 * BeginRun, Frame and EndRun in that order, since Frame's JSON lines repeat the profiles and
 * command that BeginRun kept. Listings are indented JSON, while frames and summaries take one line
 * each, so a script can parse them as they arrive. One non-recursive mutex serializes the writes
 * and has to be released before Out or Error is called.
 */
#include "tools/tintwell/Reporter.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "tools/studio/farm/Farm.h"
#include "tools/studio/session/Frames.h"
#include "tools/tintwell/Progress.h"

namespace tintwell::cli {
namespace {

using Json = nlohmann::json;

// Gives an absent value as JSON null instead of "", so the key stays in the object and a script
// can test it without knowing which fields are optional.
Json NullIfEmpty(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The profiles of a run or a LUT by role, as frame lines and summaries carry them.
Json ProfilesJson(const std::vector<ProfileReport>& profiles) {
  // Starting from object() makes an empty list come out as {} and not null. Roles are the keys, so
  // if two profiles had the same role the later one would replace the earlier.
  Json j = Json::object();
  for (const ProfileReport& p : profiles) j[p.role] = Reporter::ToJson(p);
  return j;
}

// Formats into a fixed buffer of 512 bytes: 511 characters and the terminator, with anything
// longer cut off. Text of unknown length, such as a path, is better joined with + around the call.
// The arguments go through C varargs, so a std::string has to be passed as its c_str().
std::string Printf(const char* format, auto... args) {
  char line[512];
  std::snprintf(line, sizeof line, format, args...);
  return line;
}

// These words are the "kind" values of the JSON menu, so changing one changes what scripts read.
// kProfile has no case of its own and falls to the default, as would a kind added later.
const char* KindName(MenuEntry::Kind kind) {
  switch (kind) {
    case MenuEntry::Kind::kWorking: return "working";
    case MenuEntry::Kind::kSeparator: return "separator";
    case MenuEntry::Kind::kEmbedded: return "embedded";
    default: return "profile";
  }
}

// A module that could not be loaded still yields this object, with an empty "effects" array and
// the reason in "error"; after a good load "error" is null.
Json ModuleJson(const VersionReport& version) {
  Json effects = Json::array();
  for (const EffectReport& effect : version.effects)
    effects.push_back({{"name", effect.name},
                       {"match_name", effect.match_name},
                       {"version", std::to_string(effect.version_major) + "." + std::to_string(effect.version_minor)}});
  // The JSON library reads a braced list as an object when each element is a pair that starts with
  // a string, and as an array otherwise. The nested braces in the functions below rely on that
  // rule.
  return {{"path", version.module.string()}, {"effects", effects}, {"error", NullIfEmpty(version.module_error)}};
}

// Shared by Version, which prints it as the whole document, and About, which nests it under
// "version", so a key added here shows up in both.
Json VersionJson(const VersionReport& version) {
  return {{"tintwell", version.tool},
          {"module", ModuleJson(version)},
          {"engine", {{"name", "Little CMS"}, {"version", version.engine_version}}},
          {"build", version.build}};
}

// An empty effect list is taken to mean that the module was not loaded, and module_error is given
// as the reason. Otherwise the effects are joined with commas: A at 1.2 and B at 2.0 give "module:
// A 1.2, B 2.0 (path)".
std::string ModuleLine(const VersionReport& version) {
  if (version.effects.empty()) return "module: " + version.module.string() + " (not loaded: " + version.module_error + ")";
  std::string line = "module: ";
  for (std::size_t i = 0; i < version.effects.size(); ++i) {
    const EffectReport& e = version.effects[i];
    line += (i ? ", " : "") + e.name + " " + std::to_string(e.version_major) + "." + std::to_string(e.version_minor);
  }
  return line + " (" + version.module.string() + ")";
}

}  // namespace

// Holding the lock over a single write keeps texts from different threads from mixing. The flush
// lets a program reading a pipe see a frame line when it is written, not when the buffer fills. A
// caller that already holds mutex_ would deadlock here.
void Reporter::Out(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Goes to stderr so that stdout holds nothing but the result, which matters when it is JSON being
// piped. Without verbose() the line is dropped before the lock is taken.
void Reporter::Note(const std::string& line) {
  if (!verbose()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Shown by default and dropped under quiet(), unlike Note, which has to be asked for with
// verbose().
void Reporter::Notice(const std::string& line) {
  if (quiet()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "tintwell: note: %s\n", line.c_str());
}

void Reporter::Warning(const std::string& line) {
  if (quiet()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "tintwell: warning: %s\n", line.c_str());
}

// Not subject to quiet(): errors are printed in that mode too. Flushing stdout first keeps the
// earlier output ahead of the message when both streams end in the same terminal or log.
void Reporter::Error(const std::string& message) {
  std::fflush(stdout);
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "tintwell: %s\n", message.c_str());
}

// Static because main also needs it when the command line cannot be parsed, before a Reporter
// exists. An exit status of 130 is reported as "cancelled" and any other as "error"; an empty
// command, when no subcommand was recognized, becomes null. The object has the same "type" as the
// summaries of EndRun and EndLut but fewer keys, so a reader should not expect counts in it.
std::string Reporter::FailureSummary(const std::string& command, const std::string& message, int exit_status) {
  const Json j = {{"type", "summary"},
                  {"command", command.empty() ? Json(nullptr) : Json(command)},
                  {"status", exit_status == 130 ? "cancelled" : "error"},
                  {"exit_status", exit_status},
                  {"error", message}};
  return j.dump() + "\n";
}

// Prints the error line, then under JSON adds a failure summary unless EndRun or EndLut has
// already written one. A script can thus rely on a single summary even when an exception follows
// the end of the run.
void Reporter::Failed(const std::string& command, const std::string& message, int exit_status) {
  Error(message);
  bool summarized = false;
  {
    // The flag is copied in a block of its own so that the lock is gone before Out takes it again.
    std::lock_guard<std::mutex> lock(mutex_);
    summarized = summarized_;
  }
  if (json() && !summarized) Out(FailureSummary(command, message, exit_status));
}

nlohmann::json Reporter::ToJson(const ProfileReport& profile) {
  return {{"description", profile.description},
          {"file", NullIfEmpty(profile.file)},
          {"id", NullIfEmpty(profile.id)},
          {"source", profile.source}};
}

// Works for effects whose setup failed as well. "setup_error" is always present and tells the two
// shapes apart: null means the version, flags and parameter keys follow, a number means
// "setup_message" follows in their place.
nlohmann::json Reporter::ToJson(const EffectReport& e) {
  Json j = {{"name", e.name},
            {"match_name", e.match_name},
            {"category", e.category},
            {"entry_point", e.entry_point},
            {"entry_exported", e.entry_exported},
            {"kind", e.kind},
            {"api_version", std::to_string(e.api_major) + "." + std::to_string(e.api_minor)},
            {"setup_error", e.setup_error ? Json(*e.setup_error) : Json(nullptr)}};
  if (!e.setup_error) {
    j["version"] = std::to_string(e.version_major) + "." + std::to_string(e.version_minor);
    j["version_code"] = e.version_code;
    j["out_flags"] = e.reply_flags;
    j["out_flags2"] = e.reply_flags2;
    j["parameters"] = e.parameters;
    j["options_button"] = NullIfEmpty(e.options_button);
  } else {
    j["setup_message"] = e.setup_message;
  }
  return j;
}

// The text form branches on setup_error in the same way as ToJson, so an effect that failed its
// setup shows the error and its message where the version, flags and parameter count would be.
void Reporter::Effects(const std::filesystem::path& module, const std::vector<EffectReport>& effects) {
  if (json()) {
    Json list = Json::array();
    for (const EffectReport& e : effects) list.push_back(ToJson(e));
    Out(Json::object({{"module", module.string()}, {"effects", list}}).dump(2) + "\n");
    return;
  }
  std::string text = "Module: " + module.string() + "\n\n";
  for (const EffectReport& e : effects) {
    text += e.name + "\n";
    text += "  match name:    " + e.match_name + "\n";
    text += "  category:      " + e.category + "\n";
    text += "  entry point:   " + e.entry_point + (e.entry_exported ? "" : " (not exported)") + "\n";
    text += Printf("  kind:          '%s', effect API %d.%d\n", e.kind.c_str(), e.api_major, e.api_minor);
    if (e.setup_error) {
      text += Printf("  setup failed:  error %d %s\n", *e.setup_error, e.setup_message.c_str());
    } else {
      text += Printf("  version:       %d.%d (0x%X)\n", e.version_major, e.version_minor, e.version_code);
      text += Printf("  out flags:     0x%08X, out flags 2: 0x%08X\n", e.reply_flags, e.reply_flags2);
      text += Printf("  parameters:    %d (input layer included)\n", e.parameters);
      if (!e.options_button.empty()) text += "  options:       \"" + e.options_button + "\"\n";
    }
    text += "\n";
  }
  Out(text);
}

// An effect that has no about text is listed by its name in the text form, so it does not vanish
// from the output. The JSON form passes the empty string on unchanged.
void Reporter::About(const VersionReport& version) {
  if (json()) {
    Json effects = Json::array();
    for (const EffectReport& e : version.effects)
      effects.push_back({{"name", e.name}, {"match_name", e.match_name}, {"about", e.about}});
    Out(Json::object({{"version", VersionJson(version)}, {"effects", effects}}).dump(2) + "\n");
    return;
  }
  std::string text = "tintwell " + version.tool + ", the command-line host of the Tintwell module\n";
  text += "engine: " + version.engine + "; build: " + version.build + "\n\n";
  for (const EffectReport& e : version.effects) text += (e.about.empty() ? e.name : e.about) + "\n\n";
  Out(text);
}

void Reporter::Version(const VersionReport& version) {
  if (json()) {
    Out(VersionJson(version).dump(2) + "\n");
    return;
  }
  Out("tintwell " + version.tool + "\n" + ModuleLine(version) + "\nengine: " + version.engine + "\nbuild: " +
      version.build + "\n");
}

// The JSON document maps the side of a menu to its entries in menu order, which requires the sides
// to differ. The text form prints the same menus as numbered lines, starting with the value of the
// entry.
void Reporter::Profiles(const std::vector<MenuReport>& menus) {
  if (json()) {
    Json document = Json::object();
    for (const MenuReport& menu : menus) {
      Json entries = Json::array();
      for (const MenuEntry& e : menu.entries) {
        Json j = {{"value", e.value}, {"kind", KindName(e.kind)}, {"text", e.text}};
        // The keys depend on the kind: a profile has name, group, file and id, a separator has
        // none of these, and the working and embedded entries have just a name, which may be null.
        if (e.kind == MenuEntry::Kind::kProfile) {
          j["name"] = e.name;
          j["group"] = e.group;
          j["file"] = NullIfEmpty(e.file);
          j["id"] = NullIfEmpty(e.id);
        } else if (e.kind != MenuEntry::Kind::kSeparator) {
          j["name"] = NullIfEmpty(e.name);
        }
        entries.push_back(std::move(j));
      }
      document[menu.side] = std::move(entries);
    }
    Out(document.dump(2) + "\n");
    return;
  }
  std::string text;
  for (std::size_t m = 0; m < menus.size(); ++m) {
    const MenuReport& menu = menus[m];
    // With a single menu the heading is left out. With several, a blank line goes before each
    // heading but the first.
    if (menus.size() > 1) text += (m ? "\n" : "") + menu.title + ":\n";
    for (const MenuEntry& e : menu.entries) {
      // Separators keep their number in the list because they have a value like the other entries;
      // hiding them would leave unexplained gaps in the numbering.
      if (e.kind == MenuEntry::Kind::kSeparator) {
        text += Printf("%4d  ----------------\n", e.value);
        continue;
      }
      // Only the number is formatted by Printf, so a long entry text cannot be cut by its buffer.
      // The tests that follow are ordered: the embedded hint comes first, then an entry with an
      // occurrence above 0 shows its name and file (or "built-in") in any mode, and the remaining
      // entries show their file under verbose() alone.
      std::string line = Printf("%4d  ", e.value) + e.text;
      if (e.kind == MenuEntry::Kind::kEmbedded)
        line += menu.side == "input"
                    ? "  (the input image's own profile with --from embedded, or an ICC file with --from FILE)"
                    : "  (a profile a project keeps, or an ICC file given with --to FILE)";
      else if (e.occurrence > 0)
        line += "  (" + e.name + (e.file.empty() ? std::string(", built-in") : ", " + e.file) + ")";
      else if (verbose() && !e.file.empty())
        line += "  (" + e.file + ")";
      text += line + "\n";
    }
  }
  Out(text);
}

void Reporter::ProfileNames(const std::vector<std::string>& names) {
  if (json()) {
    Out(Json(names).dump(2) + "\n");
    return;
  }
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  Out(text);
}

void Reporter::Info(const std::filesystem::path& project, const std::vector<InstanceReport>& instances) {
  if (json()) {
    Json effects = Json::array();
    for (const InstanceReport& i : instances) {
      Json j = {{"name", i.effect}, {"match_name", i.match_name}, {"info", i.text}};
      // "amount" is left out, not set to null, for an instance that has none; EndRun does the same
      // in its "info" array.
      if (i.amount) j["amount"] = *i.amount;
      effects.push_back(std::move(j));
    }
    Out(Json::object({{"project", project.string()}, {"effects", effects}}).dump(2) + "\n");
    return;
  }
  std::string text;
  // The line break goes in front of each text after the first, and Out adds the last one, so the
  // output ends with one added newline however many instances there are.
  for (const InstanceReport& i : instances) text += (text.empty() ? "" : "\n") + i.text;
  Out(text + "\n");
}

// The JSON form ignores both `what` and quiet(), as the file list is the result a script asked
// for. The sentence in `what` is for people and is dropped under quiet().
void Reporter::Wrote(const std::filesystem::path& folder, const std::vector<std::string>& files, const std::string& what) {
  if (json()) {
    Out(Json::object({{"folder", folder.string()}, {"files", files}}).dump() + "\n");
    return;
  }
  if (quiet()) return;
  Out(what + "\n");
}

// Has to come before the first Frame call, because a FrameReport carries neither the profiles nor
// the command that its JSON line repeats.
void Reporter::BeginRun(const RunReport& run) {
  std::lock_guard<std::mutex> lock(mutex_);
  run_profiles_ = run.profiles;
  run_command_ = run.command;
}

namespace {

// MaxCLL and MaxFALL to a hundredth of a cd/m2.
double Hundredths(double v) { return std::round(v * 100.0) / 100.0; }

// Adds the two values to an existing object, so a frame or run without a measurement simply lacks
// the keys. They are rounded for JSON: 1000.456 becomes 100046 / 100 = 1000.46.
void AddContentLight(Json& j, const ContentLight& light) {
  j["max_cll"] = Hundredths(light.max_cll);
  j["max_fall"] = Hundredths(light.max_fall);
}

std::string ContentLightText(const ContentLight& light) {
  return Printf("MaxCLL %.2f cd/m2, MaxFALL %.2f cd/m2", light.max_cll, light.max_fall);
}

}  // namespace

// Under JSON a line is written for each call, skipped frames included, whatever the verbosity. In
// text mode the report is a verbose note on stderr, and without verbose() nothing is printed.
void Reporter::Frame(const FrameReport& frame) {
  if (json()) {
    Json profiles;
    {
      // Taken just long enough to build the profile object. Out locks the same mutex further down,
      // so this scope must not be widened to include that call.
      std::lock_guard<std::mutex> lock(mutex_);
      profiles = ProfilesJson(run_profiles_);
    }
    Json j = {{"type", "frame"},
              {"command", run_command_},
              {"frame", frame.number ? Json(*frame.number) : Json(nullptr)},
              {"input", frame.input.string()},
              {"output", frame.output.string()},
              {"status", frame.skipped ? "skipped" : "written"},
              {"seconds", frame.seconds},
              {"profiles", profiles}};
    if (frame.light) AddContentLight(j, *frame.light);
    Out(j.dump() + "\n");
    return;
  }
  if (!verbose()) return;
  // A report without a frame number is a single image: it is called "image" here and has a null
  // "frame" in JSON.
  const std::string which = frame.number ? "frame " + std::to_string(*frame.number) : std::string("image");
  if (frame.skipped) Note(which + ": '" + frame.output.string() + "' exists, skipped");
  else Note(which + ": '" + frame.input.string() + "' -> '" + frame.output.string() + "' in " + Printf("%.3f", frame.seconds) + " s" +
            (frame.light ? ", " + ContentLightText(*frame.light) : ""));
}

// Closes a run. Under JSON it writes the summary whatever the status, so failed and cancelled runs
// are covered too; in text mode it prints the timing and content light as verbose notes and then
// the result line, and stays silent when the status is not "ok".
void Reporter::EndRun(const RunReport& run) {
  if (json()) {
    const Json profiles = ProfilesJson(run.profiles);
    Json info = Json::array();
    for (const InstanceReport& i : run.info) {
      Json e = {{"name", i.effect}, {"match_name", i.match_name}, {"info", i.text}};
      if (i.amount) e["amount"] = *i.amount;
      info.push_back(std::move(e));
    }
    Json j = {{"type", "summary"},
              {"command", run.command},
              {"status", run.status},
              {"exit_status", run.exit_status},
              {"error", NullIfEmpty(run.error)},
              {"frames", run.planned},
              {"written", run.written},
              {"skipped", run.skipped},
              {"jobs", run.jobs},
              {"seconds", run.seconds},
              {"output", run.output},
              {"project", run.project ? Json(run.project->string()) : Json(nullptr)},
              {"profiles", profiles}};
    // The info is gathered for any command but attached for "render" alone, so the summaries of
    // other commands do not have the key.
    if (run.command == "render") j["info"] = info;
    if (run.light) AddContentLight(j, *run.light);
    Out(j.dump() + "\n");
    // Locked after Out has returned, since Out needs the mutex itself. The flag then stops Failed
    // from writing a second summary for the same run.
    std::lock_guard<std::mutex> lock(mutex_);
    summarized_ = true;
    return;
  }
  if (run.status != "ok") return;   // the error line says it all
  if (verbose())
    Note(Printf("%zu written, %zu skipped, in %.3f s with %d jobs", run.written, run.skipped, run.seconds, run.jobs));
  if (verbose() && run.light)
    Note((run.sequence ? "content light of the frames written: " : "content light: ") + ContentLightText(*run.light));
  if (quiet()) return;
  std::string text;
  // Three wordings, by the kind of output: separate files into a folder, a numbered sequence, or
  // one image. Three files written and two skipped give "Wrote 3 images, left 2 that exist into
  // out". For a single image a skip replaces the whole sentence, as nothing was written.
  if (run.files) {
    text = Printf("Wrote %zu image%s", run.written, run.written == 1 ? "" : "s");
    if (run.skipped) text += Printf(", left %zu that exist", run.skipped);
    text += " into " + run.output + "\n";
  } else if (run.sequence) {
    text = Printf("Wrote %zu frames", run.written);
    if (run.skipped) text += Printf(", left %zu that exist", run.skipped);
    text += ": " + run.output + " (" + run.frames + ")\n";
  } else if (run.skipped) {
    text = "Left " + run.output + ": it exists\n";
  } else {
    text = "Wrote " + run.output + " (" + run.detail + ")\n";
  }
  // Puts a newline between the texts and one after the last: A and B become "A\nB\n", and an empty
  // list adds nothing.
  for (std::size_t i = 0; i < run.info.size(); ++i) text += (i ? "\n" : "") + run.info[i].text + (i + 1 == run.info.size() ? "\n" : "");
  Out(text);
}

// Three outcomes share this report. "complete" means there was nothing to submit, "dry_run" shows
// the sbatch command that would have run, and any other status is worded as a submitted job. The
// JSON form carries the status as it is and is not silenced by quiet().
void Reporter::FarmSubmitted(const FarmSubmitReport& s) {
  if (json()) {
    const Json j = {{"type", "farm_submit"},
                    {"status", s.status},
                    {"job_dir", s.job_dir},
                    {"script", s.script},
                    {"output", s.output},
                    {"frames", s.frames},
                    {"job_id", NullIfEmpty(s.job_id)},
                    {"array", s.array},
                    {"tasks_submitted", s.tasks_submitted},
                    {"tasks", s.tasks},
                    {"chunk", s.chunk}};
    Out(j.dump() + "\n");
    return;
  }
  if (quiet()) return;
  if (s.status == "complete") {
    Out("Every frame of " + s.output + " (" + s.frames + ") exists; nothing to submit.\n");
  } else if (s.status == "dry_run") {
    Out("Wrote " + s.script + "\nWould run: sbatch --parsable --array=" + s.array + " " + ShellWord(s.script) + "\n");
  } else {
    // The job folder is joined outside Printf because a path may exceed its buffer. It appears
    // twice, once as plain text and once through ShellWord, as the second is part of a command to
    // be typed.
    Out(Printf("Submitted job %s: frames %s in %zu of %d tasks of %d frames (array %s)\n", s.job_id.c_str(),
               s.frames.c_str(), s.tasks_submitted, s.tasks, s.chunk, s.array.c_str()) +
        "Job folder: " + s.job_dir + "\nFollow it with: tintwell farm status " + ShellWord(s.job_dir) + "\n");
  }
}

// Shows a farm job as a table of its tasks followed by totals and advice. The closing lines appear
// when they apply, so a finished job without leftovers ends after the totals. The report is the
// answer to the command, so quiet() is not consulted.
void Reporter::FarmStatus(const FarmStatusReport& r) {
  if (json()) {
    Json tasks = Json::array();
    for (const FarmTaskReport& t : r.tasks)
      tasks.push_back({{"task", t.task},
                       {"frames", t.frames},
                       {"job_id", NullIfEmpty(t.job_id)},
                       {"state", t.state},
                       {"reason", NullIfEmpty(t.reason)},
                       {"slurm_reason", NullIfEmpty(t.slurm_reason)},
                       {"done", t.done},
                       {"failed", t.failed},
                       {"missing", t.missing},
                       {"rendered", t.rendered},
                       {"seconds", t.seconds},
                       {"message", NullIfEmpty(t.message)}});
    const Json j = {{"type", "farm_status"},
                    {"job_dir", r.job_dir},
                    {"name", r.name},
                    {"output", r.output},
                    {"frames", r.frames},
                    {"frame_count", r.frame_count},
                    {"chunk", r.chunk},
                    {"done", r.done},
                    {"failed", r.failed},
                    {"missing", r.missing},
                    {"complete", r.complete()},
                    {"active", r.active},
                    {"partial_files", r.partial_files},
                    {"in_progress_files", r.in_progress_files},
                    {"slurm_error", NullIfEmpty(r.slurm_error)},
                    {"tasks", tasks}};
    Out(j.dump() + "\n");
    return;
  }
  // Names and frame lists may be long: only numbers and short words go through Printf.
  std::string text = "Farm job " + r.name + ": frames " + r.frames + " of " + r.output +
                     Printf(", %zu tasks of %d\n", r.tasks.size(), r.chunk);
  // The widths here have to match those of the rows below: 5, 13, 8, 12, 5, 6 and 7 characters
  // with the same spaces between. Changing one without the other shifts the columns.
  text += Printf("%-5s %-13s %-8s %-12s %5s %6s %7s  %s\n", "task", "frames", "job", "state", "done", "failed",
                 "missing", "note");
  for (const FarmTaskReport& t : r.tasks) {
    // How the task ended in words, then the line of its log that says why.
    std::string note = t.reason.empty() ? t.message : t.message.empty() ? t.reason : t.reason + "; " + t.message;
    // Names the failed frames in front of the explanation. When the task gave neither a reason nor
    // a message, a fixed phrase stands in, so the note never ends at the colon.
    if (!t.failed.empty()) note = "frames " + DescribeFrames(t.failed) + " failed: " + (note.empty() ? "the task ended before its chunk was done" : note);
    std::string frames = t.frames;
    // Pads by hand to the 13 characters of the "frames" column: "1-10" gets 9 spaces. A longer
    // list is kept whole and pushes the rest of its row to the right, since resizing it without
    // this test would cut frames off.
    if (frames.size() < 13) frames.resize(13, ' ');
    // A task without a job id shows "-" for both job and state, because a state has no meaning
    // before there is a job.
    text += Printf("%-5d ", t.task) + frames +
            Printf(" %-8s %-12s %5zu %6zu %7zu  ", t.job_id.empty() ? "-" : t.job_id.c_str(),
                   t.job_id.empty() ? "-" : t.state.c_str(), t.done, t.failed.size(), t.missing.size()) +
            note + "\n";
  }
  text += Printf("%zu of %zu frames done, %zu failed, %zu missing%s\n", r.done, r.frame_count, r.failed.size(),
                 r.missing.size(), r.active ? "; tasks are still pending or running" : "");
  // When the scheduler query failed, the frame counts above are still printed, and this line warns
  // that the state column cannot be relied on.
  if (!r.slurm_error.empty()) text += r.slurm_error + "; task states are unknown\n";
  if (!r.failed.empty()) text += "Failed frames: " + DescribeFrames(r.failed) + "\n";
  if (!r.missing.empty()) text += "Missing frames: " + DescribeFrames(r.missing) + "\n";
  // Leftover temporary files are listed in two groups because the advice is opposite: these belong
  // to tasks that have ended and may be removed, the next group may still be in use. One path is
  // given as an example, which is why the list must not be empty when front() is called.
  if (!r.partial_files.empty())
    text += Printf("Temporary files of killed renders (never complete frames; their tasks have ended, so they may be "
                   "removed): %zu, e.g. ", r.partial_files.size()) +
            r.partial_files.front() + "\n";
  if (!r.in_progress_files.empty())
    text += Printf("Temporary files of renders in progress (their tasks are pending, running or of unknown state; "
                   "leave them): %zu, e.g. ", r.in_progress_files.size()) +
            r.in_progress_files.front() + "\n";
  // Suggested once no task is active and frames are still lacking. While tasks are pending or
  // running, the missing frames may yet arrive, and a resubmission would be premature.
  if (!r.active && !r.complete()) text += "Render the missing frames with: tintwell farm resubmit " + ShellWord(r.job_dir) + "\n";
  Out(text);
}

// Text mode only: under JSON the same files are part of the summary that EndLut writes, and a
// second document here would repeat them.
void Reporter::LutWritten(const LutReport& lut) {
  if (json() || quiet()) return;
  std::string text;
  for (const LutFileReport& l : lut.luts) {
    std::string files;
    // Joins the paths of one LUT with " and ", so a LUT split over two files reads "Wrote a and b:
    // ...".
    for (const auto& file : l.files) files += (files.empty() ? "" : " and ") + file.string();
    text += Printf("Wrote %s: a %dx%dx%d 3D LUT with ", files.c_str(), lut.size, lut.size, lut.size) + l.shaper + ", " +
            lut.conversion + "\n";
    // A LUT in more than one file works only when the files are applied in their stored order, so
    // that order is spelled out by file name. The ffmpeg filter is added if the report has one;
    // otherwise the line just ends.
    if (l.files.size() > 1) {
      text += "Apply " + l.files.front().filename().string() + ", then " + l.files.back().filename().string() +
              ", in this order";
      text += l.ffmpeg.empty() ? std::string(1, '\n') : " (in ffmpeg: -vf " + ShellWord(l.ffmpeg) + ")\n";
    }
  }
  if (lut.config)
    text += "Wrote " + lut.config->string() + ": color spaces \"" + lut.config_input + "\" to \"" + lut.config_output + "\"\n";
  Out(text);
}

// Closes the lut command. Under JSON it writes the one summary, with the files, the config and the
// checks; in text mode LutWritten has already named the files, so just the measurements remain.
void Reporter::EndLut(const LutReport& lut) {
  if (json()) {
    const Json profiles = ProfilesJson(lut.profiles);
    Json luts = Json::array();
    for (const LutFileReport& l : lut.luts) {
      Json files = Json::array();
      for (const auto& file : l.files) files.push_back(file.string());
      luts.push_back({{"files", files}, {"format", l.format}, {"shaper", l.shaper}, {"ffmpeg", NullIfEmpty(l.ffmpeg)}});
    }
    Json checks = Json::array();
    // "range" becomes a JSON array because its braces hold two numbers and no string key: a low of
    // 0 and a high of 1 give two elements, low first.
    for (const LutCheckReport& c : lut.checks)
      checks.push_back({{"file", c.file.string()},
                        {"pixels", c.pixels},
                        {"inside", c.inside},
                        {"range", {c.low, c.high}},
                        {"max_error", c.max_error},
                        {"mean_error", c.mean_error},
                        {"max_relative", c.max_relative},
                        {"mean_relative", c.mean_relative}});
    // "config" and "verify" are null when no config was written or no image was given, so "verify"
    // with an empty "results" array means an image was given but no check was recorded.
    Json j = {{"type", "summary"},
              {"command", "lut"},
              {"status", lut.status},
              {"exit_status", lut.exit_status},
              {"error", NullIfEmpty(lut.error)},
              {"conversion", lut.conversion},
              {"size", lut.size},
              {"luts", luts},
              {"config", lut.config ? Json({{"file", lut.config->string()},
                                            {"input", lut.config_input},
                                            {"output", lut.config_output}})
                                    : Json(nullptr)},
              {"profiles", profiles},
              {"warnings", lut.warnings},
              {"verify", lut.image ? Json({{"image", lut.image->string()}, {"results", checks}}) : Json(nullptr)}};
    Out(j.dump() + "\n");
    // As in EndRun, the lock follows Out, and the flag keeps Failed from adding another summary.
    std::lock_guard<std::mutex> lock(mutex_);
    summarized_ = true;
    return;
  }
  // What --verify measured was asked for, so -q prints it too.
  std::string text;
  // The text reads lut.image without testing it, so a report that has checks must also have its
  // image set.
  for (const LutCheckReport& c : lut.checks) {
    // With no pixel inside the range nothing was compared, and printing the error figures would
    // look like a perfect match. The line says so instead, and the loop goes on with the next
    // file.
    if (c.inside == 0) {
      text += Printf("Verified %s on %s: no pixel has every channel inside %g to %g\n", c.file.string().c_str(),
                     lut.image->string().c_str(), c.low, c.high);
      continue;
    }
    text += Printf("Verified %s on %s with OpenColorIO: max error %.2e, mean %.2e (relative: max %.2e, mean %.2e) over "
                   "%zu of %zu pixels inside %g to %g\n",
                   c.file.string().c_str(), lut.image->string().c_str(), c.max_error, c.mean_error, c.max_relative,
                   c.mean_relative, c.inside, c.pixels, c.low, c.high);
  }
  Out(text);
}

// The caller prepares both forms and this picks one. The text is printed as given, so it has to
// bring its own final newline, whereas the JSON form gets one here.
void Reporter::Listing(const std::string& text, const nlohmann::json& document) {
  Out(json() ? document.dump(2) + "\n" : text);
}

// The caller owns the bar. Under quiet() it still gets an object, only a disabled one, so code
// that advances it needs no test for null.
std::unique_ptr<Progress> Reporter::NewProgress() {
  return std::make_unique<ProgressBar>(!quiet());
}

// The cli:: prefix is needed: a plain Interrupted() would find this member first and call itself
// without end.
bool Reporter::Interrupted() const noexcept { return cli::Interrupted(); }

}  // namespace tintwell::cli
