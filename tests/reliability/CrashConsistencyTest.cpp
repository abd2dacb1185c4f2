// tintwell killed (SIGKILL) at many points while it converts a large image and saves the project: each
// time the output and the project are byte for byte the previous ones or the complete new ones, only
// temporary files of the killed run lie beside them, and the next run removes those.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/AtomicFile.h"
#include "tests/support/Files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testfiles::ReadText;
using testfiles::WriteText;

// An uncompressed 16-bit RGB TIFF of w x h with varied content.
void WriteTiff(const fs::path& path, uint32_t w, uint32_t h) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
  std::vector<uint16_t> row(std::size_t(w) * 3);
  uint32_t state = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    for (auto& v : row) {
      state = state * 1664525u + 1013904223u;
      v = uint16_t(state >> 16);
    }
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  }
  TIFFClose(tif);
}

// Starts tintwell with its output streams discarded; returns its pid.
pid_t Start(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> strings{TINTWELL_EXE};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, TINTWELL_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Exit status, or 128 + signal.
int Finish(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CrashConsistencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tintwell-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "shot");
    fs::create_directories(dir_ / "reference");
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }

  // A conversion to `to` into folder, with the project saved beside the output.
  std::vector<std::string> Convert(const fs::path& folder, const std::string& to) const {
    return {"convert", (dir_ / "in.tif").string(), (folder / "out.tif").string(), "--from", "sRGB IEC61966-2.1",
            "--to", to, "--save-project", (folder / "shot.json").string()};
  }

  fs::path dir_;
};

TEST_F(CrashConsistencyTest, KilledAtAnyPointLosesNothing) {
  WriteTiff(dir_ / "in.tif", 2048, 1536);
  const fs::path shot = dir_ / "shot", reference = dir_ / "reference";
  const std::vector<std::string> before = Convert(shot, "Display P3");
  const std::vector<std::string> after = Convert(shot, "Rec. ITU-R BT.2020 (camera)");

  // The previous results, and the new ones as a run that is not killed writes them.
  ASSERT_EQ(Finish(Start(before)), 0);
  const std::string old_image = ReadText(shot / "out.tif"), old_project = ReadText(shot / "shot.json");
  const auto start = Clock::now();
  ASSERT_EQ(Finish(Start(Convert(reference, "Rec. ITU-R BT.2020 (camera)"))), 0);
  const auto full_run = Clock::now() - start;
  const std::string new_image = ReadText(reference / "out.tif"), new_project = ReadText(reference / "shot.json");
  ASSERT_GT(old_image.size(), 16u << 20);
  ASSERT_NE(old_image, new_image);
  ASSERT_NE(old_project, new_project);

  // Kill points spread over the whole run and a little past it.
  constexpr int kPoints = 48;
  int killed = 0, killed_with_temporaries = 0, kept_previous = 0, completed = 0;
  for (int i = 0; i < kPoints; ++i) {
    SCOPED_TRACE("kill point " + std::to_string(i));
    WriteText(shot / "out.tif", old_image);   // the previous results again (temporaries stay)
    WriteText(shot / "shot.json", old_project);
    const std::vector<std::string> listed = Listing(shot);
    const pid_t pid = Start(after);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(full_run * 1.2 * i / kPoints);
    ::kill(pid, SIGKILL);
    if (Finish(pid) == 128 + SIGKILL) ++killed;

    const std::string image = ReadText(shot / "out.tif"), project = ReadText(shot / "shot.json");
    EXPECT_TRUE(image == old_image || image == new_image) << "the output is neither the previous nor the new one";
    EXPECT_TRUE(project == old_project || project == new_project) << "the project is neither the previous nor the new one";
    kept_previous += image == old_image && project == old_project;
    completed += image == new_image && project == new_project;
    bool temporaries = false;
    for (const std::string& name : Listing(shot)) {
      if (name == "out.tif" || name == "shot.json") continue;
      EXPECT_TRUE(corvane::AtomicOutput::IsTemporaryName(name)) << "left behind: " << name;
      temporaries = temporaries || std::find(listed.begin(), listed.end(), name) == listed.end();
    }
    killed_with_temporaries += temporaries;
  }
  std::printf("%d kill points: %d killed (%d while a temporary file existed), %d with both previous files, "
              "%d with both new ones, nothing lost\n",
              kPoints, killed, killed_with_temporaries, kept_previous, completed);
  EXPECT_GE(killed_with_temporaries, kPoints / 10) << "too few kills landed while the files were written";

  // The next run completes and removes what the killed runs left.
  ASSERT_EQ(Finish(Start(after)), 0);
  EXPECT_EQ(Listing(shot), (std::vector<std::string>{"out.tif", "shot.json"}));
  EXPECT_EQ(ReadText(shot / "out.tif"), new_image);
  EXPECT_EQ(ReadText(shot / "shot.json"), new_project);
}

}  // namespace
