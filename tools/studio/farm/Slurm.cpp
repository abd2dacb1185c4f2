/*
 * Asks Slurm about jobs by running its command-line clients as child processes and parsing the
 * text they print. Each query goes through RunProgram, which hands back exit status, stdout and
 * stderr; the callers then cut the output into lines and fields and skip whatever does not parse.
 * A task's state is built up in stages: squeue first, sacct for tasks squeue did not list, and,
 * when the caller also calls AddEndDetails on that result, scontrol for gaps in how a task ended.
 * No state is kept between calls, so each call starts its programs afresh. Submitting throws Error
 * when sbatch fails, while a client that exits with a failure during a query yields an empty or
 * partial result.
 */
#include "tools/studio/farm/Slurm.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "tools/studio/images/Image.h"

extern char** environ;

namespace tintwell::studio {
namespace {

// Closes a pipe end once.
struct Fd {
  // A negative value means there is nothing to close, so Close may be called early and again by
  // the destructor.
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Keeps empty fields, so that positions stay fixed: "a||" gives "a", "" and "". Empty text gives
// no fields at all.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline reports no empty field after a final separator, so it is added here. Without it a
  // queue line with an empty comment would come out one field short.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The whole text must be one decimal int: "", "3.batch", "[3-5]" and values too large for an int
// all give none. Callers rely on this to pass over lines that do not name a single task.
std::optional<int> Number(const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string FirstLine(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  return lines.empty() ? std::string() : lines.front();
}

}  // namespace

// An empty argv returns the default status of -1 without starting anything. Failing to create a
// pipe throws; failing to start the program is reported as status 127.
ProgramResult RunProgram(const std::vector<std::string>& argv) {
  ProgramResult result;
  if (argv.empty()) return result;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the child, and out of programs other threads may
  // start meanwhile, whose copy of a write end would delay end of file. The copies dup2 makes on
  // stdout and stderr do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw Error(std::string("cannot run ") + argv[0] + ": " + std::strerror(errno));
  // Owned before the second pipe is made, so that a throw there still closes the first.
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw Error(std::string("cannot run ") + argv[0] + ": " + std::strerror(errno));
  Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  std::vector<char*> args;
  // posix_spawnp takes pointers to non-const char, so they point into these copies, which must
  // stay alive and unresized until the call returns.
  std::vector<std::string> copies = argv;
  for (auto& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, copies[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go before reading starts: while one is open its pipe never
  // reaches end of file, and the loop below would wait forever.
  out_write.Close();
  err_write.Close();
  // posix_spawnp returns the error number itself, hence rc and not errno.
  if (rc != 0) {
    result.status = 127;
    result.err = std::strerror(rc);
    return result;
  }
  // Both pipes are read together, so that neither can fill up and stall the child.
  pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_pipes = 2;
  char buffer[4096];
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read as well, since output may still be waiting in the pipe after the child
      // has closed it; only a read of 0 marks the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, std::size_t(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor, so the finished pipe no longer wakes the
        // loop while the other is still open.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 128 + 9 = 137, as a shell would report it.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A program that exec could not find reports through the child's exit status 127.
  if (result.status == 127 && result.err.empty()) result.err = "not found";
  return result;
}

std::string SubmitBatchScript(const std::vector<std::string>& args, const std::filesystem::path& script) {
  std::vector<std::string> argv = {"sbatch", "--parsable"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The script goes last because sbatch passes anything after it to the script as arguments.
  argv.push_back(script.string());
  const ProgramResult r = RunProgram(argv);
  if (r.status == 127)
    throw Error("cannot run sbatch (" + FirstLine(r.err) +
                   "); is Slurm's client installed (Debian: slurm-client) and on the PATH?");
  if (r.status != 0) {
    std::string message = FirstLine(r.err);
    // 15 is the length of the prefix "sbatch: error: ".
    if (message.rfind("sbatch: error: ", 0) == 0) message.erase(0, 15);
    throw Error("sbatch refused the job: " + (message.empty() ? "exit status " + std::to_string(r.status) : message));
  }
  // --parsable prints "ID" or "ID;CLUSTER".
  std::string id = FirstLine(r.out);
  // "77;alpha" becomes "77"; with no semicolon find gives npos and the whole text stays.
  id = id.substr(0, id.find(';'));
  if (!Number(id)) throw Error("sbatch answered '" + FirstLine(r.out) + "' where a job id was expected");
  return id;
}

// Compares whole words, so a state that is not in the list, an empty one included, counts as
// ended.
bool TaskIsActive(const std::string& state) {
  static const char* const kActive[] = {"PENDING", "RUNNING", "CONFIGURING", "COMPLETING", "REQUEUED", "RESIZING",
                                        "SUSPENDED", "STOPPED", "SIGNALING", "STAGE_OUT", "REQUEUE_HOLD", "REQUEUE_FED"};
  for (const char* a : kActive)
    if (state == a) return true;
  return false;
}

namespace {

// What squeue says of a task: array job id, task id, state, reason, time used, nodes, comment (last,
// as the one field a user may fill freely).
constexpr const char* kQueueFormat = "--format=%F|%K|%T|%r|%M|%N|%k";

// "E:S", Slurm's exit code: the exit status, then the signal that killed the job (0: none).
void ParseExitCode(const std::string& text, TaskState& state) {
  // Sets both fields or neither: "0:9" gives exit status 0 and signal 9, while malformed text
  // leaves the state as it was.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return;
  const std::optional<int> status = Number(text.substr(0, colon)), signal = Number(text.substr(colon + 1));
  if (!status || !signal) return;
  state.exit_status = *status;
  state.signal = *signal;
}

std::string NodeOrEmpty(const std::string& text) {
  return text.empty() || text == "(null)" || text == "None assigned" || text[0] == '(' ? std::string() : text;
}

}  // namespace

// "2-01:02:03" gives 2 days and (1 * 60 + 2) * 60 + 3 = 3723 seconds, 176523 in all. Text that is
// not a duration gives none, not zero.
std::optional<double> ParseSlurmDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double days = 0;
  std::string rest = text;
  if (const std::size_t dash = rest.find('-'); dash != std::string::npos) {
    const std::optional<int> d = Number(rest.substr(0, dash));
    if (!d) return std::nullopt;
    days = *d;
    rest.erase(0, dash + 1);
  }
  const std::vector<std::string> parts = Split(rest, ':');
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  double seconds = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    const bool last = i + 1 == parts.size();
    double value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // Only the last field may have a fraction, and none may be negative or empty.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value < 0 || (!last && value != double(long(value))))
      return std::nullopt;
    seconds = seconds * 60 + value;
  }
  return days * 86400 + seconds;
}

ArrayStates ArrayTaskStates(const std::string& job_id) {
  ArrayStates result;
  std::map<int, TaskState>& states = result.tasks;
  // squeue: pending and running tasks, and finished ones until the controller forgets them.
  const ProgramResult q = RunProgram({"squeue", "--noheader", "--array", "--states=all", "--jobs=" + job_id, kQueueFormat});
  if (q.status == 0) {
    for (const std::string& line : Lines(q.out)) {
      const std::vector<std::string> f = Split(line, '|');
      // The first four fields are required; time and node are taken when present.
      if (f.size() < 4 || f[0] != job_id) continue;
      const std::optional<int> task = Number(f[1]);
      if (!task) continue;
      TaskState& state = states[*task];
      state = TaskState();
      state.state = f[2];
      state.detail = f[3] == "None" ? std::string() : f[3];
      if (f.size() > 4) state.seconds = ParseSlurmDuration(f[4]);
      if (f.size() > 5) state.node = NodeOrEmpty(f[5]);
    }
  } else if (q.err.find("Invalid job id") == std::string::npos) {
    // Not a job the controller forgot: the controller, or squeue itself, could not be reached.
    result.error = q.status == 127 ? "cannot run squeue (" + FirstLine(q.err) + ")" : FirstLine(q.err);
    // Callers recognise a failed query by a non-empty error, so a silent failure gets a message
    // too.
    if (result.error.empty()) result.error = "squeue failed with exit status " + std::to_string(q.status);
    return result;
  }
  // sacct: every task the cluster's accounting recorded, for those squeue no longer lists. A task
  // squeue lists is in its latest attempt there (a requeued task runs again while accounting still
  // holds its first attempt's end), so squeue's word stands.
  const ProgramResult a = RunProgram({"sacct", "--noheader", "--parsable2", "--allocations", "--jobs=" + job_id,
                                      "--format=JobID,State,ExitCode,Elapsed,NodeList"});
  // A failing sacct is not an error, as a cluster may keep no accounting: what squeue said is
  // returned.
  if (a.status == 0) {
    for (const std::string& line : Lines(a.out)) {
      const std::vector<std::string> f = Split(line, '|');
      if (f.size() < 3) continue;
      const std::size_t underscore = f[0].find('_');
      // "77_3" is task 3 of job 77; an id without an underscore, or of another job, is skipped.
      if (underscore == std::string::npos || f[0].substr(0, underscore) != job_id) continue;
      const std::optional<int> task = Number(f[0].substr(underscore + 1));
      if (!task || states.count(*task)) continue;
      // "CANCELLED by 1000": the first word is the state, the last who cancelled.
      const std::size_t by = f[1].find(" by ");
      TaskState state;
      state.state = f[1].substr(0, f[1].find(' '));
      state.detail = f[2] == "0:0" ? std::string() : "exit code " + f[2];
      if (by != std::string::npos) state.cancelled_by = f[1].substr(by + 4);
      ParseExitCode(f[2], state);
      if (f.size() > 3) state.seconds = ParseSlurmDuration(f[3]);
      if (f.size() > 4) state.node = NodeOrEmpty(f[4]);
      states[*task] = std::move(state);
    }
  }
  return result;
}

std::vector<std::string> JobsWithComment(const std::string& comment) {
  const ProgramResult q = RunProgram({"squeue", "--noheader", "--array", "--states=all",
                                      "--user=" + std::to_string(::getuid()), kQueueFormat});
  std::vector<std::string> jobs;
  if (q.status != 0) return jobs;
  for (const std::string& line : Lines(q.out)) {
    const std::vector<std::string> f = Split(line, '|');
    if (f.size() < 7 || !Number(f[0])) continue;
    std::string text = f[6];
    // A comment may itself contain the separator: "a|b" arrives as two fields and is joined again
    // before comparing.
    for (std::size_t i = 7; i < f.size(); ++i) text += "|" + f[i];
    // --array prints a line for each task, so the same job id comes up many times and is kept
    // once.
    if (text == comment && std::find(jobs.begin(), jobs.end(), f[0]) == jobs.end()) jobs.push_back(f[0]);
  }
  // Orders the ids as numbers without converting them: the shorter comes first, so "99" precedes
  // "100".
  std::sort(jobs.begin(), jobs.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return jobs;
}

void AddEndDetails(const std::string& job_id, ArrayStates& states) {
  // The exit status needs no test of its own, because ParseExitCode sets it together with the
  // signal.
  const auto lacking = [](const TaskState& s) {
    return !TaskIsActive(s.state) && s.state != "COMPLETED" && (!s.signal || !s.seconds || s.node.empty());
  };
  // Saves starting scontrol when no task has a gap to fill.
  if (std::none_of(states.tasks.begin(), states.tasks.end(), [&](const auto& t) { return lacking(t.second); })) return;
  // One line per array task: "JobId=81 ArrayJobId=77 ArrayTaskId=3 JobState=FAILED ... ExitCode=0:9 ...".
  const ProgramResult r = RunProgram({"scontrol", "show", "job", "--oneliner", job_id});
  if (r.status != 0) return;
  for (const std::string& line : Lines(r.out)) {
    std::map<std::string, std::string> fields;
    std::istringstream in(line);
    for (std::string word; in >> word;)
      if (const std::size_t eq = word.find('='); eq != std::string::npos && eq > 0) fields.emplace(word.substr(0, eq), word.substr(eq + 1));
    // A key missing from the line reads as an empty string, so records that belong to no array are
    // skipped here.
    if (fields["ArrayJobId"] != job_id) continue;
    const std::optional<int> task = Number(fields["ArrayTaskId"]);
    if (!task) continue;
    const auto it = states.tasks.find(*task);
    if (it == states.tasks.end() || !lacking(it->second)) continue;
    TaskState& state = it->second;
    // Each value is filled in only where it is absent, so what squeue or sacct gave stands.
    if (!state.signal) ParseExitCode(fields["ExitCode"], state);
    if (!state.seconds) state.seconds = ParseSlurmDuration(fields["RunTime"]);
    if (state.node.empty()) state.node = NodeOrEmpty(fields["NodeList"]);
  }
}

std::optional<std::filesystem::path> JobScript(const std::string& job_id) {
  const auto ask = [&](const char* format) -> std::string {
    const ProgramResult q = RunProgram({"squeue", "--noheader", "--array", "--states=all", "--jobs=" + job_id, format});
    // With --array the answer repeats for each task, and the first line is enough.
    return q.status == 0 ? FirstLine(q.out) : std::string();
  };
  const std::string script = ask("--format=%o");
  if (script.empty()) return std::nullopt;
  if (script[0] == '/') return std::filesystem::path(script);
  // Submitted by hand from its folder (`sbatch job.sh`): the script is named from the job's working
  // directory.
  const std::string dir = ask("--format=%Z");
  if (dir.empty() || dir[0] != '/') return std::nullopt;
  // Resolves "." and ".." in the text alone: "../job.sh" from "/a/b" gives "/a/job.sh", whether or
  // not the file still exists.
  return (std::filesystem::path(dir) / script).lexically_normal();
}

}  // namespace tintwell::studio
