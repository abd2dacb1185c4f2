// Runs of tintwell on different machines and in different containers writing into one folder, as farm
// nodes and containers that share a network folder do. Each run is started in PID and host-name
// namespaces of its own (unshare, as root): its process numbers mean nothing to the others, and two
// host names may share their first 32 characters. One run is stopped while it holds the temporary file
// of its project (staged before its frames, committed after them), the other writes into the folder,
// and the first must still complete with every file in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/AtomicFile.h"
#include "tests/support/Files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void WriteTiff(const fs::path& path, uint32_t w, uint32_t h, uint32_t seed) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
  std::vector<uint8_t> row(std::size_t(w) * 3);
  uint32_t state = seed;
  for (uint32_t y = 0; y < h; ++y) {
    for (auto& v : row) {
      state = state * 1664525u + 1013904223u;
      v = uint8_t(state >> 24);
    }
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  }
  TIFFClose(tif);
}

// Where a run sits: its own PID namespace, and its own host name when `host_name` is given.
struct Place {
  const char* what;
  std::string host_name;   // empty: the test's own UTS namespace
};
void PrintTo(const Place& place, std::ostream* out) { *out << place.what; }

// tintwell started through unshare in a process group of its own (so that the test can stop and
// continue the whole of it), with `busy` processes started first in its namespace so that the numbers
// of one run (its threads' too) are none of the other's. Output goes to log.
pid_t StartIn(const Place& place, int busy, const std::vector<std::string>& args, const fs::path& log) {
  std::string script;
  if (!place.host_name.empty()) script += "hostname '" + place.host_name + "' || exit 97; ";
  if (busy > 0) script += "i=0; while [ $i -lt " + std::to_string(busy) + " ]; do /bin/true; i=$((i+1)); done; ";
  script += "\"$0\" \"$@\"";   // not exec: the shell keeps number 1, tintwell gets the next free one
  std::vector<std::string> strings = {"/usr/bin/unshare", "--pid", "--fork"};
  if (!place.host_name.empty()) strings.push_back("--uts");
  strings.insert(strings.end(), {"/bin/sh", "-c", script, TINTWELL_EXE});
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int Finish(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> TemporariesOf(const fs::path& folder, const std::string& file) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (corvane::AtomicOutput::IsTemporaryName(name) && name.rfind("." + file + ".tmp-", 0) == 0) found.push_back(name);
  }
  return found;
}

class SharedFolderTest : public ::testing::TestWithParam<std::pair<Place, Place>> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces need root here";
    std::string pattern = (fs::temp_directory_path() / "tintwell-shared-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "in");
    fs::create_directories(dir_ / "shared");
    // The namespaces this machine allows: a run that cannot have them is no test of them.
    const pid_t probe = StartIn(GetParam().first, 0, {"--version"}, dir_ / "probe.log");
    if (Finish(probe) != 0) GTEST_SKIP() << "unshare --pid --uts is refused here: " << testfiles::ReadText(dir_ / "probe.log");
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// The first run stages its project and renders a sequence; while it holds the project's temporary
// file it is stopped, and the second run writes its first output into the same folder (the first
// output a process opens in a folder clears what killed runs left there). The first run then goes on
// and must save its project and every frame.
TEST_P(SharedFolderTest, ARunElsewhereKeepsTheTemporaryFilesOfALiveOne) {
  const auto& [first, second] = GetParam();
  constexpr int kFrames = 24;
  for (int f = 1; f <= kFrames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "plate.%04d.tif", f);
    WriteTiff(dir_ / "in" / name, 1024, 512, uint32_t(f));
  }
  WriteTiff(dir_ / "in" / "still.tif", 64, 32, 99);
  const fs::path shared = dir_ / "shared";

  const pid_t writer = StartIn(first, 300,
                               {"convert", (dir_ / "in" / "plate.%04d.tif").string(), (shared / "plate.%04d.tif").string(),
                                "--from", "sRGB IEC61966-2.1", "--to", "Display P3", "--jobs", "1", "--save-project",
                                (shared / "shot.tintwell").string()},
                               dir_ / "writer.log");
  ASSERT_GT(writer, 0);
  // Waits for the project's temporary file (it lives from before the first frame to after the last),
  // then stops the whole run there.
  const Clock::time_point start = Clock::now();
  std::vector<std::string> staged;
  while ((staged = TemporariesOf(shared, "shot.tintwell")).empty() && Clock::now() - start < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ASSERT_EQ(::kill(-writer, SIGSTOP), 0);
  ASSERT_EQ(staged.size(), 1u) << "the first run staged no project: " << testfiles::ReadText(dir_ / "writer.log");
  ASSERT_TRUE(fs::exists(shared / staged.front())) << "the first run ended before it could be stopped";
  EXPECT_FALSE(fs::exists(shared / "shot.tintwell"));

  const pid_t other = StartIn(second, 0,
                              {"convert", (dir_ / "in" / "still.tif").string(), (shared / "still.tif").string(), "--from",
                               "sRGB IEC61966-2.1", "--to", "Display P3"},
                              dir_ / "other.log");
  EXPECT_EQ(Finish(other), 0) << testfiles::ReadText(dir_ / "other.log");
  EXPECT_TRUE(fs::exists(shared / "still.tif"));
  EXPECT_TRUE(fs::exists(shared / staged.front())) << "the second run removed the first run's live temporary file";

  ASSERT_EQ(::kill(-writer, SIGCONT), 0);
  EXPECT_EQ(Finish(writer), 0) << testfiles::ReadText(dir_ / "writer.log");
  EXPECT_TRUE(fs::exists(shared / "shot.tintwell"));
  for (int f = 1; f <= kFrames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "plate.%04d.tif", f);
    EXPECT_TRUE(fs::exists(shared / name)) << name;
  }
  for (const auto& entry : fs::directory_iterator(shared))
    EXPECT_FALSE(corvane::AtomicOutput::IsTemporaryName(entry.path().filename().string())) << "left: " << entry.path();
}

// Host names of two farm nodes that agree in their first 32 characters.
const std::string kNodeA = "tintwell-render-node-rack-07-blade-0001";
const std::string kNodeB = "tintwell-render-node-rack-07-blade-0002";

INSTANTIATE_TEST_SUITE_P(
    Places, SharedFolderTest,
    ::testing::Values(std::make_pair(Place{"one host name", ""}, Place{"one host name", ""}),
                      std::make_pair(Place{"node A", kNodeA}, Place{"node B", kNodeB})),
    [](const ::testing::TestParamInfo<std::pair<Place, Place>>& info) {
      return info.param.first.host_name.empty() ? std::string("ContainersOfOneHostName")
                                                : std::string("NodesWhoseNamesShare32Characters");
    });

}  // namespace
