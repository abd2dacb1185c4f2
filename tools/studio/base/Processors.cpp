/*
 * Picks the number of threads when none is asked for. DefaultJobs starts from the processors the
 * process may use, then lets each further limit lower the count, keeping the name of the source
 * that decided. The helpers return 0 for no limit or unreadable text.
 */
#include "tools/studio/base/Processors.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tools/studio/base/Status.h"
#include "tools/studio/base/Values.h"

namespace tintwell::studio {
namespace {

// The leading whole number of a text ("4", "4,2" as OpenMP allows for nesting); 0 when there is none.
int LeadingNumber(const char* text) {
  if (!text) return 0;
  int value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  const auto [stop, ec] = std::from_chars(text, end, value);
  // "4,2" gives 4, but "4x" gives 0.
  if (ec != std::errc() || stop == text || (stop != end && *stop != ',')) return 0;
  return value;
}

// cgroup v2 "cpu.max": "QUOTA PERIOD" or "max PERIOD"; 0 when there is no limit.
int CgroupCpuLimit() {
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
  char* end = nullptr;
  const double q = std::strtod(quota.c_str(), &end);
  if (end == quota.c_str() || q <= 0) return 0;
  // A share of a processor is rounded up: quota 150000 over period 100000 is 1.5, so 2 threads.
  return std::max(1, int(std::ceil(q / period)));
}

}  // namespace

int ParseJobs(const std::string& text, const std::string& what) { return ParseWholeNumber(what, text, 1, kMaxJobs); }

JobCount DefaultJobs() {
  // A set variable wins over every limit below, and a bad value throws instead of being ignored.
  if (const char* env = std::getenv("TINTWELL_THREADS"); env && *env)
    return {ParseJobs(env, "TINTWELL_THREADS"), "TINTWELL_THREADS"};
  JobCount count;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    count = {CPU_COUNT(&set), "CPU affinity"};
  } else {
    // hardware_concurrency may return 0 when the count is unknown.
    count = {int(std::max(1u, std::thread::hardware_concurrency())), "processors"};
  }
  const auto lower = [&](int limit, const char* from) {
    // On a tie the earlier source keeps its name.
    if (limit > 0 && limit < count.jobs) count = {limit, from};
  };
  lower(CgroupCpuLimit(), "cgroup CPU quota");
  lower(LeadingNumber(std::getenv("SLURM_CPUS_PER_TASK")), "SLURM_CPUS_PER_TASK");
  lower(LeadingNumber(std::getenv("OMP_NUM_THREADS")), "OMP_NUM_THREADS");
  count.jobs = std::clamp(count.jobs, 1, kMaxJobs);
  return count;
}

}  // namespace tintwell::studio
