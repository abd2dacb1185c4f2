// Slurm's client commands (sbatch, squeue, sacct, scontrol) run as child processes. Arguments are
// always an argv vector handed to the program as they stand: no shell ever sees them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tintwell::studio {

struct ProgramResult {
  int status = -1;       // exit status; 128 + signal when killed; 127 when it could not be started
  std::string out, err;
};

// Runs argv[0] (looked up in PATH) with argv, stdin from /dev/null, and collects stdout and stderr.
ProgramResult RunProgram(const std::vector<std::string>& argv);

// Submits a batch script: `sbatch --parsable ARGS... SCRIPT`; returns the job id. Throws Error
// with sbatch's own message when it refuses the job or cannot be run.
std::string SubmitBatchScript(const std::vector<std::string>& args, const std::filesystem::path& script);

// A task's state as Slurm reports it: "PENDING", "RUNNING", "COMPLETED", "FAILED", "CANCELLED",
// "TIMEOUT", ... (the words of squeue and sacct), with what Slurm says of how it ended.
struct TaskState {
  std::string state;
  std::string detail;                  // Slurm's reason ("NonZeroExitCode"), or "exit code E:S"
  std::optional<int> exit_status;      // the batch script's exit status, when Slurm gives it
  std::optional<int> signal;           // the signal that killed it (0: none), when Slurm gives it
  std::optional<double> seconds;       // how long it ran
  std::string node;                    // where it ran
  std::string cancelled_by;            // who cancelled it, where accounting says ("CANCELLED by UID")
};

// The states of the array tasks of one job, by task index: from squeue (which knows pending, running
// and recently finished jobs), then from sacct for the tasks squeue no longer lists (when the cluster
// keeps accounting). Tasks neither knows are absent. Never throws.
struct ArrayStates {
  std::map<int, TaskState> tasks;
  std::string error;     // not empty when Slurm could not be asked at all (its message)
};
ArrayStates ArrayTaskStates(const std::string& job_id);

// The array jobs of this user that the controller lists with `comment` as their comment (how the
// submissions of one job script are recognised, by hand or not), in order of job id. Empty when
// Slurm cannot be asked.
std::vector<std::string> JobsWithComment(const std::string& comment);

// How the tasks of `states` that ended unsuccessfully ended, from the controller's record of the array
// job (one `scontrol show job`): fills in the exit status, signal, run time and node where a task's
// state lacks them. Never throws.
void AddEndDetails(const std::string& job_id, ArrayStates& states);

// Slurm's run times: "42", "5:07", "1:02:03", "2-01:02:03" (and sacct's fractional seconds).
std::optional<double> ParseSlurmDuration(const std::string& text);

// True for the states of a task that has not ended yet.
bool TaskIsActive(const std::string& state);

// The batch script a job was submitted from, as squeue still knows it; none when Slurm does not.
std::optional<std::filesystem::path> JobScript(const std::string& job_id);

}  // namespace tintwell::studio
