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

// A temporary file next to the destination, named ".NAME.tmp-MACHINE-PID-XXXXXX", where MACHINE is a
// digest of this process's whole host name, the boot ID and its PID namespace: the processes it sees
// and the numbers it sees them under. Commit() flushes it to disk, renames it over the destination and
// flushes the folder, so that a save reported done survives a power cut; a failure of either flush is
// a failed save and leaves the previous file in place. Without a commit (an error, a cancel) the
// destructor removes the temporary file.
//
// A destination that is a symbolic link is written through it: the temporary file lies beside the
// link's target and replaces the target, and the link stays. A file that is replaced keeps its
// permission bits (and, where the system lets this process, its owner and group); a new file gets
// 0666 less the umask, as any new file does.
//
// The first output a process opens in a folder removes the temporary files there that killed runs left
// behind: one that names this process's MACHINE and a process of that number which no longer runs;
// one of any other name (another machine, container or PID namespace sharing the folder, or an earlier
// build's name) only once it is older than a day, since this process cannot tell whether its writer
// still runs. A temporary file held open longer than that is refreshed with Touch().
class AtomicOutput {
 public:
  explicit AtomicOutput(const std::filesystem::path& destination);   // throws FileWriteError
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;

  const std::filesystem::path& temp_path() const noexcept { return temp_; }
  const std::filesystem::path& destination() const noexcept { return destination_; }
  // The file that Commit() replaces: the destination, or the file its symbolic links lead to.
  const std::filesystem::path& target() const noexcept { return target_; }
  // Writes the whole of bytes into the temporary file (for callers that hold the content in memory).
  void Write(const std::string& bytes);                               // throws FileWriteError
  void Commit();                                                      // throws FileWriteError
  // Gives the temporary file the current time, so that no other process takes it for one left behind
  // however long it is held before the commit (a project staged while a long sequence renders).
  void Touch() noexcept;

  // True for a name that AtomicOutput gives its temporary files (of any host and process).
  static bool IsTemporaryName(const std::string& file_name);
  // The MACHINE part of this process's temporary names.
  static const std::string& MachineTag();
  // Age past which a temporary file of another MACHINE is taken for one left behind.
  static constexpr int kForeignTemporaryAgeSeconds = 24 * 60 * 60;

 private:
  [[noreturn]] void Fail(const std::string& reason) const;
  std::filesystem::path destination_;
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool committed_ = false;
};

}  // namespace corvane
