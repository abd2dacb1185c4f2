/*
 * Addresses the pixels of host worlds at 8, 16 or 32 bits per channel, and drives the host and the
 * engine to set up renders and compute the results they should give. The pixel helpers share one
 * addressing routine, so the depth passed in must be the one the world was made with. RenderTest
 * owns the engine spy from SetUp to TearDown. Its engine helpers fetch the real procs through the
 * spy, so their calls go past the hooks and records that tests use on the module.
 */
#include "tests/render/RenderFixture.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "host/OCH.h"
#include "platform/kro/Engine.h"
#include "platform/qbx/Bridge.h"

namespace render_test {

namespace {

// Rows are stepped by rowbytes, which includes padding, with a signed offset. A pixel is four
// channels wide, so x = 3 at 16 bits lies 3 * 4 * 2 = 24 bytes into its row. The caller keeps x
// and y inside the world.
unsigned char* PixelAt(const PF_EffectWorld& world, int depth, int32_t x, int32_t y) {
  const std::size_t channel = depth == 8 ? 1 : depth == 16 ? 2 : 4;
  return static_cast<unsigned char*>(world.data) + std::ptrdiff_t(y) * world.rowbytes + std::size_t(x) * 4 * channel;
}

std::size_t ChannelBytes(int depth) { return depth == 8 ? 1 : depth == 16 ? 2 : 4; }

}  // namespace

double WhiteOf(int depth) { return depth == 8 ? 255.0 : depth == 16 ? 32768.0 : 1.0; }

uint32_t LayoutFor(int depth) {
  return depth == 8 ? kKRO_Layout_ARGB8 : depth == 16 ? kKRO_Layout_ARGB16 : kKRO_Layout_ARGBFloat;
}

// Returns the stored number unscaled, so full intensity reads as WhiteOf(depth). The wider
// channels go through memcpy, which needs no alignment of the row.
double GetChannel(const PF_EffectWorld& world, int depth, int32_t x, int32_t y, int c) {
  const unsigned char* p = PixelAt(world, depth, x, y) + std::size_t(c) * ChannelBytes(depth);
  if (depth == 8) return *p;
  if (depth == 16) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// Integer depths drop the fraction and do not clamp, so the value must already fit: 0 to 255 at 8
// bits, 0 to 65535 at 16.
void SetChannel(PF_EffectWorld& world, int depth, int32_t x, int32_t y, int c, double value) {
  unsigned char* p = PixelAt(world, depth, x, y) + std::size_t(c) * ChannelBytes(depth);
  if (depth == 8) {
    *p = static_cast<uint8_t>(value);
  } else if (depth == 16) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(p, &v, 2);
  } else {
    const float f = static_cast<float>(value);
    std::memcpy(p, &f, 4);
  }
}

// Copies row by row, so worlds with different padding compare equal when their pixels do. A 4x3
// world at 8 bits gives 4 * 4 * 3 = 48 bytes; a width or height of zero or less gives none.
std::vector<uint8_t> PixelBytes(const PF_EffectWorld& world, int depth) {
  std::vector<uint8_t> bytes;
  const std::size_t row = std::size_t(std::max<int32_t>(world.width, 0)) * 4 * ChannelBytes(depth);
  for (int32_t y = 0; y < world.height; ++y) {
    const unsigned char* p = PixelAt(world, depth, 0, y);
    bytes.insert(bytes.end(), p, p + row);
  }
  return bytes;
}

void FillPattern(PF_EffectWorld& world, int depth, unsigned seed) {
  const double white = WhiteOf(depth);
  for (int32_t y = 0; y < world.height; ++y) {
    for (int32_t x = 0; x < world.width; ++x) {
      // Unsigned arithmetic wraps, so large seeds are fine. Seed 3 at pixel (0, 0) gives k =
      // 23757; red multiplies it by 20, and 475140 % 1000 = 140 makes 140 / 999 of white, stored
      // as 4592 at 16 bits. Dividing by 999 lets the fraction reach exactly 1.
      const unsigned k = seed * 7919u + unsigned(y) * 131u + unsigned(x) * 31u;
      SetChannel(world, depth, x, y, 0, white);
      for (int c = 1; c < 4; ++c) {
        const double fraction = double((k * unsigned(c * 17 + 3)) % 1000u) / 999.0;
        double v = fraction * white;
        if (depth != 32) v = std::floor(v);
        SetChannel(world, depth, x, y, c, v);
      }
    }
  }
}

void FillBytes(PF_EffectWorld& world, int depth, uint8_t value) {
  const std::size_t row = std::size_t(std::max<int32_t>(world.width, 0)) * 4 * ChannelBytes(depth);
  for (int32_t y = 0; y < world.height; ++y) std::memset(PixelAt(world, depth, 0, y), value, row);
}

KROProfile RealProfile(EngineSpy& spy, const std::string& description) {
  const std::u16string units(description.begin(), description.end());
  KROString text = nullptr;
  if (spy.Real<KRO_MakeStringUTF16ProcPtr>("MakeStringUTF16")(&text, units.data(), uint32_t(units.size())) != 0) {
    throw std::runtime_error("MakeStringUTF16 failed");
  }
  KROProfile profile = nullptr;
  const KRO_Error err = spy.Real<KRO_ProfileFromDescriptionProc2Ptr>("ProfileFromDescription")(&profile, text);
  // The string is released before the error is looked at, so a failed lookup throws without
  // leaking it.
  spy.Real<KRO_UnReferenceStringProc2Ptr>("UnReferenceString")(text);
  if (err != 0) throw std::runtime_error("no engine profile " + description);
  return profile;
}

void RenderTest::SetUp() {
  tintwell::test::HostTest::SetUp();
  // A fatal failure in the base SetUp ends just that function, so without this check the spy would
  // be built on a host that may not be ready.
  if (HasFatalFailure()) return;
  spy_ = std::make_unique<EngineSpy>(host().bridge());
}

void RenderTest::TearDown() {
  // Global setdowns and the check that nothing is left alive.
  tintwell::test::HostTest::TearDown();
  // Released last, because the global setdowns may still call the engine through the spy's
  // wrappers.
  spy_.reset();
}

corvane::EffectInstance& RenderTest::Converter() {
  corvane::EffectInstance& instance = host().NewInstance(kConverter);
  EXPECT_EQ(instance.LastErr(), PF_Err_NONE) << instance.LastMessage();
  return instance;
}

corvane::EffectInstance& RenderTest::ToneMap() {
  corvane::EffectInstance& instance = host().NewInstance(kToneMap);
  EXPECT_EQ(instance.LastErr(), PF_Err_NONE) << instance.LastMessage();
  return instance;
}

corvane::World RenderTest::NewWorld(int32_t width, int32_t height, int depth, int32_t row_padding) {
  return host().NewWorld(width, height, corvane::PixelFormatForDepth(depth), true, row_padding);
}

// Splits the menu text at each bar and counts from 1: in "A|B|C", "B" is 2. Empty items between
// bars take a number too, and the first of two equal items wins.
int32_t RenderTest::PopupItem(corvane::EffectInstance& instance, ParamIndex index, const std::string& text) {
  const PF_ParamDef def = instance.Param(index);
  std::stringstream items(def.popup.items ? def.popup.items : "");
  std::string item;
  for (int32_t value = 1; std::getline(items, item, '|'); ++value) {
    if (item == text) return value;
  }
  return 0;
}

void RenderTest::PickProfile(corvane::EffectInstance& instance, bool input_side, const std::string& description) {
  const ParamIndex index = input_side ? PARAM_INPUT_PROFILE : PARAM_OUTPUT_PROFILE;
  const int32_t value = PopupItem(instance, index, description);
  ASSERT_GT(value, 0) << description << " is not in the menu";
  ASSERT_EQ(instance.PickPopup(index, value), PF_Err_NONE) << instance.LastMessage();
}

// Lays out header, slot 1, slot 2 and zero bytes, with at least kNewSequenceDataSize in all.
// claimed_size1 changes the header alone: with a 10-byte slot 1 and a claim of 50, the header says
// 50 while slot 2 still starts 10 bytes after it.
void RenderTest::InstallSequenceRecord(corvane::EffectInstance& instance, ProfileChoice input, ProfileChoice output,
                                       const std::vector<uint8_t>& slot1, const std::vector<uint8_t>& slot2,
                                       std::size_t extra_bytes, int32_t claimed_size1) {
  std::vector<uint8_t> bytes(kSequenceHeaderSize + slot1.size() + slot2.size() + extra_bytes, 0);
  if (bytes.size() < kNewSequenceDataSize) bytes.resize(kNewSequenceDataSize, 0);
  ConverterSequenceData header{};
  header.inputChoice = input;
  header.outputChoice = output;
  header.embeddedSize1 = claimed_size1 >= 0 ? uint32_t(claimed_size1) : uint32_t(slot1.size());
  header.embeddedSize2 = uint32_t(slot2.size());
  std::memcpy(bytes.data(), &header, kSequenceHeaderSize);
  std::copy(slot1.begin(), slot1.end(), bytes.begin() + kSequenceHeaderSize);
  std::copy(slot2.begin(), slot2.end(), bytes.begin() + std::ptrdiff_t(kSequenceHeaderSize + slot1.size()));
  if (HostHandle old = instance.SequenceData()) host().DisposeHandle(old);
  instance.SetSequenceData(host().NewHandle(std::span<const uint8_t>(bytes)));
  ASSERT_NE(instance.SequenceData(), nullptr);
}

std::vector<uint8_t> RenderTest::ProfileBytes(const std::string& description) {
  KROProfile profile = RealProfile(*spy_, description);
  uint32_t size = 0;
  spy_->Real<KRO_ProfileSizeProc2Ptr>("ProfileSize")(profile, &size);
  std::vector<uint8_t> bytes(size);
  spy_->Real<KRO_ProfileDataProc2Ptr>("ProfileData")(profile, bytes.data());
  spy_->Real<KRO_UnReferenceProfileProc2Ptr>("UnReferenceProfile")(profile);
  return bytes;
}

void RenderTest::EngineConvert(const std::string& from, const std::string& to, const PF_EffectWorld& input,
                               PF_EffectWorld& output, int depth, uint32_t intent, bool bpc) {
  KROProfile source = RealProfile(*spy_, from);
  KROProfile destination = RealProfile(*spy_, to);
  // Takes the host's defaults, so an override set with OverrideDefaultOptions shapes the expected
  // result too.
  _t_KRO_Options options = OCH_GetDefaultKROOptions(nullptr);
  if (bpc && options.count < kKRO_Options_MaxPairs) options.pairs[options.count++] = {kKRO_Option_BlackPointCompensation, 1};
  KROTransform transform = nullptr;
  const KRO_Error made = spy_->Real<KRO_MakeColorTransformProc2Ptr>("MakeColorTransform")(
      &transform, source, destination, intent, &options);
  EXPECT_EQ(made, 0);
  const uint32_t layout = LayoutFor(depth);
  // One call per row, because the two worlds may differ in rowbytes. The input must cover the
  // output's width and height at the same depth. When no transform was made the loop is skipped,
  // yet the releases below still run.
  for (int32_t y = 0; made == 0 && y < output.height; ++y) {
    EXPECT_EQ(spy_->Real<KRO_ApplyTransformProc2Ptr>("ApplyTransform")(
                  transform, static_cast<const unsigned char*>(input.data) + std::ptrdiff_t(y) * input.rowbytes,
                  static_cast<unsigned char*>(output.data) + std::ptrdiff_t(y) * output.rowbytes,
                  uint32_t(output.width), layout, layout, &options),
              0);
  }
  // The module keeps the input's alpha whatever the engine writes there.
  const std::size_t channel = ChannelBytes(depth);
  for (int32_t y = 0; y < output.height; ++y) {
    for (int32_t x = 0; x < output.width; ++x) std::memcpy(PixelAt(output, depth, x, y), PixelAt(input, depth, x, y), channel);
  }
  if (transform) spy_->Real<KRO_UnReferenceTransformProc2Ptr>("UnReferenceTransform")(transform);
  spy_->Real<KRO_UnReferenceProfileProc2Ptr>("UnReferenceProfile")(destination);
  spy_->Real<KRO_UnReferenceProfileProc2Ptr>("UnReferenceProfile")(source);
}

}  // namespace render_test
