// Between matrix-shaper profiles the relative and perceptual intents map the source's white to the
// destination's white (when both whites have one luminance: an HDR signal's white is its peak) and its
// neutral axis to the destination's, on the fast path and on the exact
// path alike: white within float rounding (2e-7), and R = G = B in giving R = G = B out within 1e-6 of
// the value. Every pair of the built-in profiles and of the installed matrix-shaper profiles is taken.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/kro/Objects.h"
#include "platform/kro/Transform.h"
#include "tests/kro/KroTest.h"

namespace kro_test {
namespace {

// The operating system's shared profile folder (filled by icc-profiles-free and colord-data on Debian).
const std::filesystem::path kInstalled = "/usr/share/color/icc";

class NeutralTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::vector<std::filesystem::path> extra;
    if (std::filesystem::is_directory(kInstalled)) extra.push_back(kInstalled);
    StartEngine(extra);
  }
};

struct Named {
  std::string name;
  Profile profile;
  bool equal_curves;   // the three channels share one curve: equal channels stay equal through it
  double white;        // the luminance of device white (an HDR signal holds its peak above reference white)
};

// The built-in profiles, their linear variants, and every installed profile the engine takes as a
// matrix-shaper that works in both directions.
std::vector<Named> MatrixShapers() {
  std::vector<Named> out;
  auto add = [&out](std::string name, Profile p) {
    const corvane::kro::ProfileCore& core = *p.get()->core;
    if (!core.matrix_shaper || !core.matrix_invertible) return;
    const bool equal = core.curves[0] == core.curves[1] && core.curves[1] == core.curves[2];
    const double white = core.colorants[3] + core.colorants[4] + core.colorants[5];
    out.push_back({std::move(name), std::move(p), equal, white});
  };
  for (const std::string& d : ListDescriptions(kKRO_List_Standard)) {
    add(d, ByDescription(d));
    add("linear " + d, Linear(ByDescription(d)));
  }
  for (const std::string& d : ListDescriptions(kKRO_List_Input)) add(d, ByDescription(d));
  return out;
}

// A float row of 64 pixels (long enough for the whole-pixel kernels): white, then grays from 1/62 up.
std::vector<float> NeutralRow() {
  std::vector<float> row;
  row.insert(row.end(), {1.0f, 1.0f, 1.0f, 1.0f});
  for (int k = 1; k < 64; ++k) {
    const float g = float(k) / 62.0f;
    row.insert(row.end(), {1.0f, g, g, g});
  }
  return row;
}

TEST_F(NeutralTest, WhiteAndGraysStayNeutralBetweenEveryMatrixShaperPair) {
  const std::vector<Named> profiles = MatrixShapers();
  ASSERT_GE(profiles.size(), 22u);   // at least the built-ins and their linear variants
  const std::vector<float> row = NeutralRow();
  const uint32_t n = uint32_t(row.size() / 4);
  int failures = 0;
  for (const Named& from : profiles) {
    for (const Named& to : profiles) {
      for (uint32_t intent : {kKRO_Intent_RelativeColorimetric, kKRO_Intent_Perceptual}) {
        Transform t = MakeTransform(from.profile, to.profile, intent);
        ASSERT_TRUE(t.get()->impl->UsesOwnPath()) << from.name << " to " << to.name;
        for (bool exact : {false, true}) {
          std::vector<float> out(row.size());
          const KRO_Error e = exact ? t.get()->impl->ApplyExact(row.data(), out.data(), n, kKRO_Layout_ARGBFloat,
                                                                 kKRO_Layout_ARGBFloat)
                                    : KRO_ApplyTransformProc2(t.get(), row.data(), out.data(), n,
                                                              kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat, nullptr);
          ASSERT_EQ(e, kKRO_Err_None);
          const std::string what = from.name + " to " + to.name + ", intent " + std::to_string(intent) +
                                   (exact ? ", exact path" : ", fast path");
          // White goes to white between whites of one luminance (within their 15.16 rounding).
          const bool same_white = std::fabs(from.white / to.white - 1.0) < 1e-3;
          for (int c = 1; c < 4 && same_white; ++c) {
            if (std::fabs(out[c] - 1.0) > 2e-7 && ++failures <= 20) {
              ADD_FAILURE() << what << ": white channel " << c << " is " << out[c] - 1.0 << " off";
            }
          }
          if (!from.equal_curves || !to.equal_curves) continue;
          for (uint32_t i = 1; i < n; ++i) {
            const float* p = &out[i * 4];
            const double size = std::max({std::fabs(p[1]), std::fabs(p[2]), std::fabs(p[3])});
            const double spread = std::max(std::fabs(p[1] - p[2]), std::fabs(p[2] - p[3]));
            if (spread > 1e-6 * size && ++failures <= 20) {
              ADD_FAILURE() << what << ": gray " << row[i * 4 + 1] << " gives " << p[1] << ", " << p[2] << ", " << p[3];
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// White of the integer layouts lands on the destination's white code exactly (the built-in profiles and
// their linear variants, on both sides).
TEST_F(NeutralTest, IntegerWhiteIsTheDestinationsWhiteCode) {
  std::vector<Named> profiles = MatrixShapers();
  ASSERT_GE(profiles.size(), 22u);
  profiles.resize(22);
  for (const Named& from : profiles) {
    for (const Named& to : profiles) {
      Transform t = MakeTransform(from.profile, to.profile, kKRO_Intent_RelativeColorimetric);
      std::vector<uint16_t> row16(64 * 4, 32768), out16(row16.size());
      std::vector<uint8_t> row8(64 * 4, 255), out8(row8.size());
      ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), row16.data(), out16.data(), 64, kKRO_Layout_ARGB16, kKRO_Layout_ARGB16,
                                        nullptr),
                kKRO_Err_None);
      ASSERT_EQ(KRO_ApplyTransformProc2(t.get(), row8.data(), out8.data(), 64, kKRO_Layout_ARGB8, kKRO_Layout_ARGB8,
                                        nullptr),
                kKRO_Err_None);
      for (int c = 1; c < 4; ++c) {
        EXPECT_EQ(out16[c], 32768) << from.name << " to " << to.name;
        EXPECT_EQ(out8[c], 255) << from.name << " to " << to.name;
      }
    }
  }
}

}  // namespace
}  // namespace kro_test
