// Threads building and applying transforms at once, through the transform cache and the tables each
// transform builds on first use, get exactly what one thread gets.
#include <thread>

#include "platform/kro/TransformCache.h"
#include "tests/kro/KroTest.h"

namespace kro_test {
namespace {

class FastPathConcurrencyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
  }
};

TEST_F(FastPathConcurrencyTest, CacheAndTablesAreSafeAcrossThreads) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), p3 = ByDescription("Display P3"), dci = ByDescription("DCI-P3");
  constexpr uint32_t kLayouts[] = {kKRO_Layout_ARGB8, kKRO_Layout_ARGB16, kKRO_Layout_ARGBFloat};
  constexpr uint32_t n = 4096;
  std::vector<uint16_t> row(n * 4);
  for (uint32_t i = 0; i < n; ++i) {
    row[i * 4] = 32768;
    row[i * 4 + 1] = uint16_t(i * 8);
    row[i * 4 + 2] = uint16_t((i * 37) % 32769);
    row[i * 4 + 3] = uint16_t(32768 - i * 8);
  }
  auto run = [&](const Profile& dst, uint32_t layout) {
    Transform t = MakeTransform(srgb, dst);
    std::vector<uint8_t> out(n * (layout == kKRO_Layout_ARGB8 ? 4 : layout == kKRO_Layout_ARGB16 ? 8 : 16));
    EXPECT_EQ(KRO_ApplyTransformProc2(t.get(), row.data(), out.data(), n, kKRO_Layout_ARGB16, layout, nullptr),
              kKRO_Err_None);
    return out;
  };
  engine_->Transforms().Clear();
  std::vector<std::vector<uint8_t>> expected;
  for (const Profile* dst : {&p3, &dci}) {
    for (uint32_t layout : kLayouts) expected.push_back(run(*dst, layout));
  }
  engine_->Transforms().Clear();   // the threads build every transform and table again, racing
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 12; ++round) {
        const int which = (k + round) % 6;
        if (run(which < 3 ? p3 : dci, kLayouts[which % 3]) != expected[which]) ++failures[k];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(failures[k], 0) << "thread " << k;
}

}  // namespace
}  // namespace kro_test
