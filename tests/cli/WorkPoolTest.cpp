// The pool that a job's threads share: rows split among threads are each done once, at most --jobs
// threads compute at once however many frame workers wait, and OpenEXR files written and read through
// the pool are the files written without it.
#include <gtest/gtest.h>

#include <ImfThreading.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/cli/CliTestSupport.h"
#include "tools/studio/base/WorkPool.h"

namespace clitest {
namespace {

using tintwell::studio::ComputeSlot;
using tintwell::studio::ParallelRows;
using tintwell::studio::PoolInstallation;
using tintwell::studio::ReadImage;
using tintwell::studio::WorkPool;
using tintwell::studio::WriteImageAtomic;

void ExpectEveryRowOnce(std::size_t rows) {
  std::vector<std::atomic<int>> seen(rows);
  ParallelRows(rows, [&](std::size_t first, std::size_t last) {
    EXPECT_LT(first, last);
    EXPECT_LE(last, rows);
    for (std::size_t y = first; y < last; ++y) seen[y].fetch_add(1);
  });
  for (std::size_t y = 0; y < rows; ++y) ASSERT_EQ(seen[y].load(), 1) << "row " << y;
}

TEST(WorkPoolTest, ParallelRowsDoesEveryRowOnce) {
  for (std::size_t rows : {0u, 1u, 31u, 32u, 33u, 1000u, 1081u}) {
    SCOPED_TRACE(rows);
    ExpectEveryRowOnce(rows);   // no pool: on the calling thread
    WorkPool pool{4};
    const PoolInstallation installed(pool, 4);
    ExpectEveryRowOnce(rows);
    const ComputeSlot slot;     // as a frame worker calls it
    ExpectEveryRowOnce(rows);
  }
}

// Six frame workers on a pool of three: the bands they share out never run on more than three threads
// at once, and every band is done.
TEST(WorkPoolTest, AtMostTheJobsThreadsComputeAtOnce) {
  constexpr int kThreads = 3;
  WorkPool pool{kThreads};
  const PoolInstallation installed(pool, kThreads);
  std::atomic<int> active{0}, most{0};
  std::atomic<std::size_t> rows_done{0};
  const auto body = [&](std::size_t first, std::size_t last) {
    const int now = active.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    volatile double sink = 0;
    for (std::size_t y = first; y < last; ++y)
      for (int i = 0; i < 20000; ++i) sink = sink + double(i) * 1e-9;
    rows_done.fetch_add(last - first);
    active.fetch_sub(1);
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w)
    workers.emplace_back([&] {
      const ComputeSlot slot;
      for (int frame = 0; frame < 4; ++frame) ParallelRows(200, body);
    });
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(rows_done.load(), 6u * 4u * 200u);
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), kThreads);
}

// A thread that runs its own work (a frame worker while frames wait for a thread) does its
// rows as one band on itself, opens OpenEXR files with no threads of their own, keeps its slot while it
// waits, and writes the same files; outside the scope everything goes to the pool again.
TEST(WorkPoolTest, LocalWorkStaysOnTheCallingThread) {
  char pattern[] = "/tmp/tintwell-local-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const Image image = CliTest::MakeImage(301, 203, 4, SampleType::kF32, 9, 2.0f);
  WriteImageAtomic(dir / "alone.exr", image);
  {
    WorkPool pool{4};
    const PoolInstallation installed(pool, 4);
    const ComputeSlot slot;
    {
      const tintwell::studio::LocalWork local;
      std::vector<std::pair<std::size_t, std::size_t>> bands;
      std::vector<std::thread::id> threads;
      ParallelRows(1000, [&](std::size_t first, std::size_t last) {
        bands.emplace_back(first, last);
        threads.push_back(std::this_thread::get_id());
      });
      ASSERT_EQ(bands.size(), 1u);
      EXPECT_EQ(bands[0], std::make_pair(std::size_t(0), std::size_t(1000)));
      EXPECT_EQ(threads[0], std::this_thread::get_id());
      EXPECT_EQ(Imf::globalThreadCount(), 0);
      EXPECT_EQ(tintwell::studio::BeginWait(), nullptr);   // the slot stays with the thread
      WriteImageAtomic(dir / "local.exr", image);
      EXPECT_EQ(ReadImage(dir / "local.exr").data, image.data);
    }
    EXPECT_EQ(Imf::globalThreadCount(), 4);
    std::atomic<int> bands{0};
    ParallelRows(1000, [&](std::size_t, std::size_t) { bands.fetch_add(1); });
    EXPECT_GT(bands.load(), 1);
    // Local only while the job's frames wait for a thread: once the flag is cleared, the same scope's
    // work goes to the pool again.
    std::atomic<bool> frames_waiting{true};
    const tintwell::studio::LocalWork local(frames_waiting);
    bands = 0;
    ParallelRows(1000, [&](std::size_t, std::size_t) { bands.fetch_add(1); });
    EXPECT_EQ(bands.load(), 1);
    EXPECT_EQ(Imf::globalThreadCount(), 0);
    frames_waiting = false;
    bands = 0;
    ParallelRows(1000, [&](std::size_t, std::size_t) { bands.fetch_add(1); });
    EXPECT_GT(bands.load(), 1);
    EXPECT_EQ(Imf::globalThreadCount(), 4);
    WorkPool* const waited = tintwell::studio::BeginWait();   // the slot is given back again
    EXPECT_EQ(waited, &pool);
    tintwell::studio::EndWait(waited);
  }
  EXPECT_EQ(ReadBytes(dir / "local.exr"), ReadBytes(dir / "alone.exr"));
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

// OpenEXR's line buffers compress and decompress on the pool: the same bytes and pixels as without it,
// for several files at once; once the pool is gone OpenEXR works on the calling thread again.
TEST(WorkPoolTest, OpenExrFilesThroughThePoolAreTheSame) {
  char pattern[] = "/tmp/tintwell-pool-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const struct {
    SampleType type;
    int channels;
  } kinds[] = {{SampleType::kF32, 4}, {SampleType::kF16, 3}, {SampleType::kU16, 4}};
  std::vector<Image> images;
  for (const auto& kind : kinds) images.push_back(CliTest::MakeImage(301, 203, kind.channels, kind.type, 7, 3.0f));
  for (std::size_t i = 0; i < images.size(); ++i) WriteImageAtomic(dir / ("alone" + std::to_string(i) + ".exr"), images[i]);
  {
    WorkPool pool{4};
    const PoolInstallation installed(pool, 2);
    EXPECT_EQ(Imf::globalThreadCount(), 2);
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < images.size(); ++i)
      writers.emplace_back([&, i] {
        const ComputeSlot slot;
        WriteImageAtomic(dir / ("pooled" + std::to_string(i) + ".exr"), images[i]);
        const Image back = ReadImage(dir / ("alone" + std::to_string(i) + ".exr"));
        EXPECT_EQ(back.data, ReadImage(dir / ("pooled" + std::to_string(i) + ".exr")).data);
      });
    for (auto& writer : writers) writer.join();
  }
  EXPECT_EQ(Imf::globalThreadCount(), 0);
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> alone = ReadBytes(dir / ("alone" + std::to_string(i) + ".exr"));
    EXPECT_EQ(ReadBytes(dir / ("pooled" + std::to_string(i) + ".exr")), alone);
    WriteImageAtomic(dir / "after.exr", images[i]);
    EXPECT_EQ(ReadBytes(dir / "after.exr"), alone);
  }
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace clitest
