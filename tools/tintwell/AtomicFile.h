// Output files that appear under their final name only once complete.
#pragma once

#include <filesystem>

namespace tintwell::cli {

// A temporary file next to the destination. Commit() renames it over the destination; without a
// commit (an error, a cancel) the destructor removes it, so no partial output is ever left behind.
class AtomicOutput {
 public:
  explicit AtomicOutput(const std::filesystem::path& destination);   // throws CliError
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  const std::filesystem::path& temp_path() const noexcept { return temp_; }
  const std::filesystem::path& destination() const noexcept { return destination_; }
  void Commit();                                                      // throws CliError

 private:
  std::filesystem::path destination_;
  std::filesystem::path temp_;
  bool committed_ = false;
};

}  // namespace tintwell::cli
