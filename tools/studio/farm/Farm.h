// Render farms on Slurm: a farm job renders the frames of one output sequence as one array job whose
// tasks render chunks of frames, and its status says which frames landed, from the outputs, the
// tasks' logs and what Slurm knows of the tasks. `tintwell farm` (commands/FarmCommand.cpp) drives it.
//
// A farm job lives in a job folder next to the outputs (by default OUTDIR/NAME.farm, NAME being the
// output pattern's file name without its frame number and extension):
//   job.sh            the batch script: readable, and re-submittable by hand with `sbatch job.sh`
//   job.json          what the job renders and every submission of it (job id, array tasks)
//   project.tintwell  the project the tasks render
//   logs/task-JOB_TASK.log      a task's stderr: what it renders, and the line of a failure
//   logs/frames-JOB_TASK.jsonl  a task's per-frame log: render's --json output
// Every task renders its chunk with `tintwell render ... --skip-existing`, so a rerun renders only the
// frames that are missing; outputs are written atomically, so a killed task leaves no partial frame.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/studio/session/Reports.h"

namespace tintwell::studio {

// A word for a POSIX shell: single-quoted, every ' written as '\''.
std::string ShellWord(const std::string& word);

// What a farm job renders: job.json.
struct FarmJob {
  struct Submission {
    std::string job_id;
    std::string array;                 // the array tasks submitted, "0-3" or "2,5"
    std::string submitted;             // local time, ISO 8601
  };
  std::filesystem::path dir;
  std::string name;
  std::string input, output;           // absolute frame patterns
  std::vector<int> frames;             // in the order given; task t renders frames [t*chunk, (t+1)*chunk)
  int chunk = 1;
  std::vector<Submission> submissions;

  int Tasks() const;
  // The job script's Slurm comment, the same for every submission of these frames in these chunks:
  // how status recognises the submissions made by hand (`sbatch --array=3 job.sh`).
  std::string Comment() const;
  std::vector<int> TaskFrames(int task) const;
  std::filesystem::path Frame(int frame) const;
  std::filesystem::path Manifest() const { return dir / "job.json"; }
  std::filesystem::path Script() const { return dir / "job.sh"; }
  std::filesystem::path Project() const { return dir / "project.tintwell"; }
  std::filesystem::path Logs() const { return dir / "logs"; }
  std::filesystem::path TaskLog(const std::string& job_id, int task) const;
  std::filesystem::path FrameLog(const std::string& job_id, int task) const;
};

// The Slurm side of a submission: what job.sh asks of sbatch.
struct FarmSlurmOptions {
  int cpus_per_task = 4;               // each task renders with as many threads
  std::optional<std::string> partition;
  std::optional<std::string> time_limit;   // sbatch --time
  std::optional<std::string> job_name;     // default: tintwell-NAME
  std::vector<std::string> sbatch_args;    // passed through as #SBATCH lines
};

// A new job of the frames of IN to OUT (frame patterns) in chunks, in `job_dir` or next to the outputs,
// with the earlier submissions of a job folder that renders the same frames in the same chunks (in
// other chunks they are forgotten: their tasks had other frames). Throws a usage error for names the
// script or Slurm cannot carry and for a folder that holds the job of other frames or files (each job
// keeps its own record), and (when asked) Error while an earlier job of the folder has tasks
// pending or running.
FarmJob NewFarmJob(const std::string& input, const std::string& output, const std::vector<int>& frames, int chunk,
                   const std::optional<std::filesystem::path>& job_dir, bool refuse_while_active);
// Throws a usage error for values Slurm or the script cannot carry.
void CheckSlurmOptions(const FarmSlurmOptions& options);
// A value on an #SBATCH line as Slurm's directive parser reads it back: as it stands, or in double
// quotes (blanks, a '), or in single quotes (a "); none when it cannot be carried (both quotes, a
// backslash, a line break).
std::optional<std::string> SbatchValue(const std::string& value);
// The Slurm job name made of a file name's safe characters: "it's a b" -> "it_s_a_b".
std::string SafeJobName(const std::string& name);

// The job folder of JOB: a folder, a file in it (job.sh, job.json), or a Slurm job id Slurm still knows.
std::filesystem::path FarmJobFolder(const std::string& job);
FarmJob ReadFarmJob(const std::filesystem::path& dir);
// Throws Error unless Slurm job `job_id` is a submission of `job` (recorded, or of its job script
// by hand): a job id is answered only with its own job.
void CheckJobIsSubmission(const FarmJob& job, const std::string& job_id);
// job.json and logs/.
void WriteFarmJob(const FarmJob& job);
// Copies a saved project into the job folder as the project its tasks render.
void CopyFarmProject(const FarmJob& job, const std::filesystem::path& project);
// job.sh: its tasks run `tintwell render PROJECT IN OUT` with `render_options` added, with none of
// the submitting shell's TINTWELL_ settings but `environment`, on the threads of their allocation.
void WriteFarmScript(const FarmJob& job, const FarmSlurmOptions& options, const std::filesystem::path& tintwell,
                     const std::vector<std::string>& render_options,
                     const std::vector<std::pair<std::string, std::string>>& environment);

// Throws Error while a submission of the job has tasks pending or running.
void RefuseWhileActive(const FarmJob& job);
// Submits job.sh for the tasks whose chunk has a frame missing and records the submission in job.json.
// Dry run: says what it would submit.
FarmSubmitReport SubmitMissingTasks(FarmJob& job, bool dry_run);

FarmStatusReport SurveyFarmJob(const FarmJob& job);
// Surveys until no task is pending or running; `interrupted` answering true (Ctrl-C) stops waiting
// (the job goes on). Throws Error when Slurm cannot be asked.
FarmStatusReport WaitForFarmJob(const FarmJob& job, double poll_seconds, const std::function<bool()>& interrupted);

}  // namespace tintwell::studio
