/*
 * Draws a one-line progress bar on stderr and turns SIGINT and SIGTERM into a flag that the render
 * job polls. Workers add to an atomic counter and try to redraw; the label, the note and the
 * drawing state share one mutex, while the counts are atomics that need no lock.
 */
#include "tools/tintwell/Progress.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace tintwell::cli {
namespace {

std::atomic<bool> g_interrupted{false};
// A signal handler may touch a shared atomic only if it is lock-free, so the build stops where
// this one is not.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) { g_interrupted.store(true); }

}  // namespace

void InstallInterruptHandler() noexcept {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;   // the second Ctrl-C takes the default action
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() noexcept { return g_interrupted.load(); }

bool ProgressBar::StderrIsTerminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

ProgressBar::ProgressBar(bool enabled) : enabled_(enabled && StderrIsTerminal()) {}
ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Start(const std::string& label, uint64_t total_units) {
  std::lock_guard<std::mutex> lock(draw_mutex_);
  label_ = label;
  // At least 1, because Draw divides by it: RunJob starts the bar with 0, before the image height
  // is known.
  total_.store(std::max<uint64_t>(1, total_units));
  done_.store(0);
}

void ProgressBar::SetTotal(uint64_t total_units) { total_.store(std::max<uint64_t>(1, total_units)); }

void ProgressBar::SetNote(const std::string& note) {
  std::lock_guard<std::mutex> lock(draw_mutex_);
  note_ = note;
}

void ProgressBar::Advance(uint64_t units) noexcept {
  done_.fetch_add(units);
  if (enabled_) Draw(false);
}

void ProgressBar::Draw(bool force) noexcept {
  std::unique_lock<std::mutex> lock(draw_mutex_, std::try_to_lock);
  // A thread that finds another one drawing moves on instead of waiting; its units are already
  // counted.
  if (!lock.owns_lock()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  drawn_ = true;
  // With 45 of 60 units the fraction is 0.75: 22 of the 30 cells are filled and the figure reads
  // 75%.
  const double fraction = std::min(1.0, double(done_.load()) / double(total_.load()));
  constexpr int kWidth = 30;
  const int filled = int(fraction * kWidth);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '-';
  bar[kWidth] = '\0';
  // The escape sequence erases what a longer earlier line left behind.
  std::fprintf(stderr, "\r%s [%s] %3d%% %s\x1b[K", label_.c_str(), bar, int(fraction * 100.0), note_.c_str());
  std::fflush(stderr);
}

void ProgressBar::Finish() noexcept {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(draw_mutex_);
  // The destructor calls Finish again; with drawn_ cleared, the second call prints nothing.
  if (drawn_) {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
}

}  // namespace tintwell::cli
