// A test host with the built module loaded and the engine spy installed, plus helpers for worlds,
// profile menus, sequence records and the engine's own conversions. Every test ends by checking that
// nothing the host or the engine handed out is left alive.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "converter/ConverterParams.h"
#include "converter/SequenceData.h"
#include "platform/host/Host.h"
#include "tests/render/EngineSpy.h"
#include "tests/support/HostFixture.h"

namespace render_test {

inline constexpr const char* kConverter = "VRNT Tintwell";
inline constexpr const char* kToneMap = "VRNT HDR ToneMap";
inline constexpr const char* kSRGB = "sRGB IEC61966-2.1";
inline constexpr const char* kDisplayP3 = "Display P3";
inline constexpr const char* kRec709Gamma24 = "Rec. ITU-R BT.709 (gamma 2.4)";

// Pixel access by depth: channel c (0 alpha, 1 red, 2 green, 3 blue) of pixel x in row y.
double GetChannel(const PF_EffectWorld& world, int depth, int32_t x, int32_t y, int c);
void SetChannel(PF_EffectWorld& world, int depth, int32_t x, int32_t y, int c, double value);
// The bytes of the pixels of every row (padding excluded).
std::vector<uint8_t> PixelBytes(const PF_EffectWorld& world, int depth);
// Fills every pixel with a reproducible pattern of in-range colors (seed varies it) and opaque alpha.
void FillPattern(PF_EffectWorld& world, int depth, unsigned seed);
// Every byte of the pixel area set to value.
void FillBytes(PF_EffectWorld& world, int depth, uint8_t value);

// Scale of full intensity in each depth: 255, 32768, 1.
double WhiteOf(int depth);

// The shared test host with the engine spy installed before the module binds the engine's table
// (at the first global setup).
class RenderTest : public tintwell::test::HostTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  EngineSpy& spy() { return *spy_; }

  corvane::EffectInstance& Converter();
  corvane::EffectInstance& ToneMap();

  corvane::World NewWorld(int32_t width, int32_t height, int depth, int32_t row_padding = 0);

  // The popup value of the menu item with exactly this text (0 when absent).
  int32_t PopupItem(corvane::EffectInstance& instance, ParamIndex index, const std::string& text);
  // Picks a profile by description on one side of a converter.
  void PickProfile(corvane::EffectInstance& instance, bool input_side, const std::string& description);

  // A record in memory form with the given choices and slot bytes, installed as the instance's data.
  void InstallSequenceRecord(corvane::EffectInstance& instance, ProfileChoice input, ProfileChoice output,
                             const std::vector<uint8_t>& slot1, const std::vector<uint8_t>& slot2,
                             std::size_t extra_bytes = 0, int32_t claimed_size1 = -1);

  // The ICC bytes of a built-in profile.
  std::vector<uint8_t> ProfileBytes(const std::string& description);

  // The engine's own conversion of a whole world, with a transform built by the real procs.
  void EngineConvert(const std::string& from, const std::string& to, const PF_EffectWorld& input,
                     PF_EffectWorld& output, int depth, uint32_t intent = 1, bool bpc = false);

 private:
  std::unique_ptr<EngineSpy> spy_;
};

// A profile by description through the real procs (the caller unreferences it).
KROProfile RealProfile(EngineSpy& spy, const std::string& description);

uint32_t LayoutFor(int depth);

}  // namespace render_test
