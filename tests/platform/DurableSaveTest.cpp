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
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/AtomicFile.h"
#include "tests/support/HostFixture.h"
#include "tests/support/Files.h"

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
// save into the folder; those of a process still running, of other machines and other files stay.
TEST_F(DurableSaveTest, TheNextSaveRemovesWhatAKilledRunLeft) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string host_tag;
  for (const char* c = name; *c != '\0' && host_tag.size() < 32; ++c) host_tag.push_back(std::isalnum(uint8_t(*c)) ? *c : '_');
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  const std::string stale = ".shot.json.tmp-" + host_tag + "-" + std::to_string(gone) + "-a1B2c3";
  const std::string stale_frame = ".frame.0001.exr.tmp-" + host_tag + "-" + std::to_string(gone) + "-Zz9Yy8";
  const std::string running = ".shot.json.tmp-" + host_tag + "-" + std::to_string(::getppid()) + "-a1B2c3";
  const std::string other_machine = ".shot.json.tmp-farmnode_17-" + std::to_string(gone) + "-a1B2c3";
  const std::string not_ours = ".shot.json.tmp-a1B2c3";
  for (const std::string& file : {stale, stale_frame, running, other_machine, not_ours}) {
    EXPECT_TRUE(corvane::AtomicOutput::IsTemporaryName(file) || file == not_ours) << file;
    WriteText(Folder() / file, "half a file");
  }
  EXPECT_FALSE(corvane::AtomicOutput::IsTemporaryName("shot.json"));

  host().SaveProject(MakeProject(), ProjectPath());
  std::vector<std::string> left = {"shot.json", running, other_machine, not_ours};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Listing(Folder()), left);
}

}  // namespace
