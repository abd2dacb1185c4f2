/*
 * Plans, submits and follows the rendering of a frame sequence as a Slurm job array. A FarmJob
 * cuts its frames into chunks, one array task each, and its folder keeps a JSON manifest, a
 * generated bash script and the logs. NewFarmJob takes over the record of earlier submissions; the
 * script has to be written before SubmitMissingTasks hands it to Slurm and records the new id.
 * SurveyFarmJob merges Slurm's answers, the logs and the files on disk into a report, which
 * WaitForFarmJob polls. Whether a frame is done is decided by its output file, not by its task's
 * state.
 */
#include "tools/studio/farm/Farm.h"

#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "platform/host/AtomicFile.h"
#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/farm/Slurm.h"
#include "tools/studio/session/Frames.h"

namespace tintwell::studio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stored in the manifest under "tintwell_farm_job". ReadFarmJob refuses any other number, so
// raising it shuts out existing job folders.
constexpr int kManifestVersion = 1;

// Paths go into comment lines and #SBATCH lines of the generated script. A line break would end
// such a line and turn the rest of the path into a command.
void RejectLineBreaks(const std::string& text, const std::string& what) {
  if (text.find_first_of("\n\r") != std::string::npos) throw UsageError(what + " must not hold a line break");
}

// A file that cannot be opened reads as an empty string, without an error, so callers that care
// test for it themselves.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileAtomic(const fs::path& path, const std::string& bytes, bool executable = false) {
  try {
    corvane::AtomicOutput out(path);
    out.Write(bytes);
    out.Commit();
  } catch (const corvane::FileWriteError& error) {
    throw Error(error.what());
  }
  // The bits are added after the file is in place, and a failure is ignored: sbatch reads the
  // script and does not need them.
  if (executable) {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
  }
}

// "0-3", "2,5-6": array task numbers as sbatch --array takes them.
std::string ArraySpec(const std::vector<int>& tasks) {
  // Expects ascending numbers without repeats, as TasksWithFramesMissing gives them. For {0, 1, 2,
  // 5}, j runs on to the 2 and writes "0-2", then 5 stands alone: "0-2,5". No tasks give an empty
  // string.
  std::string out;
  for (std::size_t i = 0; i < tasks.size();) {
    std::size_t j = i;
    while (j + 1 < tasks.size() && tasks[j + 1] == tasks[j] + 1) ++j;
    out += (out.empty() ? "" : ",") + std::to_string(tasks[i]) + (j > i ? "-" + std::to_string(tasks[j]) : "");
    i = j + 1;
  }
  return out;
}

// The tasks of an --array spec that submit wrote.
std::set<int> ParseArraySpec(const std::string& spec, const fs::path& manifest) {
  // Undoes ArraySpec: "0-2,5" gives 0, 1, 2 and 5.
  std::set<int> tasks;
  std::istringstream in(spec);
  for (std::string part; std::getline(in, part, ',');) {
    const std::size_t dash = part.find('-');
    try {
      const int a = std::stoi(part.substr(0, dash));
      const int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
      // The limit of a million tasks a range keeps a damaged manifest from filling memory.
      for (int t = a; t <= b && t - a < 1000000; ++t) tasks.insert(t);
    } catch (const std::exception&) {
      // std::stoi throws both on text that is no number and on one too large for an int; either
      // way the manifest is at fault.
      throw Error(Quoted(manifest) + " holds a bad array '" + spec + "'");
    }
  }
  return tasks;
}

// Local time without a zone offset, so stamps from machines in different zones do not compare.
std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

// The output pattern's file name without its frame number and extension: "shot.%04d.exr" -> "shot".
std::string JobName(const std::string& output_pattern) {
  const std::string file = fs::path(output_pattern).filename().string();
  const std::optional<FramePattern> pattern = FramePattern::Parse(file);
  std::string name = pattern ? pattern->prefix + pattern->suffix : file;
  const std::size_t dot = name.rfind('.');
  // For "shot.%04d.exr" the joined parts are "shot..exr"; cutting at the last dot leaves "shot.",
  // and the trimming below takes the other dot off.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  const auto trimmed = [](char c) { return c == '.' || c == '_' || c == '-'; };
  while (!name.empty() && trimmed(name.back())) name.pop_back();
  while (!name.empty() && trimmed(name.front())) name.erase(0, 1);
  // Reached when the name consists of separators only.
  return name.empty() ? "frames" : name;
}

// FNV-1a, 64 bits: a short fixed name for what a job renders.
uint64_t Fnv1a(const std::string& bytes) {
  // The hash goes into FarmJob::Comment, by which submissions are recognised later, so any change
  // here would cut jobs already submitted off from their folders. The bytes are taken as unsigned
  // because sign extension would alter the result for those above 127. The multiplication wraps at
  // 64 bits, as the hash intends.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Run times as a user reads them: "42 s", "5 min 7 s", "2 h 3 min".
std::string Duration(double seconds) {
  // 307 s gives 5 min 7 s, and 7380 s gives 2 h 3 min. Seconds are used alone up to 119, and hours
  // begin at 7200 s, so 7199 s still reads 119 min 59 s.
  const long s = std::lround(seconds);
  if (s < 120) return std::to_string(s) + " s";
  if (s < 7200) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

std::string SignalName(int signal) {
  // Gives null for a number without a known signal; 9 gives "KILL", hence "SIGKILL".
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// "CANCELLED by 1000": the user's name where this machine knows the uid.
std::string UserName(const std::string& uid) {
  // Counts as a uid only if the whole text is a number. Anything else, such as a name, is returned
  // unchanged.
  const std::optional<int> id = [&]() -> std::optional<int> {
    int value = 0;
    const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (uid.empty() || ec != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
    return value;
  }();
  if (!id) return uid;
  passwd entry{}, *found = nullptr;
  char buffer[4096];
  // An unknown uid also returns 0 but leaves found null, so both are tested. The name points into
  // the local buffer and is copied into the result before that goes away.
  if (::getpwuid_r(uid_t(*id), &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return "uid " + uid;
}

// What happened to a task, in a user's words, from what Slurm knows of it.
std::string TaskInWords(const TaskState& s) {
  const std::string after = s.seconds ? " after " + Duration(*s.seconds) : "";
  const std::string on = s.node.empty() ? "" : " on " + s.node;
  // The order of the tests matters. States that name their cause come before signal and exit
  // status, because a task that was cancelled or ran out of time can carry those as well and would
  // then be described by the symptom.
  if (s.state == "PENDING") return s.detail.empty() ? "waiting to start" : "waiting to start (Slurm: " + s.detail + ")";
  if (s.state == "RUNNING") return "running" + on + (s.seconds ? " for " + Duration(*s.seconds) : "");
  if (TaskIsActive(s.state)) return s.detail;
  // Success needs no explanation, so the reason stays empty.
  if (s.state == "COMPLETED") return "";
  if (s.state == "CANCELLED")
    return "cancelled" + (s.cancelled_by.empty() ? std::string() : " by " + UserName(s.cancelled_by)) + after + on;
  if (s.state == "TIMEOUT") return "stopped at its time limit" + after + on;
  if (s.state == "OUT_OF_MEMORY") return "killed for using more memory than its allocation" + after + on;
  if (s.state == "NODE_FAIL" || s.detail == "NodeDown")
    return "its node" + (s.node.empty() ? std::string() : " " + s.node) + " was lost" + after;
  if (s.state == "BOOT_FAIL") return "its node" + (s.node.empty() ? std::string() : " " + s.node) + " failed to boot";
  if (s.state == "PREEMPTED") return "preempted by other work" + after + on;
  if (s.state == "DEADLINE") return "stopped at its deadline" + after + on;
  if (s.signal && *s.signal > 0)
    return "killed by signal " + std::to_string(*s.signal) + " (" + SignalName(*s.signal) + ")" + after + on;
  // A shell reports a child killed by signal n as status 128 + n: 137 is 137 - 128 = 9, SIGKILL.
  // The range covers signals 1 to 31.
  if (s.exit_status && *s.exit_status > 128 && *s.exit_status < 160)
    return "killed by signal " + std::to_string(*s.exit_status - 128) + " (" + SignalName(*s.exit_status - 128) + ")" + after + on;
  if (s.exit_status && *s.exit_status != 0) return "exited with status " + std::to_string(*s.exit_status) + after + on;
  if (s.detail == "JobLaunchFailure") return "could not be started" + on;
  return s.detail.empty() ? "ended " + Lower(s.state) + after + on : s.detail;
}

// Job ids in the order Slurm gave them.
bool EarlierJob(const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; }

// The first line a task's script writes into its log: "tintwell farm: task T of job J renders frames F
// on HOST", among its first lines. Returns F, or nothing for a log of another kind.
std::optional<std::string> LoggedChunk(const fs::path& log) {
  // A log that does not exist reads as having no lines and so gives nothing. Looking at 16 lines
  // at most keeps long logs cheap.
  std::ifstream in(log);
  int lines = 0;
  for (std::string line; lines < 16 && std::getline(in, line); ++lines) {
    constexpr std::string_view kMark = " renders frames ";
    const std::size_t at = line.find(kMark);
    if (line.rfind("tintwell farm: task ", 0) != 0 || at == std::string::npos) continue;
    // The last " on " is the one in front of the host. "... renders frames 1-10 on node2" gives
    // "1-10", which FindSubmissions compares with the chunk's own description.
    const std::size_t end = line.rfind(" on ");
    if (end == std::string::npos || end < at + kMark.size()) return std::nullopt;
    return line.substr(at + kMark.size(), end - at - kMark.size());
  }
  return std::nullopt;
}

// "tasks" and "comment" are derived values. ReadFarmJob does not read them back but works them out
// again from the frames, chunk and paths.
json ToJson(const FarmJob& job) {
  json submissions = json::array();
  for (const auto& s : job.submissions)
    submissions.push_back({{"job_id", s.job_id}, {"array", s.array}, {"submitted", s.submitted}});
  return {{"tintwell_farm_job", kManifestVersion}, {"name", job.name},   {"input", job.input},
          {"output", job.output},                  {"frames", job.frames}, {"chunk", job.chunk},
          {"tasks", job.Tasks()},                  {"comment", job.Comment()},
          {"submissions", submissions}};
}

// The last line of a task's log that says why it stopped: tintwell's error line (not a note, which
// says something while the render goes on), else Slurm's.
std::string FailureLine(const fs::path& log) {
  // Each match replaces the one before, so the last wins, and a tintwell line is preferred to a
  // Slurm line wherever the two stand. A missing log gives an empty string.
  std::ifstream in(log);
  std::string found, slurm;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("tintwell: ", 0) == 0 && line.rfind("tintwell: note: ", 0) != 0) found = line;
    else if (line.find("slurmstepd: error: ***") != std::string::npos) slurm = line;
  }
  return found.empty() ? slurm : found;
}

// How a task ended, in words, from what Slurm's step daemon wrote into its log ("slurmstepd: error:
// *** JOB 81 ON node2 CANCELLED AT 2027-01-04T07:00:00 DUE TO TIME LIMIT ***"): for a task that Slurm
// itself no longer knows. Empty when the log says nothing of it.
std::string LoggedEndInWords(const fs::path& log) {
  // Every matching line overwrites the words so far, so the last one in the log decides.
  std::ifstream in(log);
  std::string words;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("slurmstepd: ", 0) != 0) continue;
    // Tested before the "*** JOB " filter below, which would drop a line that reports the kill
    // without that text.
    if (line.find("oom-kill") != std::string::npos) {
      words = "killed for using more memory than its allocation";
      continue;
    }
    if (line.find("*** JOB ") == std::string::npos) continue;
    std::string node;
    // Skips the four characters of " ON " and reads up to the next blank: "JOB 81 ON node2
    // CANCELLED" gives "node2".
    if (const std::size_t on = line.find(" ON "); on != std::string::npos) {
      const std::size_t end = line.find(' ', on + 4);
      node = line.substr(on + 4, end == std::string::npos ? std::string::npos : end - on - 4);
    }
    const std::string at = node.empty() ? "" : " on " + node;
    // The causes are tested before the plain " CANCELLED AT ", because a line with a cause holds
    // that text too and would be reported as merely cancelled.
    if (line.find("DUE TO TIME LIMIT") != std::string::npos) words = "stopped at its time limit" + at;
    else if (line.find("DUE TO NODE FAILURE") != std::string::npos)
      words = "its node" + (node.empty() ? std::string() : " " + node) + " was lost";
    else if (line.find("DUE TO PREEMPTION") != std::string::npos) words = "preempted by other work" + at;
    else if (line.find(" CANCELLED AT ") != std::string::npos) words = "cancelled" + at;
  }
  return words;
}

// The frames a task wrote and their render time, from render's --json frame objects.
void ReadFrameLog(const fs::path& log, FarmTaskReport& task) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions gives a discarded value for a broken line, such as the last one
    // of a render still writing. It is no object, so the test below skips it.
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "frame" || j.value("status", "") != "written") continue;
    // Counts lines, not files: a frame logged as written twice counts twice. What is done is
    // judged from the files in SurveyFarmJob.
    ++task.rendered;
    if (j.contains("seconds") && j["seconds"].is_number()) task.seconds += j["seconds"].get<double>();
  }
}

std::vector<int> TasksWithFramesMissing(const FarmJob& job) {
  std::vector<int> tasks;
  for (int t = 0; t < job.Tasks(); ++t)
    for (int f : job.TaskFrames(t))
      if (!OutputExists(job.Frame(f))) {
        // One missing frame is enough to list the task. Leaving the inner loop here lists it once,
        // which keeps the numbers ascending and unique for ArraySpec.
        tasks.push_back(t);
        break;
      }
  return tasks;
}

}  // namespace

// Nothing is special to a shell between single quotes except the quote itself. That one closes the
// word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellWord(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string FarmJob::Comment() const {
  // A NUL cannot occur in a path, so text cannot shift from one field to the next and make two
  // different jobs look alike. The chunk size belongs in here because task 2 stands for other
  // frames when it changes. The job's name and its submissions are left out, so the comment stays
  // the same when the job is submitted again.
  std::string what = input + '\0' + output + '\0' + std::to_string(chunk);
  for (int f : frames) what += ',' + std::to_string(f);
  // Sixteen hex digits and the terminating NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a(what)));
  return std::string("tintwell-farm-") + hex;
}

// Gives a value in the form an #SBATCH line can carry: bare, in double quotes or in single quotes,
// whichever it allows. my job becomes "my job". Nothing is returned for a line break, a backslash,
// or blanks or quotes together with both kinds of quotes.
std::optional<std::string> SbatchValue(const std::string& value) {
  if (value.find_first_of("\n\r\\") != std::string::npos) return std::nullopt;
  if (value.find_first_of(" \t'\"") == std::string::npos) return value;
  if (value.find('"') == std::string::npos) return "\"" + value + "\"";
  if (value.find('\'') == std::string::npos) return "'" + value + "'";
  return std::nullopt;
}

// Runs of other characters shrink to one underscore, and none is kept at the ends: "a b(c)" gives
// "a_b_c". It works on bytes, so a letter of several bytes also becomes a single underscore.
std::string SafeJobName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                      c == '-' || c == '+';
    if (safe) out += c;
    else if (out.empty() || out.back() != '_') out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  while (!out.empty() && out.front() == '_') out.erase(0, 1);
  return out.empty() ? "frames" : out;
}

// Rounds up, so a shorter last chunk gets a task of its own: 10 frames in chunks of 4 give 13 / 4
// = 3 tasks. The chunk must be at least 1.
int FarmJob::Tasks() const { return int((frames.size() + std::size_t(chunk) - 1) / std::size_t(chunk)); }

// The last chunk may be short: with 10 frames in chunks of 4, task 2 starts at index 8 and ends at
// min(10, 12), two frames. A number outside the job gives an empty list.
std::vector<int> FarmJob::TaskFrames(int task) const {
  const std::size_t first = std::size_t(task) * std::size_t(chunk);
  if (task < 0 || first >= frames.size()) return {};
  return {frames.begin() + std::ptrdiff_t(first), frames.begin() + std::ptrdiff_t(std::min(frames.size(), first + std::size_t(chunk)))};
}

fs::path FarmJob::Frame(int frame) const { return FormatFrame(output, frame); }

// Has to match the script's --output pattern "task-%A_%a.log", where Slurm puts the array's job id
// and the task number. FindSubmissions takes the same name apart again.
fs::path FarmJob::TaskLog(const std::string& job_id, int task) const {
  return Logs() / ("task-" + job_id + "_" + std::to_string(task) + ".log");
}

// Has to match the file to which the last line of the script sends the render's standard output.
fs::path FarmJob::FrameLog(const std::string& job_id, int task) const {
  return Logs() / ("frames-" + job_id + "_" + std::to_string(task) + ".jsonl");
}

// Builds the description and checks it against an existing folder, but writes nothing;
// WriteFarmJob does that.
FarmJob NewFarmJob(const std::string& input, const std::string& output, const std::vector<int>& frames, int chunk,
                   const std::optional<fs::path>& job_dir, bool refuse_while_active) {
  for (const std::string* pattern : {&input, &output}) RejectLineBreaks(*pattern, "a file name pattern");
  FarmJob job;
  // Absolute, normalized paths hold wherever a task runs. They also give the same Comment, and so
  // the same job, from whichever folder the user submits.
  job.input = fs::absolute(input).lexically_normal().string();
  job.output = fs::absolute(output).lexically_normal().string();
  job.frames = frames;
  job.chunk = chunk;
  job.name = JobName(job.output);
  // By default the folder stands beside the outputs: "shot.%04d.exr" gets "shot.farm".
  job.dir = fs::absolute(job_dir.value_or(fs::path(job.output).parent_path() / (job.name + ".farm"))).lexically_normal();
  const std::string dir = job.dir.string();
  if (dir.find('%') != std::string::npos)
    throw UsageError("the job folder " + Quoted(job.dir) + " holds a '%', which Slurm reads in log names; choose another with --job-dir");
  RejectLineBreaks(dir, "the job folder");
  if (dir.find_first_of("\"\\") != std::string::npos)
    throw UsageError("the job folder " + Quoted(job.dir) +
                     " holds a '\"' or '\\', which sbatch cannot take in a log name; choose another with --job-dir");

  std::error_code ec;
  if (fs::exists(job.Manifest(), ec)) {
    const FarmJob before = ReadFarmJob(job.dir);
    // One folder keeps one job's record: the job of other frames or files gets a folder of its own.
    if (before.input != job.input || before.output != job.output || before.frames != job.frames)
      throw UsageError("the job folder " + Quoted(job.dir) + " holds another farm job (frames " +
                       DescribeFrames(before.frames) + " of " + Quoted(before.output) +
                       "); give this one a folder of its own with --job-dir, or remove that one first");
    // Asked before the record is taken over, because a second submission could render the same
    // frames as one still running.
    if (refuse_while_active) RefuseWhileActive(before);
    // Earlier submissions count only for the same chunks: in other chunks their tasks had other frames.
    if (before.chunk == job.chunk) job.submissions = before.submissions;
  }
  return job;
}

// Must pass before WriteFarmScript runs, which writes a value as it stands if SbatchValue cannot
// quote it.
void CheckSlurmOptions(const FarmSlurmOptions& options) {
  for (const auto& arg : options.sbatch_args) {
    RejectLineBreaks(arg, "an sbatch argument");
    if (arg.empty() || arg[0] != '-' || arg.find_first_of(" \t") != std::string::npos)
      throw UsageError("--sbatch takes one sbatch option without spaces (like --sbatch=--mem=8G), not '" + arg + "'");
    // "--mem=8G" gives "--mem"; without a '=' the whole argument is the name.
    const std::string name = arg.substr(0, arg.find('='));
    if (name.find_first_not_of("-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
      throw UsageError("--sbatch takes an sbatch option such as --mem=8G, not '" + arg + "'");
    if (name == "--comment")
      throw UsageError("--sbatch cannot set --comment: the job script's comment is how status recognises its submissions");
    // The name is shorter than the argument only if there was a '=', so this tests just arguments
    // that carry a value.
    if (name.size() < arg.size() && !SbatchValue(arg.substr(name.size() + 1)))
      throw UsageError("--sbatch '" + arg + "': an #SBATCH line cannot carry a value with both kinds of quotes or a backslash");
  }
  // Stricter than for the job name, because WriteFarmScript puts these two into the script without
  // quotes.
  for (const auto& value : {options.partition, options.time_limit})
    if (value && (value->empty() || value->find_first_of(" \t\n\r'\"\\") != std::string::npos))
      throw UsageError("Slurm partitions and times are one word without quotes: '" + *value + "'");
  if (options.job_name && (options.job_name->empty() || !SbatchValue(*options.job_name)))
    throw UsageError("--job-name " + ShellWord(*options.job_name) +
                     ": an #SBATCH line cannot carry an empty name, nor one with both kinds of quotes, a backslash or a "
                     "line break; choose another");
}

// Paths are tried before job ids, so a folder called "81" in the current directory wins over Slurm
// job 81. Any regular file stands for the folder it lies in, which makes job.sh work.
fs::path FarmJobFolder(const std::string& job) {
  std::error_code ec;
  const fs::path path(job);
  if (fs::is_directory(path, ec)) return fs::absolute(path).lexically_normal();
  if (fs::is_regular_file(path, ec)) return fs::absolute(path).parent_path().lexically_normal();
  const bool id = !job.empty() && job.find_first_not_of("0123456789") == std::string::npos;
  if (!id) throw Error("no farm job " + Quoted(path) + ": give its job folder, its job.sh, or its Slurm job id");
  // Slurm is asked where the script of that job lies; its folder is the job folder.
  const std::optional<fs::path> script = JobScript(job);
  if (!script) throw Error("Slurm does not know job " + job + " (any more); give its job folder instead");
  return script->parent_path();
}

FarmJob ReadFarmJob(const fs::path& dir) {
  FarmJob job;
  job.dir = dir;
  const fs::path manifest = job.Manifest();
  std::error_code ec;
  if (!fs::exists(manifest, ec))
    throw Error("no farm job in " + Quoted(dir) + ": it holds no job.json (see 'tintwell farm submit')");
  // Broken or empty JSON gives a discarded value instead of an exception. It fails the is_object
  // test and so is reported like a foreign file.
  const json j = json::parse(ReadFile(manifest), nullptr, false);
  const Error bad(Quoted(manifest) + " is not a farm job's description");
  if (!j.is_object() || j.value("tintwell_farm_job", 0) != kManifestVersion) throw bad;
  // A missing key or a value of the wrong type throws a json::exception, and all of them end in
  // the same message. Only "submitted" may be absent.
  try {
    job.name = j.at("name").get<std::string>();
    job.input = j.at("input").get<std::string>();
    job.output = j.at("output").get<std::string>();
    job.frames = j.at("frames").get<std::vector<int>>();
    job.chunk = j.at("chunk").get<int>();
    for (const auto& s : j.at("submissions"))
      job.submissions.push_back({s.at("job_id").get<std::string>(), s.at("array").get<std::string>(),
                                 s.value("submitted", std::string())});
  } catch (const json::exception&) {
    throw bad;
  }
  // The rest of the code relies on this: Tasks() divides by the chunk, and SurveyFarmJob takes the
  // first frame.
  if (job.chunk < 1 || job.frames.empty()) throw Error(Quoted(manifest) + " holds no frames to render");
  return job;
}

void WriteFarmJob(const FarmJob& job) {
  std::error_code ec;
  // The log folder has to exist before a job starts, since Slurm does not create the folder of an
  // --output file.
  fs::create_directories(job.Logs(), ec);
  if (ec) throw Error("cannot make the job folder " + Quoted(job.dir) + ": " + ec.message());
  WriteFileAtomic(job.Manifest(), ToJson(job).dump(2) + "\n");
}

// The script renders the job's own copy, so later edits to the original project do not reach tasks
// that are still waiting.
void CopyFarmProject(const FarmJob& job, const fs::path& project) {
  if (fs::absolute(project).lexically_normal() == job.Project()) return;
  // Opened only to find out whether it can be read; ReadFile would turn a failure into an empty
  // project.
  std::ifstream in(project, std::ios::binary);
  if (!in) throw Error("cannot read the project " + Quoted(project));
  WriteFileAtomic(job.Project(), ReadFile(project));
}

// Two kinds of quoting meet here: #SBATCH lines take values from SbatchValue, while the shell
// commands below take words from ShellWord. Neither can stand in for the other.
void WriteFarmScript(const FarmJob& job, const FarmSlurmOptions& options, const fs::path& tintwell,
                     const std::vector<std::string>& render_options,
                     const std::vector<std::pair<std::string, std::string>>& environment) {
  const int tasks = job.Tasks();
  std::ostringstream s;
  s << "#!/bin/bash\n"
    << "# Tintwell farm job '" << job.name << "': frames " << DescribeFrames(job.frames) << " of\n"
    << "#   " << job.output << "\n"
    << "# in " << tasks << " array tasks of " << job.chunk << " frames, written by `tintwell farm submit`.\n"
    << "# Every task renders the frames of its chunk that do not exist yet, so the job can be submitted\n"
    << "# again by hand at any time (`sbatch job.sh`, or `sbatch --array=2 job.sh` for one chunk); follow it\n"
    << "# with `tintwell farm status " << job.dir.string() << "`.\n";
  // The values were checked (CheckSlurmOptions), and the job folder holds neither '"' nor '\\'.
  const auto value = [](const std::string& v) { return SbatchValue(v).value_or(v); };
  // sbatch stops looking for #SBATCH lines at the first command, so all of them come before "set
  // -eu". The array numbers are the task numbers of TaskFrames, 0 to tasks - 1.
  s << "#SBATCH --job-name=" << value(options.job_name.value_or("tintwell-" + SafeJobName(job.name))) << "\n"
    << "#SBATCH --array=0-" << tasks - 1 << "\n"
    << "#SBATCH --cpus-per-task=" << options.cpus_per_task << "\n"
    << "#SBATCH --output=" << value((job.Logs() / "task-%A_%a.log").string()) << "\n"
    << "#SBATCH --comment=" << job.Comment() << "\n";
  if (options.partition) s << "#SBATCH --partition=" << *options.partition << "\n";
  if (options.time_limit) s << "#SBATCH --time=" << *options.time_limit << "\n";
  for (const auto& arg : options.sbatch_args) {
    // Splits at the first '=', so the value may hold more of them, and only the value is quoted.
    const std::size_t eq = arg.find('=');
    s << "#SBATCH " << (eq == std::string::npos ? arg : arg.substr(0, eq + 1) + value(arg.substr(eq + 1))) << "\n";
  }

  s << "\nset -eu\n"
    << "# sbatch hands the submitting shell's environment to every task: tintwell's own settings there do\n"
    << "# not reach the render, which gets what it uses here.\n"
    << "unset ${!TINTWELL_*}\n";
  // Must follow the unset above, which would remove any of these whose name begins with TINTWELL_.
  for (const auto& [name, setting] : environment) s << "export " << name << "=" << ShellWord(setting) << "\n";
  // The ":?" ends the script with this message when it is run directly, without an array task
  // number.
  s << "task=${SLURM_ARRAY_TASK_ID:?submit this script with sbatch: it renders the chunk of its array task}\n"
    << "case $task in\n";
  // Writes one branch per task, such as: 0) frames='1-10' ;;
  for (int t = 0; t < tasks; ++t) s << "  " << t << ") frames=" << ShellWord(DescribeFrames(job.TaskFrames(t))) << " ;;\n";
  // A task number beyond the job, from a --array given by hand, ends with status 2. The "renders
  // frames" line goes to the task's log, where LoggedChunk looks for exactly this wording, so the
  // two have to change together.
  s << "  *) echo \"tintwell farm: this job has tasks 0-" << tasks - 1 << ", not $task\" >&2; exit 2 ;;\n"
    << "esac\n"
    << "# The render's threads are the task's CPUs, as its allocation gives them.\n"
    << "threads=${SLURM_CPUS_PER_TASK:-" << options.cpus_per_task << "}\n"
    << "echo \"tintwell farm: task $task of job ${SLURM_ARRAY_JOB_ID:-?} renders frames $frames on $(hostname)\" >&2\n"
    << "exec";
  // exec replaces the shell with the render, so signals reach the render itself and its exit
  // status becomes that of the task.
  for (const std::string& word : {tintwell.string(), std::string("render"), job.Project().string(), job.input, job.output})
    s << " " << ShellWord(word);
  // --keep-going: a frame that cannot be read or written leaves the rest of the chunk to render.
  s << " \\\n  --frames \"$frames\" --jobs \"$threads\" --skip-existing --keep-going --json --no-progress";
  for (const auto& word : render_options) s << " " << ShellWord(word);
  // Appending keeps the lines of an earlier run of the same task if Slurm starts it again.
  s << " \\\n  >>" << ShellWord((job.Logs() / "frames-").string()) << "\"${SLURM_ARRAY_JOB_ID:-0}_${task}.jsonl\"\n";
  WriteFileAtomic(job.Script(), s.str(), true);
}

namespace {

// Every submission of a job's script that Slurm or the job folder knows of: the ones submit recorded,
// the ones Slurm lists with the script's comment (made by hand, `sbatch --array=3 job.sh`), and the
// ones whose tasks left a log of this job's chunks. For each, the tasks it ran and what Slurm knows.
struct Submissions {
  // Sorted by EarlierJob, shorter ids first, so that 99 comes before 100, which plain text order
  // would reverse. Walking the map therefore goes from the oldest submission to the newest.
  std::map<std::string, std::set<int>, decltype(&EarlierJob)> tasks{&EarlierJob};
  std::map<std::string, ArrayStates> states;
  std::string error;    // Slurm could not be asked about a submission
};

// `end_details`: how the tasks that failed ended, too (one more look at each submission).
Submissions FindSubmissions(const FarmJob& job, bool end_details) {
  // Gathers tasks from three sources, which may overlap; the sets drop the duplicates.
  Submissions found;
  // Asks Slurm once per id and keeps the answer, failed ones included. Only the first error is
  // remembered. The reference it returns stays valid, because a std::map does not move its entries
  // when others are added.
  const auto ask = [&](const std::string& id) -> const ArrayStates& {
    auto it = found.states.find(id);
    if (it == found.states.end()) {
      it = found.states.emplace(id, ArrayTaskStates(id)).first;
      if (!it->second.error.empty() && found.error.empty())
        found.error = "Slurm could not be asked about job " + id + ": " + it->second.error;
    }
    return it->second;
  };
  // Submissions recorded in the manifest count even if Slurm has forgotten them.
  for (const auto& s : job.submissions)
    for (int t : ParseArraySpec(s.array, job.Manifest())) found.tasks[s.job_id].insert(t);
  for (const std::string& id : JobsWithComment(job.Comment()))
    for (const auto& [t, state] : ask(id).tasks)
      if (t >= 0 && t < job.Tasks()) found.tasks[id].insert(t);
  // Logs "task-JOB_TASK.log" of tasks that rendered this job's chunk (others rendered other chunks).
  std::error_code ec;
  // With an error code the loop just ends when the log folder is missing, as in a job never
  // submitted.
  for (fs::directory_iterator it(job.Logs(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    const std::size_t underscore = n.rfind('_');
    if (n.rfind("task-", 0) != 0 || n.size() < 10 || n.substr(n.size() - 4) != ".log" || underscore == std::string::npos)
      continue;
    // "task-81_3.log" has its last underscore at 7, which gives the id "81" and the number "3".
    const std::string id = n.substr(5, underscore - 5), number = n.substr(underscore + 1, n.size() - 4 - underscore - 1);
    int t = -1;
    const auto [stop, bad] = std::from_chars(number.data(), number.data() + number.size(), t);
    // from_chars stops quietly at the first character that is no digit, so the end position is
    // tested as well: "3x" is not task 3.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || bad != std::errc() ||
        stop != number.data() + number.size() || t < 0 || t >= job.Tasks())
      continue;
    // A log without the expected line gives no value, which never equals a text.
    if (LoggedChunk(it->path()) == DescribeFrames(job.TaskFrames(t))) found.tasks[id].insert(t);
  }
  // Makes sure that every id in tasks has an entry in states. RefuseWhileActive depends on it,
  // since at() would throw otherwise.
  for (const auto& [id, tasks] : found.tasks) {
    ask(id);
    if (end_details) AddEndDetails(id, found.states[id]);
  }
  return found;
}

}  // namespace

// Meant for a job named by its Slurm id: the folder found from the id may since have been given
// other frames or chunks, and a report would then speak of the wrong work. The end details are
// left out because only the ids matter.
void CheckJobIsSubmission(const FarmJob& job, const std::string& job_id) {
  const Submissions found = FindSubmissions(job, false);
  if (!found.tasks.count(job_id))
    throw Error("Slurm job " + job_id + " is not a submission of the farm job in " + Quoted(job.dir) +
                   " (its record there is of other chunks or frames now); give the job folder instead");
}

// Only tasks counted as this job's are looked at; a running task that belongs to other chunks of a
// reused folder does not block.
void RefuseWhileActive(const FarmJob& job) {
  const Submissions found = FindSubmissions(job, false);
  for (const auto& [id, tasks] : found.tasks)
    for (const auto& [task, state] : found.states.at(id).tasks)
      if (tasks.count(task) && TaskIsActive(state.state))
        throw Error("job " + id + " of this farm job still has tasks pending or running; wait for it " +
                       "('tintwell farm status " + ShellWord(job.dir.string()) + " --wait') or cancel it ('scancel " +
                       id + "')");
}

// The script must already be written. Tasks still running are not looked for here; NewFarmJob does
// that when asked to refuse.
FarmSubmitReport SubmitMissingTasks(FarmJob& job, bool dry_run) {
  FarmSubmitReport report;
  report.job_dir = job.dir.string();
  report.script = job.Script().string();
  report.output = job.output;
  report.frames = DescribeFrames(job.frames);
  report.tasks = job.Tasks();
  report.chunk = job.chunk;
  const std::vector<int> tasks = TasksWithFramesMissing(job);
  // A dry run reports 0 submitted, while the array still names the tasks that would go out.
  report.tasks_submitted = dry_run ? 0 : tasks.size();
  report.array = ArraySpec(tasks);
  // Comes before the dry run, so a finished job is reported complete either way. It also keeps an
  // empty --array from reaching sbatch.
  if (tasks.empty()) {
    report.status = "complete";
    return report;
  }
  if (dry_run) {
    report.status = "dry_run";
    return report;
  }
  // The option on the command line overrides the script's own #SBATCH --array line. Task numbers
  // keep their meaning, so "2,5" renders just those two chunks.
  report.job_id = SubmitBatchScript({"--array=" + report.array}, job.Script());
  report.status = "submitted";
  // Recorded only once Slurm has accepted the job. Should writing the manifest fail,
  // FindSubmissions can still find the job through its comment while Slurm knows it.
  job.submissions.push_back({report.job_id, report.array, Now()});
  WriteFarmJob(job);
  return report;
}

// Reports each task from one chosen submission and each frame from its file on disk.
FarmStatusReport SurveyFarmJob(const FarmJob& job) {
  FarmStatusReport report;
  report.job_dir = job.dir.string();
  report.name = job.name;
  report.output = job.output;
  report.frames = DescribeFrames(job.frames);
  report.frame_count = job.frames.size();
  report.chunk = job.chunk;
  Submissions found = FindSubmissions(job, true);
  report.slurm_error = found.error;

  // Kept beyond the loop to judge the temporary files at the end.
  std::vector<bool> task_ended(std::size_t(job.Tasks()), false);
  for (int t = 0; t < job.Tasks(); ++t) {
    FarmTaskReport task;
    task.task = t;
    const std::vector<int> frames = job.TaskFrames(t);
    task.frames = DescribeFrames(frames);
    task.state = "NOT_SUBMITTED";
    // The submission that speaks for the task: the latest one running or waiting to run it, else the
    // latest one.
    std::string chosen;
    for (const auto& [id, tasks] : found.tasks) {
      if (!tasks.count(t)) continue;
      const auto& known = found.states[id].tasks;
      const auto st = known.find(t);
      const bool active = st != known.end() && TaskIsActive(st->second.state);
      // Runs from the oldest id to the newest. If 81 is running and 90 has ended, 81 stays; if
      // both have ended, 90 replaces it. The count comes before at(), which would throw for a task
      // that Slurm does not list.
      if (active || chosen.empty() || !found.states[chosen].tasks.count(t) ||
          !TaskIsActive(found.states[chosen].tasks.at(t).state))
        chosen = id;
    }
    bool ended = false;
    if (!chosen.empty()) {
      task.job_id = chosen;
      ArrayStates& known = found.states[chosen];
      // Remains if Slurm does not list the task and there is either no log or no proper answer
      // from Slurm.
      task.state = "UNKNOWN";
      const fs::path log = job.TaskLog(task.job_id, t);
      std::error_code ec;
      if (auto st = known.tasks.find(t); st != known.tasks.end()) {
        const TaskState& state = st->second;
        task.state = state.state;
        task.slurm_reason = state.detail;
        task.reason = TaskInWords(state);
      } else if (known.error.empty() && fs::exists(log, ec)) {
        // A task Slurm no longer knows has ended when it left a log, which may say how.
        task.state = "ENDED";
        task.reason = LoggedEndInWords(log);
      }
      // An unknown task does not count as ended, so its absent frames are reported as missing
      // rather than failed.
      ended = task.state != "UNKNOWN" && !TaskIsActive(task.state);
      task.message = FailureLine(log);
      ReadFrameLog(job.FrameLog(task.job_id, t), task);
    }
    task_ended[std::size_t(t)] = ended;
    for (int f : frames) {
      // The file decides, whatever Slurm says. If frames 1 and 2 of 1-4 exist and the task has
      // ended, two are done and 3 and 4 failed; had the task not ended, these would be missing.
      if (OutputExists(job.Frame(f))) ++task.done;
      else if (ended) task.failed.push_back(f);
      else task.missing.push_back(f);
    }
    report.done += task.done;
    report.failed.insert(report.failed.end(), task.failed.begin(), task.failed.end());
    report.missing.insert(report.missing.end(), task.missing.begin(), task.missing.end());
    report.active = report.active || TaskIsActive(task.state);
    report.tasks.push_back(std::move(task));
  }
  // Temporary files of outputs (".NAME.tmp-..."): a killed render's when the task of its frame has
  // ended, else a render's that is still writing it (or may be: Slurm cannot say).
  std::map<std::string, int> frame_tasks;
  // Maps the file name of each output to its task. emplace keeps the first task should a name
  // occur twice.
  for (int t = 0; t < job.Tasks(); ++t)
    for (int f : job.TaskFrames(t)) frame_tasks.emplace(job.Frame(f).filename().string(), t);
  std::error_code ec;
  // Looks only in the folder of the first frame's output. A folder that does not exist yet ends
  // the loop at once.
  for (fs::directory_iterator it(job.Frame(job.frames.front()).parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    const std::size_t tmp = n.rfind(".tmp-");
    if (n.size() < 2 || n[0] != '.' || tmp == std::string::npos || tmp < 1) continue;
    // ".shot.0001.exr.tmp-x" has ".tmp-" at 14, so the 13 characters after the leading dot give
    // "shot.0001.exr". Temporary files of anything but this job's outputs are skipped.
    const auto frame = frame_tasks.find(n.substr(1, tmp - 1));
    if (frame == frame_tasks.end()) continue;
    (task_ended[std::size_t(frame->second)] && report.slurm_error.empty() ? report.partial_files : report.in_progress_files)
        .push_back(it->path().string());
  }
  // Directory order is unspecified; sorting keeps the report the same from one call to the next.
  std::sort(report.partial_files.begin(), report.partial_files.end());
  std::sort(report.in_progress_files.begin(), report.in_progress_files.end());
  return report;
}

// Surveys before it first sleeps, so a job that has already ended returns at once.
FarmStatusReport WaitForFarmJob(const FarmJob& job, double poll_seconds, const std::function<bool()>& interrupted) {
  for (;;) {
    FarmStatusReport report = SurveyFarmJob(job);
    // Without Slurm's answer a running job could look inactive, and the wait would end too early.
    if (!report.slurm_error.empty()) throw Error("cannot follow the job: " + report.slurm_error);
    if (!report.active) return report;
    // The steady clock does not jump when the system time is changed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(poll_seconds);
    // Sleeps in slices of 100 ms, so an interrupt is noticed soon even with a long poll time. It
    // ends only the waiting; nothing is cancelled in Slurm.
    while (std::chrono::steady_clock::now() < until) {
      if (interrupted())
        throw Error("stopped waiting; the job goes on (tintwell farm status " + ShellWord(job.dir.string()) + ")",
                       kExitCancelled);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace tintwell::studio
