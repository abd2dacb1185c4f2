/*
 * Runs a frame sequence as a Slurm array job and reports how far it has come. NewFarmJob plans the
 * job and checks its paths. WriteFarmJob then makes the folder that CopyFarmProject and
 * WriteFarmScript fill, and SubmitMissingTasks hands the script to sbatch and records the job id
 * in the manifest. Later calls start from ReadFarmJob and combine that manifest with what Slurm
 * says, the task logs and the output files on disk. Whether a frame is done is decided by its
 * output file alone, so a job can be submitted repeatedly and renders only what is missing.
 */
#include "tools/tintwell/Farm.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "platform/host/AtomicFile.h"
#include "tools/tintwell/Frames.h"
#include "tools/tintwell/Progress.h"
#include "tools/tintwell/Slurm.h"
#include "tools/tintwell/Status.h"
#include "tools/tintwell/Text.h"

namespace tintwell::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ReadFarmJob refuses a manifest with any other number, so raising this shuts out the job folders
// that already exist.
constexpr int kManifestVersion = 1;

// Output patterns, the job folder and sbatch arguments land on comment or #SBATCH lines of the
// script, where a line break would turn the rest of the value into a shell command.
void RejectLineBreaks(const std::string& text, const std::string& what) {
  if (text.find_first_of("\n\r") != std::string::npos) throw UsageError(what + " must not hold a line break");
}

// A file that cannot be opened reads as empty. ReadFarmJob then rejects it as bad JSON, and
// CopyFarmProject tests the file itself beforehand.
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
    throw CliError(error.what());
  }
  // The execute bits are a convenience, since sbatch reads the script without them, so a failure
  // to set them is let pass.
  if (executable) {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, ec);
  }
}

// "0-3", "2,5-6": array task numbers as sbatch --array takes them.
std::string ArraySpec(const std::vector<int>& tasks) {
  std::string out;
  // Each round takes one run of consecutive numbers: 0,1,2,5 gives "0-2" and then "5". The list
  // must be ascending and free of duplicates, as TasksWithFramesMissing makes it, and an empty
  // list gives an empty text.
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
  std::set<int> tasks;
  std::istringstream in(spec);
  for (std::string part; std::getline(in, part, ',');) {
    const std::size_t dash = part.find('-');
    try {
      const int a = std::stoi(part.substr(0, dash));
      const int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
      // The cap of a million tasks per range keeps a damaged manifest from filling memory.
      for (int t = a; t <= b && t - a < 1000000; ++t) tasks.insert(t);
    } catch (const std::exception&) {
      throw CliError(Quoted(manifest) + " holds a bad array '" + spec + "'");
    }
  }
  return tasks;
}

// Local time without a zone, meant for people to read.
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
  // For "shot.%04d.exr" this joins "shot." and ".exr" to "shot..exr". Cutting at the last dot
  // leaves "shot.", and trimming leaves "shot". A name such as "_%04d.exr" trims away to nothing
  // and becomes "frames".
  std::string name = pattern ? pattern->prefix + pattern->suffix : file;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  const auto trimmed = [](char c) { return c == '.' || c == '_' || c == '-'; };
  while (!name.empty() && trimmed(name.back())) name.pop_back();
  while (!name.empty() && trimmed(name.front())) name.erase(0, 1);
  return name.empty() ? "frames" : name;
}

// A value on an #SBATCH line: sbatch splits those lines at blanks and reads quotes, so a value with
// blanks or quotes goes in double quotes (the job folder refuses '"' and '\\').
std::string SbatchWord(const std::string& value) {
  return value.find_first_of(" \t'") == std::string::npos ? value : "\"" + value + "\"";
}

// The task count is written for readers only: ReadFarmJob derives it again from frames and chunk.
// The folder is not recorded, because it is known from where the manifest was found.
json ToJson(const FarmJob& job) {
  json submissions = json::array();
  for (const auto& s : job.submissions)
    submissions.push_back({{"job_id", s.job_id}, {"array", s.array}, {"submitted", s.submitted}});
  return {{"tintwell_farm_job", kManifestVersion}, {"name", job.name},   {"input", job.input},
          {"output", job.output},                  {"frames", job.frames}, {"chunk", job.chunk},
          {"tasks", job.Tasks()},                  {"submissions", submissions}};
}

// The last line of a task's log that says why it stopped: tintwell's error line, else Slurm's.
std::string FailureLine(const fs::path& log) {
  // A log that does not exist gives an empty text. Later lines replace earlier ones, so the last
  // failure wins when a log holds several.
  std::ifstream in(log);
  std::string found, slurm;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("tintwell: ", 0) == 0) found = line;
    else if (line.find("slurmstepd: error: ***") != std::string::npos) slurm = line;
  }
  return found.empty() ? slurm : found;
}

// The frames a task wrote and their render time, from render's --json frame objects.
void ReadFrameLog(const fs::path& log, FarmTaskReport& task) {
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a line cut off by a killed render into a value that is no
    // object, and the next test skips it.
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "frame" || j.value("status", "") != "written") continue;
    // Counts are added to the report, so the caller must pass one that starts at zero.
    ++task.rendered;
    if (j.contains("seconds") && j["seconds"].is_number()) task.seconds += j["seconds"].get<double>();
  }
}

// One missing frame is enough to list a task, and the break keeps it from being listed twice.
// Tasks come out in ascending order, which ArraySpec relies on.
std::vector<int> TasksWithFramesMissing(const FarmJob& job) {
  std::vector<int> tasks;
  for (int t = 0; t < job.Tasks(); ++t)
    for (int f : job.TaskFrames(t))
      if (!OutputExists(job.Frame(f))) {
        tasks.push_back(t);
        break;
      }
  return tasks;
}

}  // namespace

// Within single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s'. An empty word stays a word, ''.
std::string ShellWord(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Rounds up, so a short last chunk gets its own task: 10 frames in chunks of 4 make (10 + 3) / 4 =
// 3 tasks. The chunk must be at least 1, or this divides by zero.
int FarmJob::Tasks() const { return int((frames.size() + std::size_t(chunk) - 1) / std::size_t(chunk)); }

// With 10 frames in chunks of 4, task 2 starts at index 8 and ends at min(10, 12), which is two
// frames. Task 3 would start at 12 and gets an empty list, as does a negative task.
std::vector<int> FarmJob::TaskFrames(int task) const {
  const std::size_t first = std::size_t(task) * std::size_t(chunk);
  if (task < 0 || first >= frames.size()) return {};
  return {frames.begin() + std::ptrdiff_t(first), frames.begin() + std::ptrdiff_t(std::min(frames.size(), first + std::size_t(chunk)))};
}

fs::path FarmJob::Frame(int frame) const { return FormatFrame(output, frame); }

// Must match the "task-%A_%a.log" that WriteFarmScript gives to sbatch, where %A is the job id and
// %a the task. Otherwise the survey finds no logs.
fs::path FarmJob::TaskLog(const std::string& job_id, int task) const {
  return Logs() / ("task-" + job_id + "_" + std::to_string(task) + ".log");
}

// Must match the file name at the end of the script's render command, which the shell puts
// together from Slurm's variables.
fs::path FarmJob::FrameLog(const std::string& job_id, int task) const {
  return Logs() / ("frames-" + job_id + "_" + std::to_string(task) + ".jsonl");
}

// Plans a job without writing anything. Paths are made absolute because the tasks and later status
// calls may start in another directory. Without a given folder the job goes beside its output:
// /a/shot.%04d.exr gets /a/shot.farm.
FarmJob NewFarmJob(const std::string& input, const std::string& output, const std::vector<int>& frames, int chunk,
                   const std::optional<fs::path>& job_dir, bool refuse_while_active) {
  for (const std::string* pattern : {&input, &output}) RejectLineBreaks(*pattern, "a file name pattern");
  FarmJob job;
  job.input = fs::absolute(input).lexically_normal().string();
  job.output = fs::absolute(output).lexically_normal().string();
  job.frames = frames;
  job.chunk = chunk;
  job.name = JobName(job.output);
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
    // Earlier submissions count only for the same frames in the same chunks.
    const FarmJob before = ReadFarmJob(job.dir);
    // Tested before the comparison, so tasks still queued or running block the folder even when
    // the new job has other frames.
    if (refuse_while_active) RefuseWhileActive(before);
    // Task numbers mean the same frames only while list and chunk are unchanged. With chunks of 5
    // instead of 4, old task 1 would be taken for frames it never had.
    if (before.input == job.input && before.output == job.output && before.frames == job.frames && before.chunk == job.chunk)
      job.submissions = before.submissions;
  }
  return job;
}

void CheckSlurmOptions(const FarmSlurmOptions& options) {
  for (const auto& arg : options.sbatch_args) {
    RejectLineBreaks(arg, "an sbatch argument");
    // These arguments go onto #SBATCH lines unquoted, so a blank would split them: --mem=8G passes
    // and "--mem 8G" is refused.
    if (arg.empty() || arg[0] != '-' || arg.find_first_of(" \t") != std::string::npos)
      throw UsageError("--sbatch takes one sbatch option without spaces (like --sbatch=--mem=8G), not '" + arg + "'");
  }
  // Options that were not given pass. The others are also written unquoted and therefore must be
  // one word.
  for (const auto& value : {options.partition, options.time_limit, options.job_name})
    if (value && (value->empty() || value->find_first_of(" \t\n\r") != std::string::npos))
      throw UsageError("Slurm names and times are one word: '" + *value + "'");
}

fs::path FarmJobFolder(const std::string& job) {
  std::error_code ec;
  const fs::path path(job);
  // Existing paths are tried before job ids, so a folder named 1234 is taken as a folder. Any
  // regular file stands for the folder it lies in.
  if (fs::is_directory(path, ec)) return fs::absolute(path).lexically_normal();
  if (fs::is_regular_file(path, ec)) return fs::absolute(path).parent_path().lexically_normal();
  const bool id = !job.empty() && job.find_first_not_of("0123456789") == std::string::npos;
  if (!id) throw CliError("no farm job " + Quoted(path) + ": give its job folder, its job.sh, or its Slurm job id");
  // For a bare id the folder is found through the script path that Slurm remembers for the job,
  // which works only as long as Slurm knows it.
  const std::optional<fs::path> script = JobScript(job);
  if (!script) throw CliError("Slurm does not know job " + job + " (any more); give its job folder instead");
  return script->parent_path();
}

FarmJob ReadFarmJob(const fs::path& dir) {
  FarmJob job;
  job.dir = dir;
  const fs::path manifest = job.Manifest();
  std::error_code ec;
  if (!fs::exists(manifest, ec))
    throw CliError("no farm job in " + Quoted(dir) + ": it holds no job.json (see 'tintwell farm submit')");
  const json j = json::parse(ReadFile(manifest), nullptr, false);
  const CliError bad(Quoted(manifest) + " is not a farm job's description");
  // Text that is not JSON also ends here, because the failed parse yields a value that is no
  // object.
  if (!j.is_object() || j.value("tintwell_farm_job", 0) != kManifestVersion) throw bad;
  try {
    job.name = j.at("name").get<std::string>();
    job.input = j.at("input").get<std::string>();
    job.output = j.at("output").get<std::string>();
    job.frames = j.at("frames").get<std::vector<int>>();
    job.chunk = j.at("chunk").get<int>();
    // The submission time may be absent, while the job id and array are required: without them the
    // survey could not match tasks to Slurm jobs.
    for (const auto& s : j.at("submissions"))
      job.submissions.push_back({s.at("job_id").get<std::string>(), s.at("array").get<std::string>(),
                                 s.value("submitted", std::string())});
  } catch (const json::exception&) {
    throw bad;
  }
  // The other methods count on both: Tasks divides by the chunk, and SurveyFarmJob takes the first
  // frame without asking.
  if (job.chunk < 1 || job.frames.empty()) throw CliError(Quoted(manifest) + " holds no frames to render");
  return job;
}

void WriteFarmJob(const FarmJob& job) {
  std::error_code ec;
  // The log folder must exist before a task starts, because Slurm does not create missing folders
  // for its log files.
  fs::create_directories(job.Logs(), ec);
  if (ec) throw CliError("cannot make the job folder " + Quoted(job.dir) + ": " + ec.message());
  WriteFileAtomic(job.Manifest(), ToJson(job).dump(2) + "\n");
}

void CopyFarmProject(const FarmJob& job, const fs::path& project) {
  // When the job's own copy is given, there is nothing to copy.
  if (fs::absolute(project).lexically_normal() == job.Project()) return;
  std::ifstream in(project, std::ios::binary);
  // Tested here because ReadFile would return an empty text, which would then replace the job's
  // project.
  if (!in) throw CliError("cannot read the project " + Quoted(project));
  WriteFileAtomic(job.Project(), ReadFile(project));
}

// The script carries all it needs, including the frames of each task, so submitting it by hand
// does not involve the manifest. The script refers to the project copy in the job folder, so later
// edits to the original do not reach the tasks.
void WriteFarmScript(const FarmJob& job, const FarmSlurmOptions& options, const fs::path& tintwell,
                     const std::vector<std::string>& render_options) {
  const int tasks = job.Tasks();
  std::ostringstream s;
  s << "#!/bin/bash\n"
    << "# Tintwell farm job '" << job.name << "': frames " << DescribeFrames(job.frames) << " of\n"
    << "#   " << job.output << "\n"
    << "# in " << tasks << " array tasks of " << job.chunk << " frames, written by `tintwell farm submit`.\n"
    << "# Every task renders the frames of its chunk that do not exist yet, so the job can be submitted\n"
    << "# again by hand at any time (`sbatch job.sh`, or `sbatch --array=2 job.sh` for one chunk); follow it\n"
    << "# with `tintwell farm status " << job.dir.string() << "`.\n";
  // All #SBATCH lines must stand before the first command, because sbatch stops looking for them
  // there. Array numbers start at 0, so three tasks give 0-2.
  s << "#SBATCH --job-name=" << options.job_name.value_or("tintwell-" + job.name) << "\n"
    << "#SBATCH --array=0-" << tasks - 1 << "\n"
    << "#SBATCH --cpus-per-task=" << options.cpus_per_task << "\n"
    << "#SBATCH --output=" << SbatchWord((job.Logs() / "task-%A_%a.log").string()) << "\n";
  if (options.partition) s << "#SBATCH --partition=" << *options.partition << "\n";
  if (options.time_limit) s << "#SBATCH --time=" << *options.time_limit << "\n";
  for (const auto& arg : options.sbatch_args) s << "#SBATCH " << arg << "\n";

  // The ":?" form ends the script with the given message when the variable is unset, as it is when
  // someone runs the script directly.
  s << "\nset -eu\n"
    << "task=${SLURM_ARRAY_TASK_ID:?submit this script with sbatch: it renders the chunk of its array task}\n"
    << "case $task in\n";
  // One case arm for each task fixes its frames in the script.
  for (int t = 0; t < tasks; ++t) s << "  " << t << ") frames=" << ShellWord(DescribeFrames(job.TaskFrames(t))) << " ;;\n";
  // Catches a number given by hand beyond the job's range, such as --array=7 for a job of three
  // tasks.
  s << "  *) echo \"tintwell farm: this job has tasks 0-" << tasks - 1 << ", not $task\" >&2; exit 2 ;;\n"
    << "esac\n"
    // tintwell takes its threads from the allocation (SLURM_CPUS_PER_TASK and the CPUs it may use).
    << "echo \"tintwell farm: task $task of job ${SLURM_ARRAY_JOB_ID:-?} renders frames $frames on $(hostname)\" >&2\n"
    << "exec";
  // Because of the exec before it, tintwell replaces the shell and its exit status becomes the
  // task's. Each path is quoted as a word of its own.
  for (const std::string& word : {tintwell.string(), std::string("render"), job.Project().string(), job.input, job.output})
    s << " " << ShellWord(word);
  // --skip-existing makes a repeated task render only what is missing, and --json produces the
  // lines that ReadFrameLog counts. $frames is left in double quotes for the shell to fill in.
  s << " \\\n  --frames \"$frames\" --skip-existing --json --no-progress";
  for (const auto& word : render_options) s << " " << ShellWord(word);
  // The folder part is in single quotes and the ids in double quotes, so only the ids are
  // expanded. Appending keeps the earlier lines when Slurm requeues a task under the same id.
  // Errors do not go here but to the task log, where FailureLine looks for them.
  s << " \\\n  >>" << ShellWord((job.Logs() / "frames-").string()) << "\"${SLURM_ARRAY_JOB_ID:-0}_${task}.jsonl\"\n";
  WriteFileAtomic(job.Script(), s.str(), true);
}

// Asks Slurm about every recorded submission, not just the latest, because an older array may
// still have tasks waiting.
void RefuseWhileActive(const FarmJob& job) {
  for (const auto& s : job.submissions)
    for (const auto& [task, state] : ArrayTaskStates(s.job_id).tasks)
      if (TaskIsActive(state.state))
        throw CliError("job " + s.job_id + " of this farm job still has tasks pending or running; wait for it " +
                       "('tintwell farm status " + ShellWord(job.dir.string()) + " --wait') or cancel it ('scancel " +
                       s.job_id + "')");
}

// Needs the script on disk already. A task with even one missing frame is submitted whole, and the
// render skips the frames that exist.
FarmSubmitReport SubmitMissingTasks(FarmJob& job, bool dry_run) {
  FarmSubmitReport report;
  report.job_dir = job.dir.string();
  report.script = job.Script().string();
  report.output = job.output;
  report.frames = DescribeFrames(job.frames);
  report.tasks = job.Tasks();
  report.chunk = job.chunk;
  const std::vector<int> tasks = TasksWithFramesMissing(job);
  // A dry run reports zero submitted tasks, yet the array below still shows which ones would go.
  report.tasks_submitted = dry_run ? 0 : tasks.size();
  report.array = ArraySpec(tasks);
  // Has to come before the submission, since an array without tasks is nothing sbatch could run.
  if (tasks.empty()) {
    report.status = "complete";
    return report;
  }
  if (dry_run) {
    report.status = "dry_run";
    return report;
  }
  // An --array on the command line overrides the one in the script, so the full range there stays
  // usable by hand.
  report.job_id = SubmitBatchScript({"--array=" + report.array}, job.Script());
  report.status = "submitted";
  // Recorded only once sbatch has returned an id, and saved at once so that a later status call
  // can find the job.
  job.submissions.push_back({report.job_id, report.array, Now()});
  WriteFarmJob(job);
  return report;
}

// Combines three sources: output files decide what is done, Slurm's state decides whether an
// absent frame failed or is still to come, and the logs supply the reason and the timings.
FarmStatusReport SurveyFarmJob(const FarmJob& job) {
  FarmStatusReport report;
  report.job_dir = job.dir.string();
  report.name = job.name;
  report.output = job.output;
  report.frames = DescribeFrames(job.frames);
  report.frame_count = job.frames.size();
  report.chunk = job.chunk;
  // The latest submission of each task, and what Slurm knows of it.
  std::map<int, std::string> latest;
  // Submissions are in order, so later ones overwrite: after job 100 with "0-3" and job 101 with
  // "2", task 2 belongs to 101 and the others to 100.
  for (const auto& s : job.submissions)
    for (int t : ParseArraySpec(s.array, job.Manifest())) latest[t] = s.job_id;
  std::map<std::string, ArrayStates> states;
  for (const auto& s : job.submissions) {
    // Slurm is asked once per job id, however many tasks share it.
    if (states.count(s.job_id)) continue;
    const ArrayStates& known = states[s.job_id] = ArrayTaskStates(s.job_id);
    // Only the first error is kept. The survey still goes on, because finished frames can be
    // counted without Slurm.
    if (!known.error.empty() && report.slurm_error.empty())
      report.slurm_error = "Slurm could not be asked about job " + s.job_id + ": " + known.error;
  }

  for (int t = 0; t < job.Tasks(); ++t) {
    FarmTaskReport task;
    task.task = t;
    const std::vector<int> frames = job.TaskFrames(t);
    task.frames = DescribeFrames(frames);
    task.state = "NOT_SUBMITTED";
    bool ended = false;
    if (auto it = latest.find(t); it != latest.end()) {
      task.job_id = it->second;
      const ArrayStates& known = states[task.job_id];
      task.state = "UNKNOWN";
      if (auto st = known.tasks.find(t); st != known.tasks.end()) {
        task.state = st->second.state;
        task.reason = st->second.detail;
      }
      const fs::path log = job.TaskLog(task.job_id, t);
      std::error_code ec;
      // A task Slurm no longer knows has ended when it left a log.
      if (task.state == "UNKNOWN" && known.error.empty() && fs::exists(log, ec)) task.state = "ENDED";
      // An unknown state does not count as ended, so its absent frames are reported as missing and
      // not as failed.
      ended = task.state != "UNKNOWN" && !TaskIsActive(task.state);
      task.message = FailureLine(log);
      ReadFrameLog(job.FrameLog(task.job_id, t), task);
    }
    for (int f : frames) {
      // The file counts whatever the task's state: an ended task of four frames with three files
      // has three done and one failed.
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
  // Temporary files of outputs (".NAME.tmp-XXXXXX") that a killed render could not remove.
  std::set<std::string> frame_names;
  // Only temporary files that belong to this job's frames are reported, so other renders in the
  // same folder stay out of the list.
  for (int f : job.frames) frame_names.insert(job.Frame(f).filename().string());
  std::error_code ec;
  // The error-code forms end the scan quietly when the output folder is absent or cannot be read.
  for (fs::directory_iterator it(job.Frame(job.frames.front()).parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    const std::size_t tmp = n.rfind(".tmp-");
    // Takes the part between the leading dot and ".tmp-": ".shot.0007.exr.tmp-ab12cd" gives
    // "shot.0007.exr", which is then looked up among the frames.
    if (n.size() > 1 && n[0] == '.' && tmp != std::string::npos && frame_names.count(n.substr(1, tmp - 1)))
      report.partial_files.push_back(it->path().string());
  }
  // Folder entries come in no fixed order, so sorting keeps the report stable.
  std::sort(report.partial_files.begin(), report.partial_files.end());
  return report;
}

FarmStatusReport WaitForFarmJob(const FarmJob& job, double poll_seconds) {
  for (;;) {
    FarmStatusReport report = SurveyFarmJob(job);
    // Without an answer from Slurm no task may look active, and the wait would end as if the job
    // were over.
    if (!report.slurm_error.empty()) throw CliError("cannot follow the job: " + report.slurm_error);
    if (!report.active) return report;
    // The steady clock keeps the pause right when the system time is changed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(poll_seconds);
    while (std::chrono::steady_clock::now() < until) {
      // The pause is cut into steps of 100 ms so that an interrupt is noticed quickly. It ends
      // only the waiting, with its own exit status, and cancels nothing in Slurm.
      if (Interrupted())
        throw CliError("stopped waiting; the job goes on (tintwell farm status " + ShellWord(job.dir.string()) + ")",
                       kExitCancelled);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace tintwell::cli
