// Progress on stderr (on a terminal only) and Ctrl-C, which cancels through the host's progress callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "tools/studio/session/Listener.h"

namespace tintwell::cli {

// A one-line bar redrawn at most ten times a second; Advance may be called from any thread.
class ProgressBar final : public studio::Progress {
 public:
  explicit ProgressBar(bool enabled);   // enabled only when stderr is a terminal
  ~ProgressBar() override;
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Start(const std::string& label, uint64_t total_units) override;
  void SetTotal(uint64_t total_units) override;
  void Advance(uint64_t units = 1) noexcept override;
  void SetNote(const std::string& note) override;   // e.g. "frame 3/8"
  void Finish() noexcept override;                   // clears the line

  static bool StderrIsTerminal() noexcept;

 private:
  void Draw(bool force) noexcept;
  bool enabled_;
  std::string label_;
  std::string note_;
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> total_{1};
  std::mutex draw_mutex_;
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
};

// SIGINT (and SIGTERM) set the interrupt flag once; a second signal ends the process at once.
void InstallInterruptHandler() noexcept;
bool Interrupted() noexcept;

}  // namespace tintwell::cli
