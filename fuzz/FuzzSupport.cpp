/*
 * Gives the fuzz targets one host and one scratch folder per process, and judges after an input
 * whether objects stayed alive. The first SharedHost call makes the folder and the host and loads
 * the module. A target then makes an ordinary run and stores the live counts with
 * RememberBaseline, and CheckNothingLeft compares later counts with them. Failures end in abort,
 * so that the fuzzer records the input at hand.
 */
#include "fuzz/FuzzSupport.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace tintwell::fuzz {
namespace {

corvane::LiveCounts g_baseline;
bool g_have_baseline = false;

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    // In memory where the machine offers it: the targets that write files (profiles, projects) for
    // every input spend most of their time in the file system otherwise.
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    // A TMPDIR set by the user wins over /dev/shm, because temp_directory_path reads it.
    const std::filesystem::path base = std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory(shm, ec) &&
                                               ::access(shm.c_str(), W_OK) == 0
                                           ? shm
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "tintwell-fuzz-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern must be a writable string and holds the real
    // name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

void Fail(corvane::Host& host, const char* after, const std::string& what) {
  std::fprintf(stderr, "fuzz: after %s: %s\n%s\n", after, what.c_str(), host.Describe().c_str());
  std::abort();
}

}  // namespace

const std::filesystem::path& ScratchDir() {
  static Scratch scratch;
  return scratch.path;
}

// The folders count only on the call that makes the host; later calls return that same host and
// ignore theirs.
corvane::Host& SharedHost(std::vector<std::filesystem::path> profile_dirs) {
  // Destroyed at exit, after the last input: the module's setdowns run and the module is unloaded.
  static std::unique_ptr<corvane::Host> host;
  if (!host) {
    ScratchDir();   // made first, so that it is removed after the host has gone
    // Fuzzed profile folders are not worth a catalogue cache, and never one in the user's cache folder.
    host = std::make_unique<corvane::Host>(
        corvane::HostOptions{.profile_directories = std::move(profile_dirs), .cache_profile_catalogue = false});
    host->SetCallLogging(false);
    if (host->LoadModule(TINTWELL_MODULE_PATH) != PF_Err_NONE) {
      std::fprintf(stderr, "fuzz: the module %s did not register\n", TINTWELL_MODULE_PATH);
      std::abort();
    }
  }
  return *host;
}

void RememberBaseline(corvane::Host& host) {
  // The first call wins, so a later call can't raise the baseline and hide a leak.
  if (g_have_baseline) return;
  g_baseline = host.Live();
  g_have_baseline = true;
}

void CheckNothingLeft(corvane::Host& host, const char* after) {
  const corvane::LiveCounts now = host.Live();
  // Misuses are held against zero, not the baseline, so one made during the warm-up run fails too.
  if (now.misuses != 0) Fail(host, after, "handles, worlds or suites misused");
  // Each kind is compared as well as the total, since one handle too many and one world too few
  // could cancel out. Counts below the baseline pass.
  if (now.total() > g_baseline.total() || now.handles > g_baseline.handles || now.worlds > g_baseline.worlds ||
      now.suites > g_baseline.suites || now.engine_objects > g_baseline.engine_objects ||
      now.och_profiles > g_baseline.och_profiles || now.bridge_objects > g_baseline.bridge_objects ||
      now.recycler_blocks > g_baseline.recycler_blocks || now.color_profiles > g_baseline.color_profiles) {
    Fail(host, after,
         "objects left alive: " + std::to_string(now.total()) + " (baseline " + std::to_string(g_baseline.total()) + ")");
  }
  host.ClearErrorLog();
}

corvane::World FilledWorld(corvane::Host& host, int32_t width, int32_t height, int depth, uint32_t seed) {
  corvane::World world = host.NewWorld(width, height, corvane::PixelFormatForDepth(depth));
  // Unsigned arithmetic wraps, so a seed gives the same pixels on every run; seed 0 starts at
  // state 1.
  uint32_t state = seed * 2654435761u + 1;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, so the lowest eight are dropped.
    return state >> 8;
  };
  for (int32_t y = 0; y < height; ++y) {
    // Rows are found by rowbytes, which may be larger than the pixels need.
    auto* row = static_cast<uint8_t*>(world->data) + std::ptrdiff_t(y) * world->rowbytes;
    for (int32_t i = 0; i < width * 4; ++i) {
      if (depth == 8) {
        row[i] = uint8_t(next());
      } else if (depth == 16) {
        reinterpret_cast<uint16_t*>(row)[i] = uint16_t(next() % 32769u);
      } else {
        const uint32_t r = next();
        // A remainder of 10000 gives 0.0 and 39999 gives 2.9999.
        float v = float(r % 40000u) / 10000.0f - 1.0f;   // -1 .. 3
        if (r % 97u == 0) v = std::numeric_limits<float>::quiet_NaN();
        // Tested last, so a value divisible by both 97 and 89, such as 8633, ends as infinity.
        if (r % 89u == 0) v = std::numeric_limits<float>::infinity();
        reinterpret_cast<float*>(row)[i] = v;
      }
    }
  }
  return world;
}

}  // namespace tintwell::fuzz
