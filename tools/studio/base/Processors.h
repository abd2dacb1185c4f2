// How many threads a run uses when --jobs does not say: the processors this process may run on, as
// far as the machine, the scheduler and the environment allow.
#pragma once

#include <string>

namespace tintwell::studio {

struct JobCount {
  int jobs = 1;
  std::string from;   // what decided it, for -v and the JSON summary
};

inline constexpr int kMaxJobs = 1024;

// --jobs N or TINTWELL_THREADS=N: a whole number from 1 to 1024; throws a usage error naming `what`.
int ParseJobs(const std::string& text, const std::string& what);

// TINTWELL_THREADS when set; else the CPU affinity of this process, lowered by a cgroup CPU quota and
// by SLURM_CPUS_PER_TASK and OMP_NUM_THREADS when they are set (values that are no number are ignored).
JobCount DefaultJobs();

}  // namespace tintwell::studio
