// Slurm's client commands (sbatch, squeue, sacct, scontrol) run as child processes. Arguments are
// always an argv vector handed to the program as they stand: no shell ever sees them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tintwell::cli {

struct ProgramResult {
  int status = -1;       // exit status; 128 + signal when killed; 127 when it could not be started
  std::string out, err;
};

// Runs argv[0] (looked up in PATH) with argv, stdin from /dev/null, and collects stdout and stderr.
ProgramResult RunProgram(const std::vector<std::string>& argv);

// Submits a batch script: `sbatch --parsable ARGS... SCRIPT`; returns the job id. Throws CliError
// with sbatch's own message when it refuses the job or cannot be run.
std::string SubmitBatchScript(const std::vector<std::string>& args, const std::filesystem::path& script);

// A task's state as Slurm reports it: "PENDING", "RUNNING", "COMPLETED", "FAILED", "CANCELLED",
// "TIMEOUT", ... (the words of squeue and sacct), with the reason or exit code when Slurm gives one.
struct TaskState {
  std::string state;
  std::string detail;
};

// The states of the array tasks of one job, by task index: from squeue (which knows pending, running
// and recently finished jobs), then from sacct for the tasks squeue no longer lists (when the cluster
// keeps accounting). Tasks neither knows are absent. Never throws.
struct ArrayStates {
  std::map<int, TaskState> tasks;
  std::string error;     // not empty when Slurm could not be asked at all (its message)
};
ArrayStates ArrayTaskStates(const std::string& job_id);

// True for the states of a task that has not ended yet.
bool TaskIsActive(const std::string& state);

// The batch script a job was submitted from, as squeue still knows it; none when Slurm does not.
std::optional<std::filesystem::path> JobScript(const std::string& job_id);

}  // namespace tintwell::cli
