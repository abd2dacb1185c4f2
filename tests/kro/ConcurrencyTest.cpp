// One engine used from several threads at once: shared transforms, lookups and rescans.
#include <atomic>
#include <cmath>
#include <thread>

#include "host/QEM.h"
#include "tests/kro/KroTest.h"

namespace kro_test {
namespace {

// Races real threads against one engine and compares what they see with a known answer. The first
// test has eight threads convert the same pixels through one transform handle, then repeats the
// work on a single thread; the second runs profile lookups and transforms while another thread
// rescans; the third reads composition settings while they are rewritten. Threads only bump atomic
// counters or fill their own buffers, and the main thread checks these after joining them.
class ConcurrencyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    WriteFile(dir_ / "gamma.icc", GammaProfileBytes("Installed Gamma", 1.8));
    StartEngine();
  }
};

template <class T>
std::vector<T> Ramp(std::size_t pixels, double top) {
  std::vector<T> v(pixels * 4);
  // Multiplying by 7919 scatters the values: modulo 1000 it takes 1000 distinct steps before
  // repeating. With a top of 255, i = 1 gives 0.919 * 255, stored as 234; the top itself is never
  // reached.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = T(double((i * 7919) % 1000) / 1000.0 * top);
  return v;
}

// Each transform (own path and lcms2 path, every layout, tables built on first use) applied from eight
// threads at once gives the bytes that one thread gives.
TEST_F(ConcurrencyTest, OneTransformFromEightThreadsGivesTheSameBytes) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), p3 = ByDescription("Display P3");
  Profile lut = FromBytes(LutProfileBytes("LUT sRGB"));
  const std::size_t n = 4096;
  const auto src8 = Ramp<uint8_t>(n, 255);
  const auto src16 = Ramp<uint16_t>(n, 32768);
  const auto srcf = Ramp<float>(n, 2.0);
  struct Job {
    const void* src;
    uint32_t layout;
    std::size_t bytes;
  };
  const Job jobs[3] = {{src8.data(), kKRO_Layout_ARGB8, n * 4},
                       {src16.data(), kKRO_Layout_ARGB16, n * 8},
                       {srcf.data(), kKRO_Layout_ARGBFloat, n * 16}};
  for (const Profile* from : {&srgb, &lut}) {
    for (const Job& job : jobs) {
      SCOPED_TRACE(job.layout);
      Transform shared = MakeTransform(*from, p3);
      // Sized before any thread starts, so each thread writes its own inner buffer and nothing
      // reallocates under the others.
      std::vector<std::vector<uint8_t>> results(8, std::vector<uint8_t>(job.bytes));
      std::atomic<int> errors{0};
      std::vector<std::thread> threads;
      for (int k = 0; k < 8; ++k) {
        // k is copied because the loop changes it; the references stay valid because the threads
        // are joined within this scope.
        threads.emplace_back([&, k] {
          for (int round = 0; round < 4; ++round) {
            if (KRO_ApplyTransformProc2(shared.get(), job.src, results[k].data(), uint32_t(n), job.layout, job.layout,
                                        nullptr) != kKRO_Err_None) {
              ++errors;
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(errors.load(), 0);
      // The single-threaded run comes after the join, so it cannot warm anything up for this job's
      // racing threads.
      Transform single = MakeTransform(*from, p3);
      std::vector<uint8_t> expected(job.bytes);
      ASSERT_EQ(KRO_ApplyTransformProc2(single.get(), job.src, expected.data(), uint32_t(n), job.layout, job.layout,
                                        nullptr),
                kKRO_Err_None);
      for (int k = 0; k < 8; ++k) EXPECT_EQ(results[k], expected) << "thread " << k;
    }
  }
}

TEST_F(ConcurrencyTest, LookupsTransformsAndRescansRunTogether) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread rescanner([&] {
    while (!stop) {
      if (KRO_BuildDatabaseProc2(0, 0) != kKRO_Err_None) ++failures;
    }
  });
  std::vector<std::thread> workers;
  for (int k = 0; k < 6; ++k) {
    workers.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        Profile a = ByDescription("Installed Gamma"), b = ByDescription("ACEScg");
        Profile lin = Linear(a);
        Transform t = MakeTransform(a, b);
        // White should stay white between the two RGB spaces, so green must come back as 1 within
        // 0.001.
        if (std::fabs(ApplyFloat(t, {1, 1, 1}).g - 1.0) > 1e-3) ++failures;
        if (ListDescriptions(kKRO_List_Input).size() != 1) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  // The rescanner loops until this is set, so joining it earlier would hang; setting it after the
  // workers finish keeps rescans running throughout their work.
  stop = true;
  rescanner.join();
  EXPECT_EQ(failures.load(), 0);
}

class Comp : public QEM_CompItem {
 public:
  using QEM_CompItem::SetColorSettings;
};

// Renders read a composition's settings while the host changes them: every read is one whole setting.
TEST_F(ConcurrencyTest, CompositionSettingsReadWhileWritten) {
  Comp comp;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const bool odd = i % 2 != 0;
      comp.SetColorSettings({odd ? OCH_KRO_WorkingGamma_2_4 : OCH_KRO_WorkingGamma_2_2,
                             odd ? Pelkit::UTF16String(u"Display P3") : Pelkit::UTF16String(u"ACEScg"), odd});
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int k = 0; k < 4; ++k) {
    readers.emplace_back([&] {
      while (!stop) {
        // All three fields are checked on this one result, since a second call could return a
        // later setting.
        auto s = comp.GetColorSettings();
        const bool odd = s->workingGamma == OCH_KRO_WorkingGamma_2_4;
        // Both written settings name a working space, so an empty one did not come from the writer
        // and is skipped. Gamma 2.4 with the flag false would count as torn.
        if (s->sceneReferredCompensation != odd && !s->workingSpace.empty()) ++torn;
        if (!s->workingSpace.empty() && (s->workingSpace == u"Display P3") != odd) ++torn;
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace kro_test
