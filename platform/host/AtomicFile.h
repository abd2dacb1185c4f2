// Output files that appear under their final name only once complete: a failure or a cancel never
// leaves a half-written file and never destroys the previous good one.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane {

// Thrown when an output cannot be written: what() is "cannot write 'DEST': reason".
class FileWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A temporary file next to the destination. Commit() flushes it to disk and renames it over the
// destination; without a commit (an error, a cancel) the destructor removes it.
class AtomicOutput {
 public:
  explicit AtomicOutput(const std::filesystem::path& destination);   // throws FileWriteError
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  const std::filesystem::path& temp_path() const noexcept { return temp_; }
  const std::filesystem::path& destination() const noexcept { return destination_; }
  // Writes the whole of bytes into the temporary file (for callers that hold the content in memory).
  void Write(const std::string& bytes);                               // throws FileWriteError
  void Commit();                                                      // throws FileWriteError

 private:
  [[noreturn]] void Fail(const std::string& reason) const;
  std::filesystem::path destination_;
  std::filesystem::path temp_;
  bool committed_ = false;
};

}  // namespace corvane
