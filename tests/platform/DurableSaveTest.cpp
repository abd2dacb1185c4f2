// Saves that reach the disk before they are reported done: the project file is flushed before it is
// renamed over the previous one and the folder is flushed after, a failure of either flush is a failed
// save that leaves the previous file byte for byte, and the temporary files a killed run left behind
// are removed by the next save into the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/AtomicFile.h"
#include "tests/support/Files.h"
#include "tests/support/HostFixture.h"

namespace {

namespace fs = std::filesystem;

// What the commit called, in order, and which call to make fail.
std::vector<std::string> g_calls;
std::string g_fail;   // "sync file", "sync folder" or "rename"; empty: none

int RecordingSync(int fd) {
  struct stat st {};
  const std::string what = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "sync folder" : "sync file";
  g_calls.push_back(what);
  if (what == g_fail) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int RecordingRename(const char* from, const char* to) {
  g_calls.push_back("rename");
  if (g_fail == "rename") {
    errno = EXDEV;
    return -1;
  }
  return std::rename(from, to);
}

constexpr corvane::DurabilityCalls kRecording = {&RecordingSync, &RecordingRename};

using testfiles::ReadText;
using testfiles::WriteText;

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DurableSaveTest : public tintwell::test::HostTest {
 protected:
  void SetUp() override {
    tintwell::test::HostTest::SetUp();
    g_calls.clear();
    g_fail.clear();
    corvane::SetDurabilityCallsForTesting(&kRecording);
    fs::create_directories(Folder());
  }
  void TearDown() override {
    corvane::SetDurabilityCallsForTesting(nullptr);
    tintwell::test::HostTest::TearDown();
  }

  corvane::Project& MakeProject() {
    corvane::Project& project = host().NewProject("Shot");
    project.AddComposition("Main").AddLayer("Plate").AddEffect(host().GetEffect(tintwell::test::kConverterMatchName));
    return project;
  }
  fs::path Folder() const { return scratch_dir() / "saves"; }
  fs::path ProjectPath() const { return Folder() / "shot.json"; }
};

TEST_F(DurableSaveTest, FileThenNameThenFolderReachTheDisk) {
  corvane::Project& project = MakeProject();
  host().SaveProject(project, ProjectPath());
  EXPECT_EQ(g_calls, (std::vector<std::string>{"sync file", "rename", "sync folder"}));
  EXPECT_FALSE(project.dirty());

  // Over a previous file, the same order; the previous file's second name is gone afterwards.
  g_calls.clear();
  host().SaveProject(project, ProjectPath());
  EXPECT_EQ(g_calls, (std::vector<std::string>{"sync file", "rename", "sync folder"}));
  EXPECT_EQ(Listing(Folder()), std::vector<std::string>{"shot.json"});
}

// A save whose file, name or folder cannot reach the disk fails, and the previous file stays as it was
// (also when there was none); no temporary file is left behind and the project is still unsaved.
TEST_F(DurableSaveTest, AFailedFlushIsAFailedSave) {
  for (const char* fault : {"sync file", "rename", "sync folder"}) {
    for (const bool had_previous : {true, false}) {
      SCOPED_TRACE(std::string(fault) + (had_previous ? ", over a previous file" : ", a new file"));
      fs::remove(ProjectPath());
      if (had_previous) WriteText(ProjectPath(), "the previous project, saved before");
      corvane::Project& project = MakeProject();
      project.MarkDirty();   // unsaved changes, which a failed save keeps unsaved
      g_calls.clear();
      g_fail = fault;
      try {
        host().SaveProject(project, ProjectPath());
        ADD_FAILURE() << "the save was reported done";
      } catch (const corvane::ProjectError& error) {
        EXPECT_NE(std::string(error.what()).find("The project could not be saved: cannot write '"), std::string::npos)
            << error.what();
      }
      g_fail.clear();
      EXPECT_TRUE(project.dirty());
      if (had_previous) {
        EXPECT_EQ(ReadText(ProjectPath()), "the previous project, saved before");
        EXPECT_EQ(Listing(Folder()), std::vector<std::string>{"shot.json"});
      } else {
        EXPECT_EQ(Listing(Folder()), std::vector<std::string>{});
      }
      host().CloseProject(project);
    }
  }
}

// The temporary files of a run of this machine that was killed before renaming them go with the next
// save into the folder. A temporary file of any other machine, container or PID namespace (or of an
// earlier build's naming, which cut the host name to 32 characters) may belong to a process that runs
// where this one cannot see it: it stays until it is older than a day. Those of a process still
// running stay, whatever their age.
TEST_F(DurableSaveTest, TheNextSaveRemovesWhatAKilledRunLeft) {
  const std::string& machine = corvane::AtomicOutput::MachineTag();
  // What a killed run leaves: the temporary files of a process of this machine that ended before its
  // commit.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) {
    corvane::AtomicOutput project(Folder() / "shot.json");
    corvane::AtomicOutput frame(Folder() / "frame.0001.exr");
    ::_exit(0);   // no destructors: as if killed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> killed;
  for (const std::string& name : Listing(Folder())) killed.push_back(name);
  ASSERT_EQ(killed.size(), 2u);
  for (const std::string& name : killed) {
    EXPECT_TRUE(corvane::AtomicOutput::IsTemporaryName(name)) << name;
    EXPECT_NE(name.find("-" + machine + "-" + std::to_string(gone) + "-"), std::string::npos) << name;
  }

  // The host name as earlier builds wrote it: cut to 32 characters, which nodes of a farm share.
  char host_name[256] = {};
  ASSERT_EQ(::gethostname(host_name, sizeof host_name - 1), 0);
  std::string old_tag;
  for (const char* c = host_name; *c != '\0' && old_tag.size() < 32; ++c) old_tag.push_back(std::isalnum(uint8_t(*c)) ? *c : '_');

  constexpr int kHour = 60 * 60;
  struct Case {
    const char* what;
    std::string name;
    int age_seconds;
    bool removed;
  };
  const std::string gone_pid = std::to_string(gone), running_pid = std::to_string(::getppid());
  const std::vector<Case> cases = {
      {"this machine, its process running", ".shot.json.tmp-" + machine + "-" + running_pid + "-a1B2c3", 0, false},
      {"this machine, its process running, for two days", ".shot.json.tmp-" + machine + "-" + running_pid + "-d4E5f6", 48 * kHour, false},
      {"another machine, an hour old", ".shot.json.tmp-0123456789abcdef-" + gone_pid + "-a1B2c3", kHour, false},
      {"another machine, 25 hours old", ".shot.json.tmp-0123456789abcdef-" + gone_pid + "-g7H8i9", 25 * kHour, true},
      {"an earlier build's name of this host, fresh", ".frame.0002.exr.tmp-" + old_tag + "-" + gone_pid + "-a1B2c3", 0, false},
      {"an earlier build's name of this host, two days old", ".frame.0003.exr.tmp-" + old_tag + "-" + gone_pid + "-a1B2c3", 48 * kHour, true},
      {"a name of no temporary file, old", ".shot.json.tmp-a1B2c3", 48 * kHour, false},
  };
  const time_t now = ::time(nullptr);
  for (const Case& c : cases) {
    WriteText(Folder() / c.name, "half a file");
    const struct timespec times[2] = {{now - c.age_seconds, 0}, {now - c.age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (Folder() / c.name).c_str(), times, 0), 0);
  }
  EXPECT_FALSE(corvane::AtomicOutput::IsTemporaryName("shot.json"));

  host().SaveProject(MakeProject(), ProjectPath());
  const std::vector<std::string> left = Listing(Folder());
  const auto kept = [&](const std::string& name) { return std::find(left.begin(), left.end(), name) != left.end(); };
  for (const std::string& name : killed) EXPECT_FALSE(kept(name)) << "a killed run's temporary file stayed: " << name;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kept(c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(kept("shot.json"));
  std::size_t expected = 1;
  for (const Case& c : cases) expected += !c.removed;
  EXPECT_EQ(left.size(), expected);
}

}  // namespace
