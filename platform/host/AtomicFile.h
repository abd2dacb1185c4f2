// Output files that appear under their final name only once complete and on disk: a failure, a cancel
// or a crash never leaves a half-written file and never destroys the previous good one.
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

// The calls through which a commit reaches the disk, in the order it makes them: sync(file), the
// rename over the destination, sync(folder). Tests replace them to record that order or to make one
// fail; by default they are the system's fsync and rename.
struct DurabilityCalls {
  int (*sync)(int fd);
  int (*rename)(const char* from, const char* to);
};
// Replaces the calls (null: the system's again). Not while outputs are being committed.
void SetDurabilityCallsForTesting(const DurabilityCalls* calls);

// A temporary file next to the destination, named ".NAME.tmp-HOST-PID-XXXXXX". Commit() flushes it to
// disk, renames it over the destination and flushes the folder, so that a save reported done survives
// a power cut; a failure of either flush is a failed save and leaves the previous file in place.
// Without a commit (an error, a cancel) the destructor removes the temporary file. The first output
// a process opens in a folder removes the temporary files there that a killed run of this machine
// left behind (those whose process has gone).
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

  // True for a name that AtomicOutput gives its temporary files (of any host and process).
  static bool IsTemporaryName(const std::string& file_name);

 private:
  [[noreturn]] void Fail(const std::string& reason) const;
  std::filesystem::path destination_;
  std::filesystem::path temp_;
  bool committed_ = false;
};

}  // namespace corvane
