// Running the built tintwell as a user would, on images and ICC profiles the tests write themselves.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/studio/images/Image.h"
#include "tools/studio/images/Pixels.h"

extern char** environ;

namespace clitest {

namespace fs = std::filesystem;
using tintwell::studio::Image;
using tintwell::studio::SampleType;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
  const std::string text = ReadText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct RunResult {
  int status = -1;       // exit status, or 128 + signal
  std::string out, err;
};

// Starts tintwell with stdout and stderr going to files in `dir`; returns its pid.
inline pid_t Spawn(const std::vector<std::string>& args, const fs::path& dir, const std::string& exe = TINTWELL_EXE) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (dir / ".stdout").string(), err = (dir / ".stderr").string();
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_strings{exe};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline RunResult Wait(pid_t pid, const fs::path& dir) {
  RunResult result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadText(dir / ".stdout");
  result.err = ReadText(dir / ".stderr");
  return result;
}

// A fresh folder per test with a profile folder holding one test profile.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tintwell-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    profiles_ = dir_ / "profiles";
    fs::create_directories(profiles_);
    WriteTestProfile(profiles_ / "test-rgb.icc", kTestProfile);
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
    else std::cerr << "kept " << dir_ << "\n";
  }


 public:
  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Runs tintwell; every run checks that the host has nothing left alive at exit.
  RunResult Run(std::vector<std::string> args) const {
    args.push_back("--check-leaks");
    return Wait(Spawn(args, dir_), dir_);
  }
  RunResult RunRaw(const std::vector<std::string>& args) const { return Wait(Spawn(args, dir_), dir_); }

  // A command line that must fail: "@" in its arguments stands for the test folder.
  struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    int status;                         // the exit status (2: a usage error)
    std::vector<std::string> message;   // parts of the one line on stderr
  };
  // Each case exits with its status and one line "tintwell: ..." holding every part of its message,
  // and leaves the folder as it was.
  void ExpectErrors(const std::vector<ErrorCase>& cases) const {
    const auto before = Listing(dir_);
    for (const ErrorCase& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<std::string> args;
      for (std::string a : c.args) {
        if (auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, dir_.string());
        args.push_back(a);
      }
      const RunResult r = Run(args);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err.rfind("tintwell: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      for (const auto& part : c.message) EXPECT_THAT(r.err, ::testing::HasSubstr(part));
      EXPECT_EQ(Listing(dir_), before);
    }
  }

  // Files of the folder (not recursing), hidden ones included.
  std::vector<std::string> Listing(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string n = e.path().filename().string();
      if (n != ".stdout" && n != ".stderr") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr const char* kTestProfile = "Tintwell Test RGB";

  // A wide-gamut matrix-shaper profile with gamma 2.2, described `description`.
  static cmsHPROFILE MakeTestProfile(const char* description, double gamma = 2.2) {
    const cmsCIExyY white = {0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(curve);
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", description);
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
    return profile;
  }
  static std::vector<uint8_t> ProfileBytes(cmsHPROFILE profile) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    return bytes;
  }
  static void WriteTestProfile(const fs::path& path, const char* description, double gamma = 2.2) {
    cmsHPROFILE p = MakeTestProfile(description, gamma);
    WriteBytes(path, ProfileBytes(p));
    cmsCloseProfile(p);
  }
  static std::string Description(const std::vector<uint8_t>& icc) {
    cmsHPROFILE p = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    if (!p) return "<invalid>";
    char text[256] = {};
    cmsGetProfileInfoASCII(p, cmsInfoDescription, "en", "US", text, sizeof text);
    cmsCloseProfile(p);
    return text;
  }

  // A deterministic image with every sample within 0..1 (or 0..peak for float), alpha varying.
  static Image MakeImage(int32_t w, int32_t h, int channels, SampleType type, unsigned seed = 1, float peak = 1.0f) {
    Image image;
    image.width = w;
    image.height = h;
    image.channels = channels;
    image.type = type;
    image.Allocate();
    uint32_t state = seed * 2654435761u + 12345u;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w * channels; ++x) {
        state = state * 1664525u + 1013904223u;
        const float v = float(state >> 8) / float(1u << 24);
        switch (type) {
          case SampleType::kU8: image.Row<uint8_t>(y)[x] = uint8_t(v * 255.0f + 0.5f); break;
          case SampleType::kU16: image.Row<uint16_t>(y)[x] = uint16_t(v * 65535.0f + 0.5f); break;
          default: image.Row<float>(y)[x] = (x % channels == 3) ? v : v * peak; break;
        }
      }
    return image;
  }

  // Sample i of the image as a normalized float.
  static float Sample(const Image& image, std::size_t i) {
    switch (image.type) {
      case SampleType::kU8: return image.data[i] / 255.0f;
      case SampleType::kU16: return reinterpret_cast<const uint16_t*>(image.data.data())[i] / 65535.0f;
      default: return reinterpret_cast<const float*>(image.data.data())[i];
    }
  }
  static std::size_t SampleCount(const Image& image) {
    return std::size_t(image.width) * image.height * image.channels;
  }

  // The RGB of `in` converted from src to dst by lcms2 in float, relative colorimetric with black point
  // compensation: what the converter's defaults should give.
  static std::vector<float> Reference(const Image& in, cmsHPROFILE src, cmsHPROFILE dst) {
    const std::size_t pixels = std::size_t(in.width) * in.height;
    std::vector<float> rgb(pixels * 3), out(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p)
      for (int c = 0; c < 3; ++c) rgb[p * 3 + c] = Sample(in, p * in.channels + c);
    cmsHTRANSFORM t = cmsCreateTransform(src, TYPE_RGB_FLT, dst, TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC,
                                         cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE);
    cmsDoTransform(t, rgb.data(), out.data(), cmsUInt32Number(pixels));
    cmsDeleteTransform(t);
    return out;
  }

  // Every RGB sample of `out` within tol of `expected`; alpha (when present) equal to the input's.
  static void ExpectPixels(const Image& out, const Image& in, const std::vector<float>& expected, float tol) {
    ASSERT_EQ(out.width, in.width);
    ASSERT_EQ(out.height, in.height);
    ASSERT_EQ(out.channels, in.channels);
    const std::size_t pixels = std::size_t(in.width) * in.height;
    int bad = 0;
    for (std::size_t p = 0; p < pixels && bad < 5; ++p) {
      for (int c = 0; c < 3; ++c) {
        const float got = Sample(out, p * out.channels + c);
        float want = expected[p * 3 + c];
        const bool integer = out.type == SampleType::kU8 || out.type == SampleType::kU16;
        if (integer) want = std::clamp(want, 0.0f, 1.0f);   // integer files clip
        // Little CMS clips negative linear values at power curves, where the engine carries them on in
        // float: a tiny negative result stands for its 0.
        const bool clipped_zero = !integer && want == 0.0f && got < 0.0f && got > -0.01f;
        if (!(std::fabs(got - want) <= tol) && !clipped_zero) {
          ADD_FAILURE() << "pixel " << p << " channel " << c << ": " << got << ", expected " << want;
          ++bad;
        }
      }
      if (in.channels == 4) {
        const float a_in = Sample(in, p * 4 + 3), a_out = Sample(out, p * 4 + 3);
        const float a_tol = in.type == SampleType::kU16 && out.type == SampleType::kU16 ? 1.5f / 65535.0f
                            : in.type == out.type                                      ? 0.0f
                                                                                       : 1.0f / 255.0f;
        if (!(std::fabs(a_in - a_out) <= a_tol)) {
          ADD_FAILURE() << "pixel " << p << " alpha " << a_out << ", expected " << a_in;
          ++bad;
        }
      }
    }
  }

  fs::path dir_;
  fs::path profiles_;
};

}  // namespace clitest
