// The engine's objects behind the opaque handles, and the counters of those alive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/KRO.h"
#include "platform/kro/Lcms.h"
#include "platform/kro/ToneCurve.h"

namespace corvane::kro {

// Everything the engine knows of one profile; immutable once made and shared by every handle to it.
struct ProfileCore {
  std::vector<uint8_t> bytes;         // the ICC data as given (or as lcms2 wrote it)
  std::array<uint8_t, 16> id{};       // ProfileIdentityOf the bytes: what the profile is
  std::array<uint8_t, 16> digest{};   // ContentDigest of the bytes: equal digests convert alike
  std::u16string description;
  uint32_t version = 0;               // encoded ICC version
  uint32_t device_class = 0;
  uint32_t technology = 0;            // 'tech' signature, 0 when absent
  uint32_t image_state = 0;           // 'ciis' signature, 0 when absent
  bool scene_referred = false;        // 'ciis' is 'scoe', 'sape' or 'fpce'
  bool input_capable = false;         // relative colorimetric, used as source
  bool output_capable = false;        // relative colorimetric, used as destination
  cmsCIEXYZ media_white{};            // the white point lcms2 uses for the absolute intent

  // Matrix-shaper model (RGB -> XYZ D50 by curves then colorants), when the profile is one and has no LUTs.
  bool matrix_shaper = false;
  bool matrix_invertible = false;     // colorants and curves invertible: usable as destination
  std::array<double, 9> colorants{};  // row-major: column j is the XYZ of channel j
  std::array<double, 9> inverse{};    // inverse of colorants
  std::array<ToneCurve, 3> curves;
  // The cicp transfer of an HDR signal the engine computes exactly (16 PQ, 18 HLG, which also has its
  // OOTF between the curves and the colorants); 0 for every other profile.
  uint8_t hdr_transfer = 0;
  uint8_t cicp_primaries = 0;         // its cicp colour primaries then

  LcmsProfile Open() const noexcept { return OpenProfile(bytes); }

  // lcms2's black point of the profile for an intent, as source or as destination; found once, then kept.
  bool BlackPoint(uint32_t intent, bool as_destination, cmsCIEXYZ* out) const;

 private:
  mutable std::mutex black_mutex_;
  mutable std::optional<cmsCIEXYZ> black_[2][4];
};
using CorePtr = std::shared_ptr<const ProfileCore>;

// Reads and checks ICC bytes; on failure returns null and sets *error.
CorePtr MakeProfileCore(std::vector<uint8_t> bytes, KRO_Error* error);

// Objects alive that callers hold, by kind.
struct LiveCounters {
  std::atomic<std::size_t> profiles{0}, strings{0}, transforms{0}, lists{0};
};
LiveCounters& Live() noexcept;

class ColorTransform;

}  // namespace corvane::kro

// Reference-counted records behind the handles. A magic word tells a live record of the right kind.
struct KRO_ProfileRec {
  static constexpr uint32_t kMagic = 0x6B50524F;
  uint32_t magic = kMagic;
  std::atomic<int32_t> refs{1};
  corvane::kro::CorePtr core;
};
struct KRO_StringRec {
  static constexpr uint32_t kMagic = 0x6B535452;
  uint32_t magic = kMagic;
  std::atomic<int32_t> refs{1};
  std::u16string text;
};
struct KRO_TransformRec {
  static constexpr uint32_t kMagic = 0x6B58464D;
  uint32_t magic = kMagic;
  std::atomic<int32_t> refs{1};
  std::shared_ptr<const corvane::kro::ColorTransform> impl;   // possibly shared with the transform cache
  ~KRO_TransformRec();
};
struct KRO_ProfileListRec {
  static constexpr uint32_t kMagic = 0x6B4C5354;
  uint32_t magic = kMagic;
  std::atomic<int32_t> refs{1};
  std::vector<std::u16string> descriptions;   // the listed profiles, by description
};

namespace corvane::kro {

// New records: each counts as alive until its last reference is given back.
KROProfile NewProfileHandle(CorePtr core);
KROString NewStringHandle(std::u16string text);
KROProfileList NewListHandle(std::vector<std::u16string> descriptions);
KROTransform NewTransformHandle(std::shared_ptr<const ColorTransform> impl);

template <class Rec>
bool IsLive(const Rec* rec) noexcept {
  return rec && rec->magic == Rec::kMagic && rec->refs.load(std::memory_order_relaxed) > 0;
}

}  // namespace corvane::kro
