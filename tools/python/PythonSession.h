// The Python module's session: one studio::Session (the host with Tintwell.so loaded) shared by the
// Session object and the projects opened through it, the session's threads, and the effects it has
// set up, kept for the next call with the same settings. Every call into the host is made under the
// session's lock except the renders, which run as the command line runs its frames: concurrently,
// without the GIL.
#pragma once

#include <pybind11/numpy.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tools/python/Arrays.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/session/Listener.h"
#include "tools/studio/session/Session.h"
#include "tools/studio/session/Work.h"

namespace tintwell::python {

// What the library tells while it works: kept, and given to Python as warnings once the call returns.
class KeptMessages final : public studio::Listener {
 public:
  void Notice(const std::string& line) override { Keep(line); }
  void Warning(const std::string& line) override { Keep(line); }
  void Error(const std::string& message) override { Keep(message); }
  std::vector<std::string> Take();

 private:
  void Keep(const std::string& line);
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Effects set up for rendering, and whether they convert PQ or HLG (then they render in float worlds
// unless the caller names a depth, as the command line does).
struct Prepared {
  studio::PreparedWork work;
  bool hdr_signal = false;
};

class Core {
 public:
  Core(const studio::HostSetup& setup, std::optional<int> threads);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The lock of every call into the host but renders; throws Error once the session is closed.
  std::unique_lock<std::mutex> Lock();
  studio::Session& session() noexcept { return *session_; }
  KeptMessages& messages() noexcept { return messages_; }
  int threads() const noexcept { return threads_; }
  bool closed() const noexcept { return closed_; }

  // The converter or HDR effect set up for these settings, made once and kept (under the lock).
  // `image`: the file whose own profile "embedded" takes. `from_key`, `to_key`: what stands for a
  // side's profile among the kept effects when its name does not (ICC bytes given through a temporary
  // file).
  std::shared_ptr<const Prepared> Conversion(const studio::ConversionSettings& settings,
                                             const std::optional<std::filesystem::path>& image = std::nullopt,
                                             const std::optional<std::string>& from_key = std::nullopt,
                                             const std::optional<std::string>& to_key = std::nullopt);
  std::shared_ptr<const Prepared> Compression(double amount, const studio::ProjectSettings& project);
  // The effects set up and kept (tests: they are given back past a few dozen).
  std::size_t KeptCount();
  // A project's effects (under the lock); closed with the returned object.
  std::shared_ptr<const Prepared> OpenProject(const std::string& path);
  // Gives a project's instances back to the host (sequence setdowns), unless the session is closed.
  void CloseProject(corvane::Project* project) noexcept;

  // Renders the array through the work into `out` (both described, the GIL released): the worlds made,
  // the array's rows into the input world, the effects, the output world into `out`. `depth` is the
  // world's (8, 16, 32); none: chosen as the command line chooses it for a file of that sample type.
  void Render(const Prepared& prepared, const ArrayPixels& in, const ArrayPixels& out, std::optional<int> depth);

  // The sample type of the result when the caller names none: the type of the file the command line
  // would write (the depth's when one is given or the work converts PQ or HLG, else the input's).
  studio::SampleType ResultType(const Prepared& prepared, const ArrayPixels& in, std::optional<int> depth) const;

  // Sends the setdowns; returns the messages of a close that failed (objects left alive with
  // check_leaks, errors the module reported), empty when it ended well. Safe to call twice.
  std::string Close();

 private:
  // Keeps work set up for `key`; past kKeptWorks, gives back those no render holds.
  std::shared_ptr<const Prepared> Keep(const std::string& key, std::shared_ptr<const Prepared> prepared);

  KeptMessages messages_;
  std::mutex mutex_;
  std::shared_mutex rendering_;   // held shared by every render, alone by Close
  std::unique_ptr<studio::Session> session_;
  std::unique_ptr<studio::WorkPool> pool_;   // none for one thread: every call renders on its own
  int threads_ = 1;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<const Prepared>> kept_;
  // The worlds of the last renders, for the next of the same size and depth (as the command line keeps
  // a worker's worlds from frame to frame of a sequence): one set for each of two Python threads.
  std::mutex buffers_mutex_;
  std::vector<studio::FrameBuffers> spare_buffers_;
};

}  // namespace tintwell::python
