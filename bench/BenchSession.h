// Everything the benchmarks share in one run: the reference host with the loaded module and its
// instances, the lcms2 profiles of the peers, the engine's own handles, and the frames of one depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchProfiles.h"
#include "engine/KRO.h"
#include "platform/host/Host.h"

namespace bench {

inline constexpr int kWidth = 3840;
inline constexpr int kHeight = 2160;
inline constexpr std::size_t kPixels = std::size_t(kWidth) * kHeight;

// Matrix: the built-in matrix-shaper pair; Lut: LUT-based copies of both (Lab PCS); LutToMatrix: the
// LUT-based sRGB into the matrix-shaper Display P3 (a Lab PCS meeting an XYZ one); MatrixToLut: the
// matrix-shaper sRGB into the LUT-based Display P3 (an XYZ PCS meeting a Lab one).
enum class Pair { Matrix, Lut, LutToMatrix, MatrixToLut };

int PixelBytes(int depth) noexcept;          // 4, 8, 16
uint32_t LcmsFormat(int depth) noexcept;      // TYPE_ARGB_8 / TYPE_ARGB_16 / TYPE_ARGB_FLT
uint32_t EngineLayout(int depth) noexcept;    // prgb / PRGB / fRGB

// One depth's frames: the host's input and output worlds, and the peers' buffers. Rows are
// contiguous. For 16 bits the peers read a copy scaled from 0..32768 to lcms2's 0..65535.
struct Frames {
  int depth = 0;
  corvane::World in, out;
  std::vector<uint8_t> peer_in16;   // 16-bit only
  std::vector<uint8_t> peer_out;
  std::size_t row_bytes() const noexcept { return std::size_t(kWidth) * PixelBytes(depth); }
  const uint8_t* peer_input() const noexcept;
};

// Engine handles held for a whole run; given back before the host shuts down.
struct EngineHandles {
  KROProfile source = nullptr, destination = nullptr;
  std::map<int, KROTransform> transforms;   // per depth, built on first use
  _t_KRO_Options options{};
};

class Session {
 public:
  static Session& Get();                 // made on first use
  static int Finish();                   // shuts the host down; 0 when nothing was left alive

  corvane::Host& host() noexcept { return *host_; }
  const std::string& module_error() const noexcept { return module_error_; }
  const std::string& profile_source() const noexcept { return profile_source_; }

  corvane::EffectInstance* converter(Pair pair) const noexcept {
    switch (pair) {
      case Pair::Matrix:
        return converter_matrix_;
      case Pair::Lut:
        return converter_lut_;
      case Pair::LutToMatrix:
        return converter_lut_to_matrix_;
      case Pair::MatrixToLut:
        return converter_matrix_to_lut_;
    }
    return nullptr;
  }
  corvane::EffectInstance* hdr() const noexcept { return hdr_; }
  // HDR delivery: ACEScg -> "Rec. ITU-R BT.2100 PQ".
  corvane::EffectInstance* delivery() const noexcept { return delivery_; }

  cmsHPROFILE lcms_source(Pair pair) const noexcept;
  cmsHPROFILE lcms_destination(Pair pair) const noexcept;
  // Default flags and copy alpha, and any flags given (cmsFLAGS_NOCACHE).
  Transform MakeLcmsTransform(Pair pair, int depth, uint32_t flags = 0) const;

  // The frames of a depth; the frames of any other depth are let go first.
  Frames& FramesFor(int depth);

  // The engine's transform for the matrix pair at a depth, as the module builds it; null with a
  // reason when the engine cannot make it.
  KROTransform EngineTransform(int depth, std::string* error);
  const EngineHandles& engine() const noexcept { return engine_; }

  // Correctness notes gathered while benchmarking, printed after the run.
  std::map<std::string, std::string>& checks() noexcept { return checks_; }

 private:
  Session();
  void SetUpModule();
  void ReleaseEngine() noexcept;

  TempFolder folder_;
  Profile srgb_, p3_, lut_srgb_, lut_p3_;
  std::string profile_source_;
  std::unique_ptr<corvane::Host> host_;
  std::string module_error_;
  corvane::EffectInstance* converter_matrix_ = nullptr;
  corvane::EffectInstance* converter_lut_ = nullptr;
  corvane::EffectInstance* converter_lut_to_matrix_ = nullptr;
  corvane::EffectInstance* converter_matrix_to_lut_ = nullptr;
  corvane::EffectInstance* hdr_ = nullptr;
  corvane::EffectInstance* delivery_ = nullptr;
  EngineHandles engine_;
  std::optional<Frames> frames_;
  std::map<std::string, std::string> checks_;
};

// The largest errors of the module's output and of lcms2 direct over the whole frame, against lcms2
// unoptimized in double precision on the same profiles, in the host's units; whether alpha came
// through unchanged and NaN stayed NaN.
std::string Exactness(Session& session, Pair pair, int depth);

}  // namespace bench
