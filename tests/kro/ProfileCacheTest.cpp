// Profiles made from ICC bytes and linear variants are kept for reuse: equal bytes give the profile
// made before, and anything else, down to one byte or a creation date, never does; failures are not
// kept, the cache stays bounded, and it is safe from many threads.
#include <lcms2.h>

#include <cstring>
#include <thread>
#include <utility>

#include "platform/kro/Store.h"
#include "tests/kro/KroTest.h"

namespace kro_test {
namespace {

using corvane::kro::ProfileCache;

class ProfileCacheTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
  }
  ProfileCache& Cache() { return engine_->Store().Reuse(); }

  // The profile's identity as the engine reports it (its profile ID, else an MD5 of its content).
  static std::vector<uint8_t> Id(const Profile& p) {
    uint8_t id[16] = {};
    EXPECT_EQ(corvane::kro::ProfileIdentity(p.get(), id), kKRO_Err_None);
    return std::vector<uint8_t>(id, id + 16);
  }
};

// The linear variant's colorants, read back from its bytes.
std::vector<double> Colorants(const Profile& p) {
  const std::vector<uint8_t> bytes = Bytes(p);
  cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), uint32_t(bytes.size()));
  std::vector<double> out;
  for (cmsTagSignature tag : {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag}) {
    const auto* xyz = h ? static_cast<const cmsCIEXYZ*>(cmsReadTag(h, tag)) : nullptr;
    if (xyz) out.insert(out.end(), {xyz->X, xyz->Y, xyz->Z});
  }
  if (h) cmsCloseProfile(h);
  return out;
}

TEST_F(ProfileCacheTest, EqualBytesGiveTheSameProfileAndAnyOtherBytesTheirOwn) {
  const std::vector<uint8_t> a = GammaProfileBytes("Cached", 1.8);
  std::vector<uint8_t> one_byte = GammaProfileBytes("Cached", 2.2);   // same size, other curve
  ASSERT_EQ(one_byte.size(), a.size());
  std::vector<uint8_t> dated = a;   // only the creation date differs: the same content digest
  dated[24] = uint8_t(dated[24] ^ 0x01);
  const std::vector<uint8_t> longer = GammaProfileBytes("Cached profile with a longer name", 1.8);

  Profile first = FromBytes(a);
  const std::size_t hits = Cache().Hits();
  Profile again = FromBytes(a);
  EXPECT_EQ(Cache().Hits(), hits + 1);
  EXPECT_EQ(Bytes(again), a);
  EXPECT_EQ(Id(again), Id(first));
  for (const std::vector<uint8_t>* other : {&std::as_const(one_byte), &std::as_const(dated), &longer}) {
    SCOPED_TRACE(other == &one_byte ? "other curve" : other == &dated ? "other date" : "other size");
    Profile p = FromBytes(*other);
    EXPECT_EQ(Bytes(p), *other) << "the profile of other bytes is made from them";
    // The identity leaves the creation date out: a profile made again is the same profile.
    if (other == &dated) {
      EXPECT_EQ(Id(p), Id(first));
    } else {
      EXPECT_NE(Id(p), Id(first));
    }
    Profile back = FromBytes(a);
    EXPECT_EQ(Bytes(back), a);
  }
  // The curve of each converts as its own bytes say.
  Profile linear_out = Linear(ByDescription("sRGB IEC61966-2.1"));
  Profile p18 = FromBytes(a), p22 = FromBytes(one_byte);
  Transform t18 = MakeTransform(p18, linear_out), t22 = MakeTransform(p22, linear_out);
  EXPECT_NE(ApplyFloat(t18, RGB{0.5, 0.5, 0.5}).g, ApplyFloat(t22, RGB{0.5, 0.5, 0.5}).g);
}

TEST_F(ProfileCacheTest, FailuresAreNotKeptAndAreReportedEachTime) {
  const std::vector<uint8_t> good = GammaProfileBytes("Good", 2.2);
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 200);
  const std::vector<uint8_t> gray = GrayProfileBytes("Gray");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Profile p;
    EXPECT_EQ(KRO_MakeBufferProfileProc2(p.put(), truncated.data(), uint32_t(truncated.size())),
              kKRO_Err_InvalidProfile);
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_EQ(KRO_MakeBufferProfileProc2(p.put(), gray.data(), uint32_t(gray.size())),
              kKRO_Err_UnsupportedColorSpace);
    EXPECT_EQ(p.get(), nullptr);
  }
  EXPECT_EQ(Cache().Size(), 0u);
  // The good bytes whose first part failed above are still read in full.
  Profile p = FromBytes(good);
  EXPECT_EQ(Bytes(p), good);
}

TEST_F(ProfileCacheTest, LinearVariantsAreOfTheirOwnSource) {
  Profile srgb = ByDescription("sRGB IEC61966-2.1"), p3 = ByDescription("Display P3");
  Profile srgb_copy = FromBytes(Bytes(srgb));   // another profile with the same bytes
  Profile a = Linear(srgb);
  const std::size_t hits = Cache().Hits();
  Profile b = Linear(srgb_copy);
  EXPECT_EQ(Cache().Hits(), hits + 1);
  EXPECT_EQ(Bytes(a), Bytes(b));
  EXPECT_EQ(Description(a), "sRGB IEC61966-2.1 (Linear)");
  Profile c = Linear(p3);
  EXPECT_EQ(Description(c), "Display P3 (Linear)");
  EXPECT_NE(Colorants(c), Colorants(a));
  // Sources of equal size and description that differ in their primaries.
  const std::vector<uint8_t> bt709 = GammaProfileBytes("Same name", 2.2);
  cmsHPROFILE h = cmsOpenProfileFromMem(bt709.data(), uint32_t(bt709.size()));
  ASSERT_TRUE(h);
  cmsCIEXYZ red = *static_cast<const cmsCIEXYZ*>(cmsReadTag(h, cmsSigRedColorantTag));
  red.X += 0.01;
  cmsWriteTag(h, cmsSigRedColorantTag, &red);
  const std::vector<uint8_t> shifted = Save(h);
  cmsCloseProfile(h);
  ASSERT_EQ(shifted.size(), bt709.size());
  Profile la = Linear(FromBytes(bt709)), lb = Linear(FromBytes(shifted));
  EXPECT_NE(Colorants(la), Colorants(lb));
  EXPECT_NEAR(Colorants(lb)[0] - Colorants(la)[0], 0.01, 1e-4);
}

TEST_F(ProfileCacheTest, StaysBoundedAndKeepsGivingEachBytesTheirProfile) {
  std::vector<std::vector<uint8_t>> sets;
  for (int i = 0; i < int(ProfileCache::kCapacity) + 9; ++i) {
    sets.push_back(GammaProfileBytes("Profile " + std::to_string(i), 1.0 + 0.05 * i));
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& bytes : sets) {
      Profile p = FromBytes(bytes);
      EXPECT_EQ(Bytes(p), bytes);
      Profile linear = Linear(p);
      EXPECT_EQ(Description(linear), Description(p) + " (Linear)");
    }
  }
  EXPECT_LE(Cache().Size(), 2 * ProfileCache::kCapacity);
}

TEST_F(ProfileCacheTest, ThreadsMakingTheSameAndOtherProfilesEachGetTheirOwn) {
  std::vector<std::vector<uint8_t>> sets;
  for (int i = 0; i < 4; ++i) sets.push_back(GammaProfileBytes("Shared " + std::to_string(i), 1.4 + 0.3 * i));
  std::vector<std::vector<std::string>> failures(6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const auto& bytes = sets[std::size_t(t + i) % sets.size()];
        Profile p;
        if (KRO_MakeBufferProfileProc2(p.put(), bytes.data(), uint32_t(bytes.size())) != kKRO_Err_None) {
          failures[std::size_t(t)].push_back("make failed");
          continue;
        }
        uint32_t size = 0;
        KRO_ProfileSizeProc2(p.get(), &size);
        std::vector<uint8_t> got(size);
        KRO_ProfileDataProc2(p.get(), got.data());
        if (got != bytes) failures[std::size_t(t)].push_back("other bytes");
        Profile linear;
        if (KRO_MakeLinearRGBProc2(p.get(), linear.put(), 0) != kKRO_Err_None) failures[std::size_t(t)].push_back("linear");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
}

}  // namespace
}  // namespace kro_test
