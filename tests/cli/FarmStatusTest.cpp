// Render farms without a cluster: stand-in squeue, sacct, scontrol and sbatch on PATH answer from
// files the test writes, so that every case a real cluster makes only by chance (a requeue, a node
// lost, a SIGKILL, a hand submission still queued, two Slurm commands that disagree) is made at will.
// What is checked is what a farm user reads: which frames status calls done, failed and missing, how
// it says a task ended, which temporary files it offers for removal, which job it answers for; and
// what the job script gives its tasks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>

#include "tests/cli/CliTestSupport.h"
#include "tools/studio/session/Frames.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using tintwell::studio::FormatFrame;
using tintwell::studio::WriteImageAtomic;

constexpr const char* kFrom = "sRGB IEC61966-2.1";

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A Slurm that answers from files of the test's "slurm" folder:
//   squeue       the lines squeue prints (%F|%K|%T|%r|%M|%N|%k); from the call numbered in
//                "squeue.switch" on, the lines of "squeue.later"; "script.ID" for a job's script (%o),
//                "workdir.ID" for its working directory (%Z)
//   sacct        its lines (JobID|State|ExitCode|Elapsed|NodeList); absent: accounting is disabled
//   scontrol.ID  what `scontrol show job --oneliner ID` prints
//   sbatch       gives the job ids 100, 101, ...; keeps its arguments and environment (sbatch.ID.args, .env)
class FarmStatusTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    slurm_ = Path("slurm");
    bin_ = Path("bin");
    fs::create_directories(slurm_);
    fs::create_directories(bin_);
    const std::string s = slurm_.string();
    Script("squeue", "echo \"$*\" >> '" + s + "/squeue.calls'\n"
                     "n=$(wc -l < '" + s + "/squeue.calls')\n"
                     "case \"$*\" in *%o*)\n"
                     "  for a; do case $a in --jobs=*) id=${a#--jobs=};; esac; done\n"
                     "  cat '" + s + "'/script.$id 2>/dev/null; exit 0;;\n"
                     "*%Z*)\n"
                     "  for a; do case $a in --jobs=*) id=${a#--jobs=};; esac; done\n"
                     "  cat '" + s + "'/workdir.$id 2>/dev/null; exit 0;;\n"
                     "esac\n"
                     "if [ -f '" + s + "/squeue.later' ] && [ $n -ge $(cat '" + s + "/squeue.switch') ]; then\n"
                     "  cat '" + s + "/squeue.later'\n"
                     "else\n"
                     "  cat '" + s + "/squeue' 2>/dev/null\n"
                     "fi\n");
    Script("sacct", "[ -f '" + s + "/sacct' ] || { echo 'sacct: error: Slurm accounting storage is disabled' >&2; exit 1; }\n"
                    "cat '" + s + "/sacct'\n");
    Script("scontrol", "for a; do id=$a; done\n"
                       "[ -f '" + s + "'/scontrol.$id ] && { cat '" + s + "'/scontrol.$id; exit 0; }\n"
                       "echo 'slurm_load_jobs error: Invalid job id specified' >&2; exit 1\n");
    Script("sbatch", "n=$(cat '" + s + "/next_id' 2>/dev/null || echo 100)\n"
                     "echo $((n + 1)) > '" + s + "/next_id'\n"
                     "printf '%s\\n' \"$@\" > '" + s + "'/sbatch.$n.args\n"
                     "env > '" + s + "'/sbatch.$n.env\n"
                     "echo $n\n");
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ASSERT_EQ(setenv("PATH", (bin_.string() + ":" + path_).c_str(), 1), 0);
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    CliTest::TearDown();
  }

  void Script(const std::string& name, const std::string& body) {
    WriteBytes(bin_ / name, Bytes("#!/bin/sh\n" + body));
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  void State(const std::string& name, const std::string& text) { WriteBytes(slurm_ / name, Bytes(text)); }
  // squeue's lines from now on; `later` from its call number `after` on (counted from now).
  void Queue(const std::string& now, const std::string& later = "", int after = 0) {
    State("squeue", now);
    std::error_code ec;
    fs::remove(slurm_ / "squeue.later", ec);
    if (later.empty()) return;
    State("squeue.later", later);
    State("squeue.switch", std::to_string(SqueueCalls() + after));
  }
  int SqueueCalls() const {
    const std::string calls = ReadText(slurm_ / "squeue.calls");
    return int(std::count(calls.begin(), calls.end(), '\n'));
  }

  void WriteFrames(const fs::path& folder, int first, int last) {
    fs::create_directories(folder);
    for (int f = first; f <= last; ++f)
      WriteImageAtomic(folder / FormatFrame("shot.%04d.exr", f), MakeImage(32, 24, 4, SampleType::kF32, unsigned(f), 4.0f));
  }
  std::vector<std::string> Work(const std::string& frames, const std::string& out = "out.%04d.exr") const {
    return {"convert",        Path("in").string() + "/shot.%04d.exr", (Path("out") / out).string(), "--from", kFrom, "--to",
            kTestProfile,     "--frames", frames, "--profile-dir", profiles_.string()};
  }
  static std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // Submits frames 1-12 in chunks of 4 (job 100, tasks 0-2) with the stand-in sbatch.
  fs::path SubmitTwelve(const std::vector<std::string>& options = {}) {
    WriteFrames(Path("in"), 1, 12);
    fs::create_directories(Path("out"));
    const RunResult r = Run(Join(Join({"farm", "submit", "--chunk", "4"}, options), Work("1-12")));
    EXPECT_EQ(r.status, 0) << r.err;
    return Path("out") / "out.farm";
  }
  // Renders frames into the outputs as a task would have (a copy of another render is enough here).
  void Land(const std::vector<int>& frames) {
    for (int f : frames) WriteBytes(Path("out") / FormatFrame("out.%04d.exr", f), Bytes("frame"));
  }
  json Status(const fs::path& job, std::vector<std::string> more = {}) const {
    const RunResult r = RunRaw(Join({"farm", "status", job.string(), "--json"}, more));
    EXPECT_LE(r.status, 1) << r.err;
    return json::parse(r.out, nullptr, false);
  }
  std::string Comment(const fs::path& job) const {
    return json::parse(ReadText(job / "job.json"))["comment"].get<std::string>();
  }
  static std::string Line(const std::string& id, int task, const std::string& state, const std::string& reason,
                          const std::string& comment, const std::string& used = "0:05", const std::string& node = "node1") {
    return id + "|" + std::to_string(task) + "|" + state + "|" + reason + "|" + used + "|" + node + "|" + comment + "\n";
  }

  fs::path slurm_, bin_;
  std::string path_;
};

// ---- Which submissions status follows ----

// A chunk resubmitted by hand (`sbatch --array=1 job.sh`, as the README offers) is followed from the
// moment it is queued: its frames are missing, not failed, and --wait waits for it. One that squeue
// has forgotten is still known by its log. A submission of another job (another comment), and a log
// of the same folder's earlier chunks, say nothing of this job's tasks.
TEST_F(FarmStatusTest, FollowsEverySubmissionOfTheJobScript) {
  const fs::path job = SubmitTwelve();
  const std::string comment = Comment(job);
  Land({1, 2, 3, 4, 9, 10});
  // Job 100: task 0 done, tasks 1 and 2 failed. By hand: 104 reruns task 1 (queued); 103 reran task 2
  // and squeue forgot it, its log is left; 105 is another job's.
  const std::string failed = Line("100", 0, "COMPLETED", "None", comment) + Line("100", 1, "FAILED", "NonZeroExitCode", comment) +
                             Line("100", 2, "FAILED", "NonZeroExitCode", comment) + Line("105", 1, "PENDING", "Priority", "tintwell-farm-other");
  Queue(failed + Line("104", 1, "PENDING", "Resources", comment, "0:00", ""));
  WriteBytes(job / "logs" / "task-103_2.log",
             Bytes("tintwell farm: task 2 of job 103 renders frames 9-12 on node2\ntintwell: frame 11 ('x'): cannot read\n"
                   "tintwell: note: frame 12 carries another profile than the one converted from\n"));
  // A log of the folder's earlier chunks of 6 frames: task 1 had frames 7-12 then.
  WriteBytes(job / "logs" / "task-99_1.log", Bytes("tintwell farm: task 1 of job 99 renders frames 7-12 on node2\n"));

  const json r = Status(job);
  ASSERT_TRUE(r.is_object());
  ASSERT_EQ(r["tasks"].size(), 3u);
  EXPECT_EQ(r["tasks"][1]["job_id"], "104");
  EXPECT_EQ(r["tasks"][1]["state"], "PENDING");
  EXPECT_EQ(r["tasks"][1]["missing"], json::array({5, 6, 7, 8}));
  EXPECT_EQ(r["tasks"][2]["job_id"], "103");
  EXPECT_EQ(r["tasks"][2]["state"], "ENDED");
  EXPECT_EQ(r["tasks"][2]["failed"], json::array({11, 12}));
  EXPECT_THAT(r["tasks"][2]["message"].get<std::string>(), HasSubstr("frame 11"));
  EXPECT_EQ(r["failed"], json::array({11, 12}));
  EXPECT_EQ(r["missing"], json::array({5, 6, 7, 8}));
  EXPECT_TRUE(r["active"]);
  // The hand submission's id answers for the job, though it named its script from the job folder.
  State("script.104", "job.sh\n");
  State("workdir.104", job.string() + "\n");
  const RunResult by_id = RunRaw({"farm", "status", "104", "--json"});
  EXPECT_EQ(json::parse(by_id.out, nullptr, false).value("job_dir", ""), job.string()) << by_id.err;

  // Resubmitting while the hand submission waits is refused, naming it.
  const RunResult again = RunRaw({"farm", "resubmit", job.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("job 104 of this farm job still has tasks pending or running"));

  // --wait waits for the hand submission, and reports it once it has ended.
  Land({5, 6, 7, 8});
  Queue(failed + Line("104", 1, "PENDING", "Resources", comment, "0:00", ""),
        failed + Line("104", 1, "COMPLETED", "None", comment), 12);
  const RunResult waited = RunRaw({"farm", "status", job.string(), "--wait", "--poll", "0.1", "--json"});
  EXPECT_EQ(waited.status, 1) << waited.err;   // frames 11-12 are still failed
  const json w = json::parse(waited.out, nullptr, false);
  ASSERT_TRUE(w.is_object()) << waited.out;
  EXPECT_EQ(w["tasks"][1]["state"], "COMPLETED");
  EXPECT_EQ(w["done"], 10);
  EXPECT_GE(SqueueCalls(), 12);
}

// A requeued task runs again while accounting still holds its first attempt's end: squeue says
// RUNNING, sacct FAILED. Status believes squeue: the task runs, its frames are missing (never
// failed), and --wait keeps waiting until it ends.
TEST_F(FarmStatusTest, RequeuedTaskRunningInSqueueButFailedInSacctIsRunning) {
  const fs::path job = SubmitTwelve();
  const std::string comment = Comment(job);
  Land({1, 2, 3, 4, 9, 10, 11, 12});
  const std::string others = Line("100", 0, "COMPLETED", "None", comment) + Line("100", 2, "COMPLETED", "None", comment);
  State("sacct", "100_0|COMPLETED|0:0|00:00:09|node1\n100_1|FAILED|1:0|00:00:04|node2\n100_2|COMPLETED|0:0|00:00:08|node1\n");
  Queue(others + Line("100", 1, "RUNNING", "None", comment, "0:02", "node3"));
  const json r = Status(job);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["tasks"][1]["state"], "RUNNING");
  EXPECT_EQ(r["tasks"][1]["missing"], json::array({5, 6, 7, 8}));
  EXPECT_TRUE(r["tasks"][1]["failed"].empty());
  EXPECT_TRUE(r["failed"].empty());
  EXPECT_TRUE(r["active"]);
  EXPECT_THAT(r["tasks"][1]["reason"].get<std::string>(), HasSubstr("running on node3"));

  Land({5, 6, 7, 8});
  Queue(others + Line("100", 1, "RUNNING", "None", comment, "0:02", "node3"),
        others + Line("100", 1, "COMPLETED", "None", comment, "0:09", "node3"), 10);
  const RunResult waited = RunRaw({"farm", "status", job.string(), "--wait", "--poll", "0.1"});
  EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
  EXPECT_THAT(waited.out, HasSubstr("12 of 12 frames done, 0 failed, 0 missing"));
  EXPECT_GE(SqueueCalls(), 10);
}

// ---- How a task ended, in words ----

// Slurm's own words ("JobLaunchFailure", "NonZeroExitCode", an exit code "0:9") are kept for
// scripts; status says what happened: the signal and how long the task ran, the node lost, the time
// limit, the memory, who cancelled.
TEST_F(FarmStatusTest, SaysHowATaskEndedInAUsersWords) {
  const fs::path job = SubmitTwelve();
  const std::string comment = Comment(job);
  struct Case {
    const char* name;
    std::string squeue;      // task 1's squeue line; empty: squeue forgot it
    std::string scontrol;    // what scontrol shows of it
    std::string sacct;       // what accounting holds of it
    const char* words;
    const char* slurm;       // Slurm's own reason, kept; null: none (Slurm forgot the task)
    std::string log;         // what Slurm's step daemon wrote into the task's log
  } cases[] = {
      {"SIGKILL, Slurm says JobLaunchFailure", Line("100", 1, "FAILED", "JobLaunchFailure", comment, "0:42", "node2"),
       "JobId=101 ArrayJobId=100 ArrayTaskId=1 JobState=FAILED Reason=JobLaunchFailure ExitCode=0:9 RunTime=00:00:42 NodeList=node2",
       "", "killed by signal 9 (SIGKILL) after 42 s on node2", "JobLaunchFailure", ""},
      {"killed by SIGSEGV, long run", Line("100", 1, "FAILED", "NonZeroExitCode", comment, "1:02:03", "node2"),
       "JobId=101 ArrayJobId=100 ArrayTaskId=1 JobState=FAILED ExitCode=0:11 RunTime=01:02:03 NodeList=node2", "",
       "killed by signal 11 (SIGSEGV) after 62 min 3 s on node2", "NonZeroExitCode", ""},
      {"tintwell failed", Line("100", 1, "FAILED", "NonZeroExitCode", comment, "0:07", "node2"),
       "JobId=101 ArrayJobId=100 ArrayTaskId=1 JobState=FAILED ExitCode=1:0 RunTime=00:00:07 NodeList=node2", "", "exited with status 1 after 7 s on node2",
       "NonZeroExitCode", ""},
      {"node lost", Line("100", 1, "NODE_FAIL", "NodeDown", comment, "3:00", "node3"), "", "",
       "its node node3 was lost after 3 min 0 s", "NodeDown", ""},
      {"time limit", Line("100", 1, "TIMEOUT", "TimeLimit", comment, "10:00", "node1"), "", "",
       "stopped at its time limit after 10 min 0 s on node1", "TimeLimit", ""},
      {"memory", Line("100", 1, "OUT_OF_MEMORY", "OutOfMemory", comment, "0:30", "node1"), "", "",
       "killed for using more memory than its allocation after 30 s on node1", "OutOfMemory", ""},
      {"cancelled, by whom from accounting", "", "", "100_1|CANCELLED by 0|0:15|00:00:03|node1\n",
       "cancelled by root after 3 s on node1", "exit code 0:15", ""},
      {"killed, from accounting only", "", "", "100_1|FAILED|0:9|00:02:05|node4\n",
       "killed by signal 9 (SIGKILL) after 2 min 5 s on node4", "exit code 0:9", ""},
      // Slurm forgot the task and keeps no accounting: its log is all that says how it ended.
      {"time limit, from the log only", "", "", "", "stopped at its time limit on node5", nullptr,
       "slurmstepd: error: *** JOB 101 ON node5 CANCELLED AT 2027-01-04T07:00:00 DUE TO TIME LIMIT ***\n"},
      {"node lost, from the log only", "", "", "", "its node node6 was lost", nullptr,
       "slurmstepd: error: *** JOB 101 ON node6 CANCELLED AT 2027-01-04T07:00:00 DUE TO NODE FAILURE ***\n"},
      {"cancelled, from the log only", "", "", "", "cancelled on node7", nullptr,
       "slurmstepd: error: *** JOB 101 ON node7 CANCELLED AT 2027-01-04T07:00:00 ***\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue(Line("100", 0, "COMPLETED", "None", comment) + c.squeue + Line("100", 2, "COMPLETED", "None", comment));
    std::error_code ec;
    fs::remove(slurm_ / "scontrol.100", ec);
    fs::remove(slurm_ / "sacct", ec);
    // The array's other tasks are in scontrol's answer too.
    if (!c.scontrol.empty())
      State("scontrol.100", "JobId=100 ArrayJobId=100 ArrayTaskId=0 JobState=COMPLETED ExitCode=0:0 RunTime=00:00:05\n" +
                                c.scontrol + "\nJobId=102 ArrayJobId=100 ArrayTaskId=2 JobState=FAILED ExitCode=0:6\n");
    if (!c.sacct.empty()) State("sacct", c.sacct);
    fs::remove(job / "logs" / "task-100_1.log", ec);
    if (!c.log.empty())
      WriteBytes(job / "logs" / "task-100_1.log",
                 Bytes("tintwell farm: task 1 of job 100 renders frames 5-8 on node1\n" + c.log));
    const json r = Status(job);
    ASSERT_TRUE(r.is_object());
    const json& task = r["tasks"][1];
    EXPECT_EQ(task["reason"], c.words);
    EXPECT_EQ(task["slurm_reason"], c.slurm ? json(c.slurm) : json(nullptr));
    EXPECT_EQ(task["failed"], json::array({5, 6, 7, 8}));
    const RunResult text = RunRaw({"farm", "status", job.string()});
    EXPECT_THAT(text.out, HasSubstr(std::string("frames 5-8 failed: ") + c.words));
  }
}

// ---- Temporary files ----

// A temporary file of a frame whose task still runs (or waits, or of a state Slurm cannot tell) is a
// render in progress: status lists it apart and never invites removing it. Only once its task has
// ended is it a killed render's.
TEST_F(FarmStatusTest, TemporariesOfRunningTasksAreNeverOfferedForRemoval) {
  const fs::path job = SubmitTwelve();
  const std::string comment = Comment(job);
  const fs::path out = Path("out");
  const std::string running = (out / ".out.0002.exr.tmp-node1-4242-abcdef").string();
  const std::string killed = (out / ".out.0006.exr.tmp-node2-77-ghijkl").string();
  const std::string waiting = (out / ".out.0010.exr.tmp-node3-99-mnopqr").string();
  for (const auto& t : {running, killed, waiting}) WriteBytes(t, Bytes("half a frame"));
  WriteBytes(out / ".other.0002.exr.tmp-node1-1-zzzzzz", Bytes("not this job's"));

  Queue(Line("100", 0, "RUNNING", "None", comment) + Line("100", 1, "FAILED", "NonZeroExitCode", comment) +
        Line("100", 2, "PENDING", "Resources", comment));
  json r = Status(job);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["partial_files"], json::array({killed}));
  EXPECT_EQ(r["in_progress_files"], json::array({running, waiting}));
  RunResult text = RunRaw({"farm", "status", job.string()});
  EXPECT_THAT(text.out, HasSubstr("Temporary files of killed renders"));
  EXPECT_THAT(text.out, HasSubstr(killed));
  EXPECT_THAT(text.out, HasSubstr("Temporary files of renders in progress"));
  EXPECT_THAT(text.out, HasSubstr("leave them"));

  // While Slurm cannot be asked, no task is known to have ended: nothing is offered for removal.
  Script("squeue", "echo 'squeue: error: Unable to contact slurm controller (connect failure)' >&2\nexit 1\n");
  r = Status(job);
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r["partial_files"].empty());
  EXPECT_EQ(r["in_progress_files"].size(), 3u);
  text = RunRaw({"farm", "status", job.string()});
  EXPECT_THAT(text.out, Not(HasSubstr("killed renders")));
}

// ---- Which job a folder and a job id stand for ----

// A folder keeps one job's record: a second job of other frames into the same folder is refused
// before anything is written, naming --job-dir, and a job id is answered only with its own job.
// The same frames in other chunks replace the record, and the earlier submissions are forgotten,
// so that their tasks (of other frames) are never taken for the new ones.
TEST_F(FarmStatusTest, AFolderKeepsOneJobAndAJobIdAnswersForItsOwn) {
  const fs::path job = SubmitTwelve();
  State("script.100", (job / "job.sh").string() + "\n");
  const std::string first = ReadText(job / "job.json");

  const RunResult other = Run(Join({"farm", "submit", "--chunk", "4"}, Work("5-8")));
  EXPECT_EQ(other.status, 2);
  EXPECT_THAT(other.err, HasSubstr("holds another farm job (frames 1-12 of"));
  EXPECT_THAT(other.err, HasSubstr("--job-dir"));
  EXPECT_EQ(ReadText(job / "job.json"), first);
  EXPECT_FALSE(fs::exists(slurm_ / "sbatch.101.args"));
  // With a folder of its own it goes, and the first job stays as it was.
  const RunResult own = Run(Join({"farm", "submit", "--chunk", "4", "--job-dir", Path("second").string()}, Work("5-8")));
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(ReadText(job / "job.json"), first);
  const RunResult by_id = RunRaw({"farm", "status", "100", "--json"});
  const json r = json::parse(by_id.out, nullptr, false);
  ASSERT_TRUE(r.is_object()) << by_id.err;
  EXPECT_EQ(r["frames"], "1-12");
  EXPECT_EQ(r["tasks"][0]["job_id"], "100");

  // The same frames in chunks of 3: job.json holds the new submission only; job 100's tasks and logs
  // (of chunks of 4) are not this layout's, and its id no longer answers for the folder.
  const std::string old_comment = Comment(job);
  WriteBytes(job / "logs" / "task-100_1.log",
             Bytes("tintwell farm: task 1 of job 100 renders frames 5-8 on node2\ntintwell: frame 6 ('x'): cannot read\n"));
  Queue(Line("100", 1, "FAILED", "NonZeroExitCode", old_comment));
  const RunResult rechunked = Run(Join({"farm", "submit", "--chunk", "3"}, Work("1-12")));
  ASSERT_EQ(rechunked.status, 0) << rechunked.err;
  const json manifest = json::parse(ReadText(job / "job.json"));
  ASSERT_EQ(manifest["submissions"].size(), 1u);
  EXPECT_EQ(manifest["submissions"][0]["job_id"], "102");
  EXPECT_NE(manifest["comment"], old_comment);
  State("script.102", (job / "job.sh").string() + "\n");
  const json s = Status(job);
  ASSERT_TRUE(s.is_object());
  ASSERT_EQ(s["tasks"].size(), 4u);
  for (const auto& task : s["tasks"]) {
    EXPECT_EQ(task["job_id"], "102");
    EXPECT_TRUE(task["failed"].empty()) << task.dump();
    EXPECT_EQ(task["message"], nullptr);
  }
  const RunResult old_id = RunRaw({"farm", "status", "100"});
  EXPECT_EQ(old_id.status, 1);
  EXPECT_THAT(old_id.err, HasSubstr("Slurm job 100 is not a submission of the farm job in"));
}

// ---- What the tasks get ----

// The job script's tasks render with the threads of their allocation and with none of the submitting
// shell's TINTWELL_ settings, which sbatch hands on; what the render needs is named in the script.
TEST_F(FarmStatusTest, TasksTakeTheirThreadsFromTheAllocationNotTheSubmittingShell) {
  ASSERT_EQ(setenv("TINTWELL_THREADS", "12", 1), 0);
  ASSERT_EQ(setenv("TINTWELL_BAND_ROWS", "1", 1), 0);
  const fs::path job = SubmitTwelve({"--cpus-per-task", "2"});
  // sbatch saw the shell's setting, as it would hand it to the tasks.
  EXPECT_THAT(ReadText(slurm_ / "sbatch.100.env"), HasSubstr("TINTWELL_THREADS=12"));
  const std::string script = ReadText(job / "job.sh");
  EXPECT_THAT(script, HasSubstr("unset ${!TINTWELL_*}"));
  EXPECT_THAT(script, HasSubstr("--jobs \"$threads\""));

  // Task 2 as Slurm starts it: the shell's environment (with a module setting that would not load),
  // and its allocation of 2 CPUs.
  ASSERT_EQ(setenv("TINTWELL_MODULE", Path("no-such-module.so").c_str(), 1), 0);
  ASSERT_EQ(setenv("SLURM_ARRAY_TASK_ID", "2", 1), 0);
  ASSERT_EQ(setenv("SLURM_ARRAY_JOB_ID", "100", 1), 0);
  ASSERT_EQ(setenv("SLURM_CPUS_PER_TASK", "2", 1), 0);
  const RunResult task = Wait(Spawn({(job / "job.sh").string()}, dir_, "/bin/bash"), dir_);
  for (const char* name : {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_JOB_ID", "SLURM_CPUS_PER_TASK", "TINTWELL_THREADS",
                           "TINTWELL_BAND_ROWS", "TINTWELL_MODULE"})
    unsetenv(name);
  ASSERT_EQ(task.status, 0) << task.err;
  json summary;
  std::ifstream log(job / "logs" / "frames-100_2.jsonl");
  for (std::string line; std::getline(log, line);)
    if (const json j = json::parse(line, nullptr, false); j.is_object() && j.value("type", "") == "summary") summary = j;
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary["jobs"], 2);
  EXPECT_EQ(summary["written"], 4);
}

// A frame that cannot be read (truncated, or gone since submission) fails alone: the task renders
// every other frame of its chunk, says each failure in the form `tintwell: frame N ('IN'): ...`, and
// exits non-zero at the end; status calls only those frames failed.
TEST_F(FarmStatusTest, ATaskRendersEveryFrameOfItsChunkItCan) {
  const fs::path job = SubmitTwelve({"--cpus-per-task", "1"});
  const std::string comment = Comment(job);
  const fs::path in = Path("in");
  // Task 1 (frames 5-8): frame 6 truncated, frame 7 removed.
  const std::vector<uint8_t> whole = ReadBytes(in / "shot.0006.exr");
  WriteBytes(in / "shot.0006.exr", std::vector<uint8_t>(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2)));
  fs::remove(in / "shot.0007.exr");
  ASSERT_EQ(setenv("SLURM_ARRAY_TASK_ID", "1", 1), 0);
  ASSERT_EQ(setenv("SLURM_ARRAY_JOB_ID", "100", 1), 0);
  const RunResult task = Wait(Spawn({(job / "job.sh").string()}, dir_, "/bin/bash"), dir_);
  unsetenv("SLURM_ARRAY_TASK_ID");
  unsetenv("SLURM_ARRAY_JOB_ID");
  EXPECT_EQ(task.status, 1) << task.err;
  const fs::path out = Path("out");
  EXPECT_TRUE(fs::exists(out / "out.0005.exr"));
  EXPECT_TRUE(fs::exists(out / "out.0008.exr"));
  EXPECT_FALSE(fs::exists(out / "out.0006.exr"));
  EXPECT_FALSE(fs::exists(out / "out.0007.exr"));
  EXPECT_THAT(task.err, HasSubstr("tintwell: frame 6 ('" + (in / "shot.0006.exr").string() + "'): "));
  EXPECT_THAT(task.err, HasSubstr("tintwell: frame 7 ('" + (in / "shot.0007.exr").string() + "'): "));
  EXPECT_THAT(task.err, HasSubstr("tintwell: 2 of 4 frames failed (6-7); 2 written\n"));
  // The task's stderr is its log.
  fs::copy_file(dir_ / ".stderr", job / "logs" / "task-100_1.log");
  // The same frames as one process renders them.
  const fs::path single = Path("single");
  fs::create_directories(single);
  const RunResult reference = Run({"convert", (in / "shot.%04d.exr").string(), (single / "o.%04d.exr").string(), "--from", kFrom,
                                   "--to", kTestProfile, "--frames", "5,8", "--profile-dir", profiles_.string()});
  ASSERT_EQ(reference.status, 0) << reference.err;
  for (int f : {5, 8}) EXPECT_EQ(ReadBytes(out / FormatFrame("out.%04d.exr", f)), ReadBytes(single / FormatFrame("o.%04d.exr", f)));

  // Status: frames 6 and 7 failed, 5 and 8 done.
  Queue(Line("100", 1, "FAILED", "NonZeroExitCode", comment));
  State("scontrol.100", "JobId=101 ArrayJobId=100 ArrayTaskId=1 JobState=FAILED ExitCode=1:0 RunTime=00:00:02 NodeList=node1\n");
  const json r = Status(job);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["tasks"][1]["failed"], json::array({6, 7}));
  EXPECT_EQ(r["tasks"][1]["done"], 2);
  EXPECT_EQ(r["tasks"][1]["message"], "tintwell: 2 of 4 frames failed (6-7); 2 written");
}

// ---- Names ----

// Job names reach Slurm as written: the default is made of the output name's safe characters, a
// name given is quoted as Slurm's #SBATCH parser reads it back, and what it cannot carry is refused
// before anything is written.
TEST_F(FarmStatusTest, JobNamesAreQuotedForSlurmOrRefused) {
  WriteFrames(Path("in"), 1, 2);
  fs::create_directories(Path("out"));
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> options;
    const char* line;        // the job script's line; null: refused
  } cases[] = {
      {"a quote in the output name", "it's.%04d.exr", {}, "#SBATCH --job-name=tintwell-it_s\n"},
      {"a blank in the output name", "a b.%04d.exr", {}, "#SBATCH --job-name=tintwell-a_b\n"},
      {"double quotes in the name", "q1.%04d.exr", {"--job-name", "a\"b\"c"}, "#SBATCH --job-name='a\"b\"c'\n"},
      {"a quote and blanks in the name", "q2.%04d.exr", {"--job-name", "it's a b"}, "#SBATCH --job-name=\"it's a b\"\n"},
      {"a quote in an sbatch value", "q3.%04d.exr", {"--sbatch=--mail-user=o'hara"}, "#SBATCH --mail-user=\"o'hara\"\n"},
      {"both quotes in the name", "q4.%04d.exr", {"--job-name", "a\"b'c"}, nullptr},
      {"a backslash in the name", "q5.%04d.exr", {"--job-name", "a\\b"}, nullptr},
      {"an sbatch comment", "q6.%04d.exr", {"--sbatch=--comment=mine"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Run(Join(Join({"farm", "submit", "--dry-run"}, c.options), Work("1-2", c.output)));
    const std::string folder = c.output.substr(0, c.output.find('.')) + ".farm";
    if (!c.line) {
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_FALSE(fs::exists(Path("out") / folder));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(ReadText(Path("out") / folder / "job.sh"), HasSubstr(c.line));
  }
}

// An output name that begins with '-' reads as an option: the message says so and how to pass it,
// and both ways work.
TEST_F(FarmStatusTest, AnOutputThatBeginsWithADashIsNamedAsSuch) {
  WriteFrames(Path("in"), 1, 2);
  fs::create_directories(Path("out"));
  const std::string in = (Path("in") / "shot.%04d.exr").string();
  const RunResult farm = Run({"farm", "submit", "--dry-run", "convert", in, "-o.%04d.exr", "--from", kFrom, "--to", kFrom});
  EXPECT_EQ(farm.status, 2);
  EXPECT_THAT(farm.err, HasSubstr("'-o.%04d.exr' looks like an option"));
  EXPECT_THAT(farm.err, HasSubstr("'./-o.%04d.exr'"));
  EXPECT_THAT(farm.err, HasSubstr("'--'"));
  EXPECT_EQ(std::count(farm.err.begin(), farm.err.end(), '\n'), 1) << farm.err;
  // Both ways it names a file (in the test's folder, as the working directory).
  const std::string frame = (Path("in") / "shot.0001.exr").string();
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  const RunResult dotted = Run({"convert", frame, "./-a.exr", "--from", kFrom, "--to", kFrom});
  const RunResult dashed = RunRaw({"convert", "--from", kFrom, "--to", kFrom, "--", frame, "-b.exr"});
  fs::current_path(cwd);
  EXPECT_EQ(dotted.status, 0) << dotted.err;
  EXPECT_TRUE(fs::exists(dir_ / "-a.exr"));
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  EXPECT_TRUE(fs::exists(dir_ / "-b.exr"));
}

}  // namespace
}  // namespace clitest
