// ICC bytes through the color engine: a buffer profile, its description, size and data (which the
// engine must accept again), and the one transform the input asks for (to or from a built-in profile,
// from a linear variant, or highlight compression), applied in the layouts it asks for. Nothing may
// crash, and every engine object is given back.
//
// Input: one byte of options, then the ICC bytes. Options: bits 0-1 the intent, bit 2 black point
// compensation, bit 3 scene-referred compensation, bits 4-6 the transform (Kind), bit 7 the rows:
// 8-bit and float (0) or 16-bit and float into 16-bit (1). Building a transform's tables and lcms2
// pipelines is nearly all of an input's time, so each input builds one transform for one family of
// layouts; the fuzzer reaches the others by changing the byte.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "engine/KROInterface.h"
#include "fuzz/FuzzSupport.h"
#include "platform/kro/Engine.h"
#include "platform/kro/KROProcs.h"

using namespace tintwell::fuzz;

namespace {

// Owns one engine reference and gives it back through Drop at scope end, so early returns in
// RunOne release what they hold. put() hands out the address for an out parameter without dropping
// a handle already there, so use it once per object.
template <class Handle, KRO_Error (*Drop)(Handle)>
class Held {
 public:
  Held() = default;
  ~Held() {
    // A handle still null after a failed make call is not passed to Drop.
    if (h_) Drop(h_);
  }
  // A copy would drop the same reference twice.
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Handle* put() { return &h_; }
  Handle get() const { return h_; }

 private:
  Handle h_ = nullptr;
};
using Profile = Held<KROProfile, &KRO_UnReferenceProfileProc2>;
using String = Held<KROString, &KRO_UnReferenceStringProc2>;
using Transform = Held<KROTransform, &KRO_UnReferenceTransformProc2>;

// Aborting turns a broken expectation into a crash that the fuzzer records with its input.
[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

constexpr int kPixels = 12;

// Source pixels of every layout: black, white, greys, primaries, values beyond the range (float).
struct Pixels {
  // Four channels per pixel with alpha first; color starts at index 1.
  uint8_t p8[kPixels * 4];
  uint16_t p16[kPixels * 4];
  float pf[kPixels * 4];
  Pixels() {
    const float values[kPixels][3] = {{0, 0, 0}, {1, 1, 1}, {0.5f, 0.5f, 0.5f}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                      {0.2f, 0.7f, 0.1f}, {-0.25f, 0.5f, 1.5f}, {4, 2, 16}, {-1, -1, -1},
                                      {std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f},
                                      {std::numeric_limits<float>::infinity(), 0, -std::numeric_limits<float>::infinity()}};
    for (int i = 0; i < kPixels; ++i) {
      // Alpha is opaque in each layout's own scale: 1.0, 255 and 32768.
      pf[i * 4] = 1.0f;
      p8[i * 4] = 255;
      p16[i * 4] = 32768;
      for (int c = 0; c < 3; ++c) {
        const float v = values[i][c];
        pf[i * 4 + 1 + c] = v;
        // Floats keep the raw value, but integer conversion needs a finite number in range, so NaN
        // becomes 0 and the rest is clamped to 0..1. For example, 0.5 gives 128 and 16384, while
        // 1.5 gives 255 and 32768.
        const float clamped = std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), 1.0f);
        p8[i * 4 + 1 + c] = uint8_t(clamped * 255.0f + 0.5f);
        p16[i * 4 + 1 + c] = uint16_t(clamped * 32768.0f + 0.5f);
      }
    }
  }
  // Any layout other than the two integer ones gets the float pixels.
  const void* Of(uint32_t layout) const {
    return layout == kKRO_Layout_ARGB8 ? static_cast<const void*>(p8)
           : layout == kKRO_Layout_ARGB16 ? static_cast<const void*>(p16)
                                          : static_cast<const void*>(pf);
  }
};

// The rows of one family of layouts: 8-bit and float (to themselves, and 8-bit into float), or 16-bit
// (to itself, and float into 16-bit); then one float pixel, and none.
void ApplyRows(KROTransform transform, const _t_KRO_Options* options, bool sixteen_bit) {
  static const Pixels source;
  const std::pair<uint32_t, uint32_t> eight[] = {{kKRO_Layout_ARGB8, kKRO_Layout_ARGB8},
                                                 {kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat},
                                                 {kKRO_Layout_ARGB8, kKRO_Layout_ARGBFloat}};
  const std::pair<uint32_t, uint32_t> sixteen[] = {{kKRO_Layout_ARGB16, kKRO_Layout_ARGB16},
                                                   {kKRO_Layout_ARGBFloat, kKRO_Layout_ARGB16}};
  const std::span<const std::pair<uint32_t, uint32_t>> pairs = sixteen_bit
                                                                   ? std::span<const std::pair<uint32_t, uint32_t>>(sixteen)
                                                                   : std::span<const std::pair<uint32_t, uint32_t>>(eight);
  for (const auto& [from, to] : pairs) {
    float destination[kPixels * 4] = {};
    KRO_ApplyTransformProc2(transform, source.Of(from), destination, kPixels, from, to, options);
  }
  float one[4] = {};
  KRO_ApplyTransformProc2(transform, source.pf, one, 1, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat, options);
  KRO_ApplyTransformProc2(transform, source.pf, one, 0, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat, options);
}

// The transforms an input may ask for (bits 4-6 of its options, taken modulo the count).
enum class Kind : uint8_t { kToSrgb, kFromSrgb, kToAcescg, kFromLinear, kHighlights, kCount };

// The descriptions are constants, not fuzzed data, so a failure here is a fault and not an
// uninteresting input.
void BuiltIn(const char16_t* description, Profile& profile) {
  String name;
  const std::u16string text(description);
  if (KRO_MakeStringUTF16Proc(name.put(), text.data(), uint32_t(text.size())) != kKRO_Err_None) Fault("string");
  if (KRO_ProfileFromDescriptionProc2(profile.put(), name.get()) != kKRO_Err_None) Fault("built-in profile");
}

void RunOne(const uint8_t* data, std::size_t size) {
  Input in(data, size);
  const uint8_t settings = in.Byte();
  const std::span<const uint8_t> icc = in.Rest();

  _t_KRO_Options options{};
  if (settings & 0x04) options.pairs[options.count++] = {kKRO_Option_BlackPointCompensation, 1};
  if (settings & 0x08) options.pairs[options.count++] = {kKRO_Option_SceneReferred, 1};
  const uint32_t intent = settings & 0x03;

  Profile fuzzed;
  if (KRO_MakeBufferProfileProc2(fuzzed.put(), icc.data(), uint32_t(icc.size())) != kKRO_Err_None) return;

  {
    String description;
    if (KRO_ProfileDescriptionProc2(fuzzed.get(), description.put()) == kKRO_Err_None) {
      const char16_t* units = nullptr;
      uint32_t count = 0;
      if (KRO_StringUTF16Proc(description.get(), &units, &count) == kKRO_Err_None && count > 0 && units == nullptr)
        Fault("a description with units but no text");
      volatile char16_t sink = 0;
      for (uint32_t i = 0; i < count; ++i) sink = char16_t(sink ^ units[i]);
    }
  }

  // What flatten stores: the engine must take its own bytes back.
  uint32_t byte_count = 0;
  if (KRO_ProfileSizeProc2(fuzzed.get(), &byte_count) == kKRO_Err_None && byte_count > 0) {
    std::vector<uint8_t> bytes(byte_count);
    if (KRO_ProfileDataProc2(fuzzed.get(), bytes.data()) == kKRO_Err_None) {
      Profile again;
      if (KRO_MakeBufferProfileProc2(again.put(), bytes.data(), byte_count) != kKRO_Err_None)
        Fault("the engine refuses the bytes it gave for a profile it accepted");
    }
  }

  const Kind kind = Kind(((settings >> 4) & 0x07) % uint8_t(Kind::kCount));
  const bool sixteen_bit = (settings & 0x80) != 0;
  Profile built_in;
  BuiltIn(kind == Kind::kToAcescg ? u"ACEScg" : u"sRGB IEC61966-2.1", built_in);
  Transform transform;
  KRO_Error made = kKRO_Err_NotSupported;
  switch (kind) {
    case Kind::kToSrgb:
    case Kind::kToAcescg:
      made = KRO_MakeColorTransformProc2(transform.put(), fuzzed.get(), built_in.get(), intent, &options);
      break;
    case Kind::kFromSrgb:
      made = KRO_MakeColorTransformProc2(transform.put(), built_in.get(), fuzzed.get(), intent, &options);
      break;
    case Kind::kFromLinear: {
      Profile linear;
      if (KRO_MakeLinearRGBProc2(fuzzed.get(), linear.put(), 0) == kKRO_Err_None)
        made = KRO_MakeColorTransformProc2(transform.put(), linear.get(), fuzzed.get(), intent, &options);
      break;
    }
    case Kind::kHighlights:
    case Kind::kCount: {
      const uint32_t method = kKRO_HDR_HighlightCompression;
      made = KRO_MakeHDRTransformProc2(transform.put(), fuzzed.get(), built_in.get(), intent, &method, &options);
      break;
    }
  }
  if (made == kKRO_Err_None) ApplyRows(transform.get(), &options, sixteen_bit);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::Host& host = SharedHost();
  // Runs once on empty input before the baseline is taken, so whatever that first run leaves set
  // up in the host counts as part of it.
  RunOne(nullptr, 0);
  RememberBaseline(host);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  RunOne(data, size);
  // The holders in RunOne are destroyed by now, so any engine object still alive is a leak; the
  // list is printed before aborting.
  if (corvane::kro::Engine::Current()->Live().total() != 0) {
    std::fprintf(stderr, "fuzz: engine objects left alive:\n%s\n", corvane::kro::Engine::Current()->DescribeLive().c_str());
    std::abort();
  }
  CheckNothingLeft(SharedHost(), "ICC bytes");
  return 0;
}
