// Render farms: the job folder that `tintwell farm submit` writes, and a whole farm job on a private
// Slurm cluster that the test starts for itself (its own munged with its own key and socket, its own
// slurm.conf, ports, state and logs in the test's folder): every frame lands byte for byte as one
// process renders it, and after a task is cancelled mid-chunk a resubmission renders only the frames
// that are missing. Nothing here talks to a Slurm the machine may already have: every Slurm command
// of the test and of tintwell reads the private cluster's slurm.conf through SLURM_CONF.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/cli/CliTestSupport.h"
#include "tools/studio/session/Frames.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using tintwell::studio::FormatFrame;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;

constexpr const char* kFrom = "sRGB IEC61966-2.1";

bool InPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

std::string Which(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"})
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return (fs::path(dir) / program).string();
  return program;
}

// Runs a program of the system's folders with stdout and stderr collected in `dir`.
RunResult RunTool(const std::vector<std::string>& args, const fs::path& dir) {
  return Wait(Spawn({args.begin() + 1, args.end()}, dir, Which(args[0])), dir);
}

int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

ino_t Inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FarmTest : public CliTest {
 protected:
  void WriteFrames(const fs::path& folder, int first, int last) {
    fs::create_directories(folder);
    for (int f = first; f <= last; ++f)
      WriteImageAtomic(folder / FormatFrame("shot.%04d.exr", f), MakeImage(64, 48, 4, SampleType::kF32, unsigned(f), 4.0f));
  }
  // The convert work that the farm and the single process both render.
  std::vector<std::string> Work(const fs::path& in, const fs::path& out, const std::string& frames) const {
    return {"convert",    (in / "shot.%04d.exr").string(), (out / "out.%04d.exr").string(),
            "--from",     kFrom,
            "--to",       kTestProfile,
            "--frames",   frames,
            "--profile-dir", profiles_.string()};
  }
  static std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static json Manifest(const fs::path& job_dir) { return json::parse(ReadText(job_dir / "job.json")); }
};

// ---- The job folder, without a cluster ----

// The job script, run by hand as one array task would be, renders exactly its chunk of the project
// that submit saved, skipping frames that exist, with the threads of its allocation; paths with
// blanks and quotes survive the script.
TEST_F(FarmTest, JobScriptRendersItsChunkOfTheSavedProject) {
  const fs::path in = Path("in"), out = Path("it's a show") / "out";
  WriteFrames(in, 1, 10);
  fs::create_directories(out);
  const RunResult submit = Run(Join({"farm", "submit", "--dry-run", "--chunk", "4", "--cpus-per-task", "2",
                                     "--partition", "render", "--time", "10:00", "--sbatch=--mem=1G"},
                                    Work(in, out, "1-10")));
  ASSERT_EQ(submit.status, 0) << submit.err;
  EXPECT_THAT(submit.out, HasSubstr("--array=0-2"));
  const fs::path job = out / "out.farm";
  // Saving the project wrote no image and no temporary file.
  EXPECT_EQ(Listing(job), (std::vector<std::string>{"job.json", "job.sh", "logs", "project.tintwell"}));
  EXPECT_EQ(Listing(out), (std::vector<std::string>{"out.farm"}));
  const std::string script = ReadText(job / "job.sh");
  for (const char* line : {"#SBATCH --array=0-2\n", "#SBATCH --cpus-per-task=2\n", "#SBATCH --partition=render\n",
                           "#SBATCH --time=10:00\n", "#SBATCH --mem=1G\n", "--skip-existing", "--json"})
    EXPECT_THAT(script, HasSubstr(line));
  const json manifest = Manifest(job);
  EXPECT_EQ(manifest["tasks"], 3);
  EXPECT_EQ(manifest["frames"].size(), 10u);
  EXPECT_EQ(manifest["chunk"], 4);
  EXPECT_TRUE(manifest["submissions"].empty());

  // Task 1 is frames 5-8; frame 6 exists already and stays as it is.
  const fs::path single = Path("single");
  fs::create_directories(single);
  const RunResult reference = Run(Work(in, single, "1-10"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  fs::copy_file(single / "out.0006.exr", out / "out.0006.exr");
  const ino_t kept = Inode(out / "out.0006.exr");
  ASSERT_EQ(setenv("SLURM_ARRAY_TASK_ID", "1", 1), 0);
  ASSERT_EQ(setenv("SLURM_ARRAY_JOB_ID", "77", 1), 0);
  ASSERT_EQ(setenv("SLURM_CPUS_PER_TASK", "2", 1), 0);
  const RunResult task = RunTool({"bash", (job / "job.sh").string()}, dir_);
  for (const char* name : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_JOB_ID", "SLURM_CPUS_PER_TASK"}) unsetenv(name);
  ASSERT_EQ(task.status, 0) << task.err;
  EXPECT_THAT(task.err, HasSubstr("task 1 of job 77 renders frames 5-8 on"));
  EXPECT_EQ(Listing(out), (std::vector<std::string>{"out.0005.exr", "out.0006.exr", "out.0007.exr", "out.0008.exr", "out.farm"}));
  EXPECT_EQ(Inode(out / "out.0006.exr"), kept);
  for (int f = 5; f <= 8; ++f)
    EXPECT_EQ(ReadBytes(out / FormatFrame("out.%04d.exr", f)), ReadBytes(single / FormatFrame("out.%04d.exr", f))) << f;
  // The per-frame log is render's --json output: one object per frame, then the summary.
  std::vector<int> logged, skipped;
  json summary;
  std::ifstream log(job / "logs" / "frames-77_1.jsonl");
  for (std::string line; std::getline(log, line);) {
    const json j = json::parse(line);
    if (j["type"] == "summary") summary = j;
    else (j["status"] == "written" ? logged : skipped).push_back(j["frame"].get<int>());
  }
  std::sort(logged.begin(), logged.end());   // two threads write frames in either order
  EXPECT_EQ(logged, (std::vector<int>{5, 7, 8}));
  EXPECT_EQ(skipped, (std::vector<int>{6}));
  EXPECT_EQ(summary["command"], "render");
  EXPECT_EQ(summary["written"], 3);
  EXPECT_EQ(summary["skipped"], 1);
  EXPECT_EQ(summary["jobs"], 2);

  // Status without a cluster: the frames on disk, nothing submitted; not every frame landed.
  const RunResult status = RunRaw({"farm", "status", job.string(), "--json"});
  EXPECT_EQ(status.status, 1) << status.err;
  const json report = json::parse(status.out);
  EXPECT_EQ(report["type"], "farm_status");
  EXPECT_EQ(report["done"], 4);
  EXPECT_EQ(report["frame_count"], 10);
  EXPECT_EQ(report["missing"], json::array({1, 2, 3, 4, 9, 10}));
  EXPECT_EQ(report["complete"], false);
  EXPECT_EQ(report["tasks"][1]["frames"], "5-8");
  EXPECT_EQ(report["tasks"][1]["done"], 4);
  EXPECT_EQ(report["tasks"][1]["state"], "NOT_SUBMITTED");
  EXPECT_EQ(report["tasks"][1]["job_id"], nullptr);

  // A submission Slurm cannot be asked about (squeue and sacct stand-ins that fail as they do when
  // the controller is down) leaves its frames missing, never failed, and says so; waiting on it is
  // an error, not an endless loop.
  json submitted = Manifest(job);
  submitted["submissions"].push_back({{"job_id", "999"}, {"array", "0-2"}, {"submitted", ""}});
  WriteBytes(job / "job.json", [&] { const std::string t = submitted.dump(); return std::vector<uint8_t>(t.begin(), t.end()); }());
  const fs::path bin = Path("bin");
  fs::create_directories(bin);
  for (const char* tool : {"squeue", "sacct"}) {
    const std::string text = std::string("#!/bin/sh\necho \"") + tool + ": error: Unable to contact slurm controller (connect failure)\" >&2\nexit 1\n";
    WriteBytes(bin / tool, std::vector<uint8_t>(text.begin(), text.end()));
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ASSERT_EQ(setenv("PATH", (bin.string() + ":" + path).c_str(), 1), 0);
  const RunResult unknown = RunRaw({"farm", "status", job.string()});
  const RunResult waited = RunRaw({"farm", "status", job.string(), "--wait"});
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(unknown.status, 1) << unknown.err;
  EXPECT_THAT(unknown.out, HasSubstr("Slurm could not be asked about job 999"));
  EXPECT_THAT(unknown.out, HasSubstr("4 of 10 frames done, 0 failed, 6 missing"));
  EXPECT_EQ(waited.status, 1);
  EXPECT_THAT(waited.err, HasSubstr("tintwell: cannot follow the job: Slurm could not be asked about job 999"));
}

// Work the farm cannot take is refused before anything is written or submitted: usage errors exit
// with status 2, work that cannot be done with 1.
TEST_F(FarmTest, RefusesWorkItCannotRun) {
  WriteFrames(Path("in"), 1, 2);
  fs::create_directories(Path("out"));
  const fs::path in = Path("in"), out = Path("out");
  const std::string in_pattern = (in / "shot.%04d.exr").string(), out_pattern = (out / "o.%04d.exr").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"farm", "submit", "--dry-run", "convert", (in / "shot.0001.exr").string(), (out / "o.exr").string(), "--from",
        kFrom, "--to", kFrom},
       2, "IN and OUT must be frame patterns"},
      {{"farm", "submit", "--dry-run", "--chunk", "0", "convert", in_pattern, out_pattern, "--from", kFrom, "--to", kFrom},
       2, "--chunk must be a whole number from 1 to 1000000, not '0'"},
      {Join({"farm", "submit", "--dry-run", "--sbatch=--comment=two words"}, Work(in, out, "1-2")),
       2, "--sbatch takes one sbatch option without spaces"},
      {{"farm", "submit", "--dry-run", "convert", in_pattern, out_pattern, "--from", "No Such Profile", "--to", kFrom,
        "--frames", "1-2"},
       2, "unknown input profile 'No Such Profile'"},
      {{"farm", "submit", "--dry-run", "convert", in_pattern, out_pattern, "--from", kFrom, "--to", kFrom, "--frames", "1-3"},
       1, "frame 3: cannot read"},
      {{"farm", "submit", "--dry-run", "render", Path("missing.tintwell").string(), in_pattern, out_pattern, "--frames", "1-2"},
       1, "cannot open the project"},
      {{"farm", "status", out.string()}, 1, "holds no job.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = RunRaw(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // None of them made a job folder.
  EXPECT_EQ(Listing(out), std::vector<std::string>{});
}

// ---- A private Slurm cluster ----

// munged, slurmctld and slurmd of the test's own, in the foreground, stopped by the destructor.
class PrivateSlurm {
 public:
  // The daemons run as root (SlurmUser=root), as CI does.
  static bool Available() {
    if (::geteuid() != 0) return false;
    for (const char* p : {"munged", "slurmctld", "slurmd", "sbatch", "squeue", "scancel", "sinfo"})
      if (!InPath(p)) return false;
    return true;
  }

  explicit PrivateSlurm(const fs::path& root) : root_(root) {
    fs::create_directories(root_ / "state");
    fs::create_directories(root_ / "spool");
    fs::create_directories(root_ / "log");
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // munged: a fresh key, its own socket.
    std::vector<uint8_t> key(1024);
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char*>(key.data()), std::streamsize(key.size()));
    WriteBytes(root_ / "munge.key", key);
    fs::permissions(root_ / "munge.key", fs::perms::owner_read);
    const std::string socket = (root_ / "munge.sock").string();
    Start({Which("munged"), "--foreground", "--force", "--socket=" + socket, "--key-file=" + (root_ / "munge.key").string(),
           "--log-file=" + (root_ / "log" / "munged.log").string(), "--pid-file=" + (root_ / "munged.pid").string(),
           "--seed-file=" + (root_ / "munged.seed").string()},
          "munged");
    if (!WaitFor([&] { return fs::exists(socket); }, 20)) throw std::runtime_error("munged did not start");

    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Two CPUs whatever the machine has (config_overrides), so that two tasks run side by side.
    const unsigned cpus = 2;
    const fs::path conf = root_ / "slurm.conf";
    std::ofstream c(conf);
    c << "ClusterName=tintwelltest\n"
      << "SlurmctldHost=" << host << "(127.0.0.1)\n"
      << "SlurmctldPort=" << FreePort() << "\nSlurmdPort=" << FreePort() << "\n"
      << "SlurmUser=root\nSlurmdUser=root\n"
      << "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" << socket << "\n"
      << "StateSaveLocation=" << (root_ / "state").string() << "\n"
      << "SlurmdSpoolDir=" << (root_ / "spool").string() << "\n"
      << "SlurmctldPidFile=" << (root_ / "slurmctld.pid").string() << "\n"
      << "SlurmdPidFile=" << (root_ / "slurmd.pid").string() << "\n"
      << "SlurmctldLogFile=" << (root_ / "log" / "slurmctld.log").string() << "\n"
      << "SlurmdLogFile=" << (root_ / "log" / "slurmd.log").string() << "\n"
      // No cgroups, no accounting: processes tracked by their parentage, nothing bound.
      << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nPlugStackConfig=/dev/null\n"
      << "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\nSchedulerType=sched/backfill\n"
      << "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\n"
      << "MpiDefault=none\nReturnToService=2\nSlurmdParameters=config_overrides\nKillWait=5\nMinJobAge=600\n"
      << "NodeName=tintwellnode NodeAddr=127.0.0.1 NodeHostname=" << host << " CPUs=" << cpus << " State=UNKNOWN\n"
      << "PartitionName=test Nodes=tintwellnode Default=YES MaxTime=INFINITE State=UP\n";
    c.close();
    ::setenv("SLURM_CONF", conf.c_str(), 1);
    Start({Which("slurmctld"), "-D", "-i", "-f", conf.string()}, "slurmctld");
    Start({Which("slurmd"), "-D", "-f", conf.string(), "-N", "tintwellnode"}, "slurmd");
    if (!WaitFor([&] { return Query({"sinfo", "--noheader", "--format=%T"}).find("idle") != std::string::npos; }, 60))
      throw std::runtime_error("the private Slurm's node did not come up; see " + (root_ / "log").string());
  }

  ~PrivateSlurm() {
    // Every job of this cluster ends before its daemons do, so that no task outlives the test.
    Query({"scancel", "--user=root"});
    WaitFor([&] { return Query({"squeue", "--noheader"}).empty(); }, 30);
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
      ::kill(it->second, SIGTERM);
      bool ended = false;
      for (int i = 0; i < 100 && !ended; ++i) {
        ended = ::waitpid(it->second, nullptr, WNOHANG) == it->second;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ended) {
        ::kill(it->second, SIGKILL);
        ::waitpid(it->second, nullptr, 0);
      }
    }
    ::unsetenv("SLURM_CONF");
  }

  std::string Query(const std::vector<std::string>& args) const { return RunTool(args, root_).out; }
  const fs::path& root() const { return root_; }

  static bool WaitFor(const std::function<bool()>& ready, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return ready();
  }

 private:
  void Start(const std::vector<std::string>& args, const std::string& name) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (root_ / "log" / (name + ".out")).string();
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, copies[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + name);
    daemons_.emplace_back(name, pid);
  }

  fs::path root_;
  std::vector<std::pair<std::string, pid_t>> daemons_;
};

// 24 frames as 4 tasks on the private cluster give the files one process writes; a task cancelled
// mid-chunk leaves only whole frames, status names what is missing, and a resubmission renders
// those frames only.
TEST_F(FarmTest, SlurmArrayJobRendersEveryFrameAndARerunOnlyTheMissing) {
  if (!PrivateSlurm::Available()) GTEST_SKIP() << "needs root, munged and Slurm (slurmctld, slurmd, slurm-client; scripts/setup installs them)";
  const fs::path in = Path("in"), single = Path("single");
  WriteFrames(in, 1, 24);
  fs::create_directories(single);
  const RunResult reference = Run(Join(Work(in, single, "1-24"), {"--jobs", "1"}));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const auto expect_like_single = [&](const fs::path& out) {
    for (int f = 1; f <= 24; ++f) {
      const std::string name = FormatFrame("out.%04d.exr", f);
      ASSERT_TRUE(fs::exists(out / name)) << name;
      EXPECT_EQ(ReadBytes(out / name), ReadBytes(single / name)) << name;
    }
  };

  std::unique_ptr<PrivateSlurm> slurm;
  try {
    slurm = std::make_unique<PrivateSlurm>(Path("slurm"));
  } catch (const std::exception& error) {
    FAIL() << error.what();
  }
  const std::vector<std::string> farm = {"farm", "submit", "--chunk", "6", "--cpus-per-task", "1", "--poll", "0.3"};

  // 1. The whole sequence, waited for, submitted from a shell whose TINTWELL_THREADS sbatch hands on:
  // each task still renders on the one CPU of its allocation.
  const fs::path out = Path("farm");
  fs::create_directories(out);
  ASSERT_EQ(setenv("TINTWELL_THREADS", "12", 1), 0);
  const RunResult run = Run(Join(Join(farm, {"--wait"}), Work(in, out, "1-24")));
  unsetenv("TINTWELL_THREADS");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("in 4 of 4 tasks of 6 frames (array 0-3)"));
  EXPECT_THAT(run.out, HasSubstr("24 of 24 frames done, 0 failed, 0 missing"));
  expect_like_single(out);
  const RunResult done = RunRaw({"farm", "status", (out / "out.farm").string(), "--json"});
  ASSERT_EQ(done.status, 0) << done.err;
  const json report = json::parse(done.out);
  ASSERT_EQ(report["tasks"].size(), 4u);
  int rendered = 0;
  for (const auto& task : report["tasks"]) {
    EXPECT_EQ(task["state"], "COMPLETED");
    rendered += task["rendered"].get<int>();
  }
  EXPECT_EQ(rendered, 24);
  for (int t = 0; t < 4; ++t) {
    std::ifstream frames(out / "out.farm" / "logs" / ("frames-" + report["tasks"][t]["job_id"].get<std::string>() + "_" +
                                                      std::to_string(t) + ".jsonl"));
    json summary;
    for (std::string line; std::getline(frames, line);)
      if (const json j = json::parse(line, nullptr, false); j.is_object() && j.value("type", "") == "summary") summary = j;
    EXPECT_EQ(summary["jobs"], 1) << "task " << t;
  }

  // 2. Task 2 (frames 13-18) blocks on frame 15, a pipe nobody writes, and is cancelled there.
  const fs::path in2 = Path("in2"), out2 = Path("farm2");
  fs::create_directories(out2);
  fs::copy(in, in2);
  fs::remove(in2 / "shot.0015.exr");
  ASSERT_EQ(::mkfifo((in2 / "shot.0015.exr").c_str(), 0644), 0);
  const RunResult started = Run(Join(farm, Work(in2, out2, "1-24")));
  ASSERT_EQ(started.status, 0) << started.err;
  const fs::path job2 = out2 / "out.farm";
  const std::string first_id = Manifest(job2)["submissions"][0]["job_id"];
  ASSERT_TRUE(PrivateSlurm::WaitFor([&] { return fs::exists(out2 / "out.0014.exr"); }, 120)) << "task 2 never reached frame 15";
  ASSERT_TRUE(PrivateSlurm::WaitFor([&] { return slurm->Query({"squeue", "--noheader", "--states=PENDING"}).empty(); }, 120));
  // While task 2 runs, a temporary file of its frame 16 is a render in progress, never offered for removal.
  const fs::path writing = out2 / ".out.0016.exr.tmp-node-1-abcdef";
  WriteBytes(writing, {1, 2, 3});
  const RunResult running = RunRaw({"farm", "status", job2.string(), "--json"});
  const json while_running = json::parse(running.out, nullptr, false);
  ASSERT_TRUE(while_running.is_object()) << running.err;
  EXPECT_EQ(while_running["tasks"][2]["state"], "RUNNING");
  // (Task 3 may be writing a frame of its own meanwhile: its temporary is listed with this one.)
  const json& in_progress = while_running["in_progress_files"];
  EXPECT_NE(std::find(in_progress.begin(), in_progress.end(), json(writing.string())), in_progress.end()) << in_progress;
  EXPECT_TRUE(while_running["partial_files"].empty()) << while_running["partial_files"];
  fs::remove(writing);
  slurm->Query({"scancel", first_id + "_2"});
  const RunResult stopped = RunRaw({"farm", "status", first_id, "--wait", "--poll", "0.3", "--json"});
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  const json after_cancel = json::parse(stopped.out);
  EXPECT_EQ(after_cancel["done"], 20);
  EXPECT_EQ(after_cancel["failed"], json::array({15, 16, 17, 18}));
  EXPECT_EQ(after_cancel["tasks"][2]["state"], "CANCELLED");
  // The render stopped cleanly on scancel's SIGTERM and said so in the task's log.
  EXPECT_THAT(after_cancel["tasks"][2]["message"].dump(), HasSubstr("tintwell: cancelled"));
  EXPECT_TRUE(after_cancel["partial_files"].empty());
  for (const auto& name : Listing(out2)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  const RunResult text = RunRaw({"farm", "status", job2.string()});
  EXPECT_THAT(text.out, HasSubstr("Failed frames: 15-18"));
  EXPECT_THAT(text.out, HasSubstr("tintwell farm resubmit"));

  // 3. With frame 15 in place, a resubmission runs task 2 alone and writes frames 15-18 only.
  fs::remove(in2 / "shot.0015.exr");
  fs::copy_file(in / "shot.0015.exr", in2 / "shot.0015.exr");
  std::map<int, ino_t> before;
  for (int f = 1; f <= 24; ++f) before[f] = Inode(out2 / FormatFrame("out.%04d.exr", f));
  const RunResult rerun = RunRaw({"farm", "resubmit", job2.string(), "--wait", "--poll", "0.3"});
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_THAT(rerun.out, HasSubstr("in 1 of 4 tasks of 6 frames (array 2)"));
  const json manifest = Manifest(job2);
  ASSERT_EQ(manifest["submissions"].size(), 2u);
  const std::string second_id = manifest["submissions"][1]["job_id"];
  std::set<int> written;
  std::ifstream log(job2 / "logs" / ("frames-" + second_id + "_2.jsonl"));
  for (std::string line; std::getline(log, line);)
    if (const json j = json::parse(line); j.contains("frame") && j.value("status", "written") == "written")
      written.insert(j["frame"].get<int>());
  EXPECT_EQ(written, (std::set<int>{15, 16, 17, 18}));
  for (int f = 1; f <= 24; ++f)
    if (f < 15 || f > 18) {
      EXPECT_EQ(Inode(out2 / FormatFrame("out.%04d.exr", f)), before[f]) << "frame " << f << " was rendered again";
    }
  expect_like_single(out2);
  // Nothing left to do: submitting the same work again submits nothing.
  const RunResult again = Run(Join(farm, Work(in2, out2, "1-24")));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("nothing to submit"));

  // 4. Names with quotes and blanks reach Slurm as written, and a task killed with SIGKILL (here while
  // it waits on frame 3) is said to be killed by signal 9, with its frames failed.
  const fs::path in3 = Path("in3"), out3 = Path("it's farm");
  fs::create_directories(out3);
  fs::copy(in, in3);
  fs::remove(in3 / "shot.0003.exr");
  ASSERT_EQ(::mkfifo((in3 / "shot.0003.exr").c_str(), 0644), 0);
  const std::vector<std::string> named = {"convert", (in3 / "shot.%04d.exr").string(), (out3 / "it's a b.%04d.exr").string(),
                                          "--from", kFrom, "--to", kTestProfile, "--frames", "1-6", "--profile-dir",
                                          profiles_.string()};
  const RunResult killed = Run(Join(farm, named));
  ASSERT_EQ(killed.status, 0) << killed.err;
  const fs::path job3 = out3 / "it's a b.farm";
  const std::string third_id = Manifest(job3)["submissions"][0]["job_id"];
  EXPECT_EQ(slurm->Query({"squeue", "--noheader", "--jobs=" + third_id, "--format=%j"}), "tintwell-it_s_a_b\n");
  ASSERT_TRUE(PrivateSlurm::WaitFor([&] { return fs::exists(out3 / "it's a b.0002.exr"); }, 120)) << "the task never reached frame 3";
  // The render blocked on the pipe: tintwell render ... with the pipe's pattern in its command line.
  const auto render_pid = [&]() -> pid_t {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string n = e.path().filename().string();
      if (n.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ReadText(e.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(" render ") != std::string::npos && cmdline.find((in3 / "shot.%04d.exr").string()) != std::string::npos)
        return pid_t(std::stoi(n));
    }
    return -1;
  };
  pid_t pid = -1;
  ASSERT_TRUE(PrivateSlurm::WaitFor([&] { return (pid = render_pid()) > 0; }, 30));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const RunResult after_kill = RunRaw({"farm", "status", job3.string(), "--wait", "--poll", "0.3", "--json"});
  EXPECT_EQ(after_kill.status, 1) << after_kill.err;
  const json k = json::parse(after_kill.out, nullptr, false);
  ASSERT_TRUE(k.is_object()) << after_kill.err;
  EXPECT_EQ(k["failed"], json::array({3, 4, 5, 6}));
  EXPECT_THAT(k["tasks"][0]["reason"].get<std::string>(), HasSubstr("killed by signal 9 (SIGKILL) after"));
  // The task's log is where the quoted --output put it.
  EXPECT_TRUE(fs::exists(job3 / "logs" / ("task-" + third_id + "_0.log")));

  // 5. A quoted --job-name, and a submission by hand that status follows while it is queued (held).
  const fs::path out4 = Path("farm4");
  fs::create_directories(out4);
  const RunResult dry = Run(Join({"farm", "submit", "--dry-run", "--chunk", "6", "--job-name", "a\"b\" c"}, Work(in, out4, "1-6")));
  ASSERT_EQ(dry.status, 0) << dry.err;
  const fs::path job4 = out4 / "out.farm";
  const std::string hand = slurm->Query({"sbatch", "--parsable", "--hold", "--array=0", (job4 / "job.sh").string()});
  ASSERT_FALSE(hand.empty());
  const std::string hand_id = hand.substr(0, hand.find_first_of(";\n"));
  EXPECT_EQ(slurm->Query({"squeue", "--noheader", "--jobs=" + hand_id, "--format=%j"}), "a\"b\" c\n");
  const RunResult held = RunRaw({"farm", "status", job4.string(), "--json"});
  const json h = json::parse(held.out, nullptr, false);
  ASSERT_TRUE(h.is_object()) << held.err;
  EXPECT_EQ(h["tasks"][0]["job_id"], hand_id);
  EXPECT_EQ(h["tasks"][0]["state"], "PENDING");
  EXPECT_EQ(h["missing"].size(), 6u);
  EXPECT_TRUE(h["active"]);
  slurm->Query({"scancel", hand_id});
}

}  // namespace
}  // namespace clitest
