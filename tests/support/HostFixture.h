// A GoogleTest fixture that runs a reference host with the built module loaded, on a temporary
// profile directory, and checks after every test that nothing is left alive.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/host/Host.h"

namespace tintwell::test {

inline constexpr const char* kConverterMatchName = "VRNT Tintwell";
inline constexpr const char* kToneMapMatchName = "VRNT HDR ToneMap";

// The built module (set by the build).
std::filesystem::path ModulePath();

// A directory removed with everything in it when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

class HostTest : public ::testing::Test {
 protected:
  // Makes the scratch and profile directories, lets the test write profiles (PrepareProfiles), then
  // starts a host on the profile directory with the module loaded.
  void SetUp() override;
  // Global setdowns, then EXPECT Live().total() == 0 (Describe() printed otherwise).
  void TearDown() override;

  // Called before the host starts: write ICC files into dir here (the engine scans at start).
  virtual void PrepareProfiles(const std::filesystem::path& dir) { (void)dir; }
  // Whether SetUp loads the module (tests of registration load it themselves).
  virtual bool LoadModuleAtSetUp() const { return true; }

  // Stops the running host (with the leak check) and starts another one on these directories:
  // a project saved by one host can be opened by the next, as on another machine.
  void RestartHost(std::vector<std::filesystem::path> profile_dirs, bool load_module = true);
  void StartHost(corvane::HostOptions options, bool load_module = true);
  void StopHost();

  corvane::Host& host() { return *host_; }
  corvane::Effect& converter() { return host_->GetEffect(kConverterMatchName); }
  corvane::Effect& tonemap() { return host_->GetEffect(kToneMapMatchName); }
  // A fresh instance of each effect on the default layer.
  corvane::EffectInstance& NewConverter() { return host_->NewInstance(kConverterMatchName); }
  corvane::EffectInstance& NewToneMap() { return host_->NewInstance(kToneMapMatchName); }

  const std::filesystem::path& profile_dir() const { return profile_dir_; }
  const std::filesystem::path& scratch_dir() const { return scratch_->path(); }

  std::unique_ptr<corvane::Host> host_;

 private:
  std::unique_ptr<TempDir> scratch_;
  std::filesystem::path profile_dir_;
};

}  // namespace tintwell::test
