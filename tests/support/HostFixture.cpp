/*
 * Runs a host for each test over a scratch directory: SetUp fills the profile directory before the
 * host is constructed on it, and StopHost, used by both TearDown and RestartHost, shuts the host
 * down and checks for live objects before destroying it.
 */
#include "tests/support/HostFixture.h"

#include <cstdlib>
#include <string>

namespace tintwell::test {

std::filesystem::path ModulePath() { return TINTWELL_MODULE_PATH; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tintwell-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so path_ must be taken from pattern after the call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void HostTest::SetUp() {
  scratch_ = std::make_unique<TempDir>();
  profile_dir_ = scratch_->path() / "profiles";
  std::filesystem::create_directories(profile_dir_);
  PrepareProfiles(profile_dir_);
  corvane::HostOptions options;
  options.profile_directories = {profile_dir_};
  StartHost(std::move(options), LoadModuleAtSetUp());
}

void HostTest::TearDown() {
  // The host goes before its profile directory is removed. After a test's own StopHost, host_ is
  // null and this call does nothing.
  StopHost();
  scratch_.reset();
}

void HostTest::StartHost(corvane::HostOptions options, bool load_module) {
  host_ = std::make_unique<corvane::Host>(std::move(options));
  if (load_module) {
    // A failed load returns from StartHost alone; host_ stays set, so TearDown still shuts it
    // down.
    ASSERT_EQ(host_->LoadModule(ModulePath()), PF_Err_NONE);
  }
}

void HostTest::StopHost() {
  if (!host_) return;
  host_->ResetFaults();
  host_->Shutdown();
  EXPECT_EQ(host_->Live().total(), 0u) << host_->Describe();
  host_.reset();
}

void HostTest::RestartHost(std::vector<std::filesystem::path> profile_dirs, bool load_module) {
  StopHost();
  corvane::HostOptions options;
  options.profile_directories = std::move(profile_dirs);
  StartHost(std::move(options), load_module);
}

}  // namespace tintwell::test
