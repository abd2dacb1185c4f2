#include "tools/studio/base/WorkPool.h"

#include <IlmThreadPool.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace tintwell::studio {
namespace {

std::atomic<WorkPool*> g_pool{nullptr};
thread_local WorkPool* t_slot = nullptr;   // the pool whose slot this thread holds
thread_local WorkPool* t_pool = nullptr;   // the pool of this thread (PoolForThisThread), maybe none
thread_local bool t_pool_given = false;
// The flag of the LocalWork that lives on this thread (null: none); the thread runs its own work while
// it is set.
thread_local const std::atomic<bool>* t_local = nullptr;
const std::atomic<bool> kAlways{true};

bool RunsLocally() noexcept { return t_local && t_local->load(std::memory_order_relaxed); }

// The pool the calling thread works with: its own (or none) when given, else the installed one.
WorkPool* CurrentPool() noexcept { return t_pool_given ? t_pool : g_pool.load(); }

// A task of OpenEXR's run at once on the thread that adds it.
void RunInline(IlmThread::Task* task) {
  IlmThread::TaskGroup* group = task->group();
  task->execute();
  delete task;
  if (group) group->finishOneTask();
}

// OpenEXR's tasks (decompressing and compressing line buffers) run on the job's pool.
class PoolProvider final : public IlmThread::ThreadPoolProvider {
 public:
  PoolProvider(WorkPool& pool, int file_threads) : pool_(pool), file_threads_(file_threads) {}
  // A file opened by a thread that runs its own work keeps one line buffer, the least it needs.
  int numThreads() const override { return RunsLocally() ? 0 : file_threads_; }
  void setNumThreads(int) override {}   // the job's pool keeps its size
  void addTask(IlmThread::Task* task) override {
    if (RunsLocally()) return RunInline(task);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++pending_;
    }
    pool_.Submit([this, task] {
      IlmThread::TaskGroup* group = task->group();
      task->execute();
      delete task;
      if (group) group->finishOneTask();
      std::lock_guard<std::mutex> lock(mutex_);
      if (--pending_ == 0) idle_.notify_all();
    });
  }
  void finish() override {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  WorkPool& pool_;
  const int file_threads_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
};

// OpenEXR without threads: every task runs at once on the thread that adds it.
class InlineProvider final : public IlmThread::ThreadPoolProvider {
 public:
  int numThreads() const override { return 0; }
  void setNumThreads(int) override {}
  void addTask(IlmThread::Task* task) override { RunInline(task); }
  void finish() override {}
};

}  // namespace

WorkPool::WorkPool(int threads) : slots_(std::clamp(threads, 1, 4096)) {
  const int count = std::clamp(threads, 1, 4096);
  threads_.reserve(std::size_t(count));
  for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkPool::Submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkPool::Run() noexcept {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;   // stopping, and nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    slots_.acquire();
    t_slot = this;
    try {
      task();
    } catch (...) {
    }
    t_slot = nullptr;
    slots_.release();
  }
}

PoolInstallation::PoolInstallation(WorkPool& pool, int file_threads) {
  IlmThread::ThreadPool::globalThreadPool().setThreadProvider(
      new PoolProvider(pool, std::clamp(file_threads, 1, pool.threads())));   // OpenEXR owns it
  g_pool.store(&pool);
}

PoolInstallation::~PoolInstallation() {
  g_pool.store(nullptr);
  IlmThread::ThreadPool::globalThreadPool().setThreadProvider(new InlineProvider);
}

PoolForThisThread::PoolForThisThread(WorkPool* pool) noexcept : previous_(t_pool), previous_given_(t_pool_given) {
  t_pool = pool;
  t_pool_given = true;
}

PoolForThisThread::~PoolForThisThread() {
  t_pool = previous_;
  t_pool_given = previous_given_;
}

ComputeSlot::ComputeSlot() noexcept : pool_(t_slot ? nullptr : CurrentPool()) {
  if (pool_) {
    pool_->AcquireSlot();
    t_slot = pool_;
  }
}

ComputeSlot::~ComputeSlot() {
  if (pool_) {
    t_slot = nullptr;
    pool_->ReleaseSlot();
  }
}

LocalWork::LocalWork() noexcept : was_(t_local) { t_local = &kAlways; }

LocalWork::LocalWork(const std::atomic<bool>& while_set) noexcept : was_(t_local) { t_local = &while_set; }

LocalWork::~LocalWork() { t_local = was_; }

WorkPool* BeginWait() noexcept {
  WorkPool* pool = RunsLocally() ? nullptr : t_slot;   // a thread that runs its own work waits for nothing
  if (pool) {
    t_slot = nullptr;
    pool->ReleaseSlot();
  }
  return pool;
}

void EndWait(WorkPool* pool) noexcept {
  if (pool) {
    pool->AcquireSlot();
    t_slot = pool;
  }
}

WaitScope::WaitScope() noexcept : pool_(BeginWait()) {}

WaitScope::~WaitScope() { EndWait(pool_); }

namespace {

// body over [0, rows) in bands of at least kMinBand rows (ParallelRows, ParallelTasks).
void ParallelBands(std::size_t rows, std::size_t kMinBand, const std::function<void(std::size_t, std::size_t)>& body) {
  WorkPool* pool = CurrentPool();
  if (!pool || RunsLocally() || pool->threads() < 2 || rows < 2 * kMinBand) {
    if (rows) body(0, rows);
    return;
  }
  // About two bands a thread, so that a thread that starts late still finds work.
  const std::size_t band = std::max(kMinBand, (rows + 2 * std::size_t(pool->threads()) - 1) / (2 * std::size_t(pool->threads())));
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::size_t bands = 0, band = 0, rows = 0;
    const std::function<void(std::size_t, std::size_t)>* body = nullptr;
    std::mutex mutex;
    std::condition_variable done_cv;
    std::size_t done = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->bands = (rows + band - 1) / band;
  shared->band = band;
  shared->rows = rows;
  shared->body = &body;
  const auto work = [](Shared& s) {
    std::size_t finished = 0;
    for (std::size_t i = s.next.fetch_add(1); i < s.bands; i = s.next.fetch_add(1), ++finished)
      (*s.body)(i * s.band, std::min(s.rows, (i + 1) * s.band));
    if (finished == 0) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.done += finished;
    if (s.done == s.bands) s.done_cv.notify_all();
  };
  const std::size_t helpers = std::min(shared->bands - 1, std::size_t(pool->threads()));
  for (std::size_t i = 0; i < helpers; ++i) pool->Submit([shared, work] { work(*shared); });
  work(*shared);
  WaitScope wait;
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->done_cv.wait(lock, [&] { return shared->done == shared->bands; });
}

}  // namespace

void ParallelRows(std::size_t rows, const std::function<void(std::size_t, std::size_t)>& body) {
  ParallelBands(rows, 16, body);
}

void ParallelTasks(std::size_t tasks, const std::function<void(std::size_t, std::size_t)>& body) {
  ParallelBands(tasks, 1, body);
}

}  // namespace tintwell::studio
