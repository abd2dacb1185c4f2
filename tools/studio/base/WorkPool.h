// The threads of one job: frames of a sequence, the compression tasks of OpenEXR files and the bands of
// pixel moves share them. `--jobs N` means at most N threads compute at once: every thread that works
// holds one of N compute slots and gives it back while it only waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace tintwell::studio {

class WorkPool {
 public:
  // `threads` helper threads and as many compute slots (at least one of each).
  explicit WorkPool(int threads);
  ~WorkPool();   // runs what is queued, then joins
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  int threads() const noexcept { return int(threads_.size()); }

  // Runs the task on a helper thread that holds a slot. Tasks must not throw.
  void Submit(std::function<void()> task);

  void AcquireSlot() noexcept { slots_.acquire(); }
  void ReleaseSlot() noexcept { slots_.release(); }

 private:
  void Run() noexcept;

  std::counting_semaphore<4096> slots_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Makes a pool the one that OpenEXR reads and writes and ParallelRows use, for its lifetime. Without
// one, everything runs on the calling thread, as with --jobs 1.
class PoolInstallation {
 public:
  // Each OpenEXR file keeps twice `file_threads` line buffers in flight (at least one thread's worth):
  // when several files are open at once, their share of the pool, so that they do not each allocate
  // buffers for every thread.
  PoolInstallation(WorkPool& pool, int file_threads);
  ~PoolInstallation();
  PoolInstallation(const PoolInstallation&) = delete;
  PoolInstallation& operator=(const PoolInstallation&) = delete;
};

// Makes a pool the one that ParallelRows and ComputeSlot use on the calling thread only, for its
// lifetime, ahead of the installed one: a front end whose callers render on threads of their own (two
// Python threads converting at once) gives each its session's pool without installing it for all.
class PoolForThisThread {
 public:
  explicit PoolForThisThread(WorkPool* pool) noexcept;   // null: none, everything on the calling thread
  ~PoolForThisThread();
  PoolForThisThread(const PoolForThisThread&) = delete;
  PoolForThisThread& operator=(const PoolForThisThread&) = delete;

 private:
  WorkPool* previous_;
  bool previous_given_;
};

// A thread that works for the installed pool (a frame worker) holds one slot while this lives.
class ComputeSlot {
 public:
  ComputeSlot() noexcept;
  ~ComputeSlot();
  ComputeSlot(const ComputeSlot&) = delete;
  ComputeSlot& operator=(const ComputeSlot&) = delete;

 private:
  WorkPool* pool_;
};

// Around a call that blocks until pool tasks are done (an OpenEXR read or write): the calling thread's
// slot is free for those tasks meanwhile.
class WaitScope {
 public:
  WaitScope() noexcept;
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  WorkPool* pool_;
};

// While this lives, the calling thread runs the work it starts itself, in order: its OpenEXR line
// buffers and its ParallelRows bands are not handed to the pool, and its waits keep its slot. A job
// whose every thread has a frame of its own renders each frame so, as one process a frame would: the
// frame's buffers, line buffers and compressors stay in the caches of one core instead of moving
// between cores with every task.
class LocalWork {
 public:
  LocalWork() noexcept;   // for the scope's whole life
  // Only while `while_set` is set (a job's frames waiting for a thread): once it is cleared, the work
  // started from then on goes to the pool again, where threads that ran out of frames take it.
  explicit LocalWork(const std::atomic<bool>& while_set) noexcept;
  ~LocalWork();
  LocalWork(const LocalWork&) = delete;
  LocalWork& operator=(const LocalWork&) = delete;

 private:
  const std::atomic<bool>* was_;
};

// A WaitScope's two halves, for code that waits past a library boundary (the image files' library):
// BeginWait gives back the slot the calling thread holds and returns its pool (null when it held
// none); EndWait takes a slot of that pool again.
WorkPool* BeginWait() noexcept;
void EndWait(WorkPool* pool) noexcept;

// body(first, last) over the rows [0, rows) in bands, on the calling thread and the installed pool's
// idle threads; returns when every band is done. The body must not throw.
void ParallelRows(std::size_t rows, const std::function<void(std::size_t, std::size_t)>& body);
// The same over tasks of their own weight (the strips of an image file): a band may hold one task.
void ParallelTasks(std::size_t tasks, const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace tintwell::studio
