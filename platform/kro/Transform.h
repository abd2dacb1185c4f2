// Color transforms: the engine's own exact path for pairs of matrix-shaper profiles (curves in double,
// unbounded in float), lcms2 for everything else. A transform is immutable once made, so any number of
// threads may apply it at once; tables that depend on the pixel layout are built on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/KRO.h"
#include "platform/kro/CodeEncoder.h"
#include "platform/kro/FastCurve.h"
#include "platform/kro/FastPath.h"
#include "platform/kro/FloatKernel.h"
#include "platform/kro/LutPipeline.h"
#include "platform/kro/Objects.h"

namespace corvane::kro {

struct TransformOptions {
  bool scene_referred = false;   // 'rndr' = 1
  bool black_point = false;      // 'bpc ' = 1
};
// The first pair of each selector among the record's pairs; a null record gives all off.
TransformOptions ParseOptions(const _t_KRO_Options* options) noexcept;

// Highlight compression of one linear pixel (the 'hico' curve), in place.
void CompressHighlights(double rgb[3]) noexcept;

class ColorTransform {
 public:
  // Builds the transform; on failure returns null and sets *error.
  static std::unique_ptr<ColorTransform> Make(const CorePtr& source, const CorePtr& destination, uint32_t intent,
                                              const TransformOptions& options, bool compress_highlights,
                                              KRO_Error* error);
  ~ColorTransform();

  KRO_Error Apply(const void* source, void* destination, uint32_t pixel_count, uint32_t source_layout,
                  uint32_t destination_layout) const noexcept;
  // The same conversion computed pixel by pixel in double: the reference the fast path is held to.
  KRO_Error ApplyExact(const void* source, void* destination, uint32_t pixel_count, uint32_t source_layout,
                       uint32_t destination_layout) const noexcept;

  bool UsesOwnPath() const noexcept { return own_path_; }
  // Whether rows of this integer layout on both sides evaluate lcms2's pipeline for the pair with its
  // own arithmetic (LutPipeline), building it on first use; false on the own path.
  bool EvaluatesLutPipeline(uint32_t layout) const;

 private:
  ColorTransform() = default;

  // Linear light of every code value of an integer source layout, one table per channel.
  struct DecodeTable {
    std::vector<double> values[3];
  };
  const DecodeTable& Table8() const;
  const DecodeTable& Table16() const;
  // Encoders of an integer destination layout; channels with equal curves share one.
  struct EncodeTable {
    CodeEncoder encoders[3];
    const CodeEncoder* channel[3] = {};
  };
  const EncodeTable& Encode8() const;
  const EncodeTable& Encode16() const;
  // Tabulated parametric curves for float layouts (decoding with compensation, and encoding).
  struct FastTable {
    FastCurve curves[3];
    const FastCurve* channel[3] = {};   // null: use the exact curve
  };
  const FastTable& FastDecode() const;
  const FastTable& FastEncode() const;
  void BuildDecode(DecodeTable& table, uint32_t max_code) const;
  void BuildEncode(EncodeTable& table, uint32_t max_code) const;
  double DecodeChannel(int channel, double encoded) const noexcept;
  double Compensate(double linear) const noexcept;
  // HLG's OOTF on a source pixel's scene light, then compensation on the display light it gives.
  void ApplySourceOotf(double lin[3]) const noexcept;

  // Single-precision tables of the fast path, one set per layout, built on first use.
  struct FastInt {                       // decoding of integer codes
    std::vector<float> values[3];
    const float* channel[3] = {};
  };
  struct FloatCurves {                   // float decoding in single precision; null channel: identity
    FloatCurve curves[3];
    const FloatCurve* channel[3] = {};
  };
  struct FastCodes {                     // encoding to integer codes
    FloatEncoder encoders[3];
    const FloatEncoder* channel[3] = {};
  };
  const FastInt& FastInt8() const;
  const FastInt& FastInt16() const;
  const FloatCurves& FloatDecode() const;
  const FastCodes& FastCodes8() const;
  const FastCodes& FastCodes16() const;
  const FloatCurve& CompressionCurve() const;
  void BuildFastInt(FastInt& table, const DecodeTable& exact) const;
  void BuildFastCodes(FastCodes& table, uint32_t max_code) const;

  template <class Src, class Dst>
  void RunFast(const uint8_t* source, uint8_t* destination, uint32_t count) const;
  template <class Src, class Dst>
  void RunOwn(const uint8_t* source, uint8_t* destination, uint32_t count) const;
  template <class Src, class Dst>
  void RunLcms(const uint8_t* source, uint8_t* destination, uint32_t count) const noexcept;
  template <class Src>
  KRO_Error Dispatch(const uint8_t* source, uint8_t* destination, uint32_t count, uint32_t destination_layout,
                     bool exact) const;
  KRO_Error Run(const void* source, void* destination, uint32_t pixel_count, uint32_t source_layout,
                uint32_t destination_layout, bool exact) const noexcept;

  CorePtr source_, destination_;
  bool own_path_ = false;
  bool compress_ = false;
  double compensation_ = 0.0;   // exponent on linear light; 0 for none
  // The source's white luminance in its own linear units: compensation raises light relative to the
  // white, so that white stays white (1 for the usual profile; a film-scan profile that keeps light
  // above its reference white in its colorants has a white far below its top code).
  double compensation_white_ = 1.0;
  // HLG sides: the OOTF after the source's curves, its inverse before the destination's.
  bool source_ootf_ = false, destination_ootf_ = false;

  // Own path: decode, (compensate, compress), matrix plus offset, encode.
  const ToneCurve* decode_[3] = {};
  const ToneCurve* encode_[3] = {};
  double matrix_[9] = {};
  double offset_[3] = {};
  mutable std::once_flag once8_, once16_, once_enc8_, once_enc16_;
  mutable std::unique_ptr<DecodeTable> table8_, table16_;
  mutable std::unique_ptr<EncodeTable> enc8_, enc16_;
  mutable std::once_flag once_fast_decode_, once_fast_encode_;
  mutable std::unique_ptr<FastTable> fast_decode_, fast_encode_;
  mutable std::once_flag once_fi8_, once_fi16_, once_fdec_, once_fc8_, once_fc16_, once_compress_;
  mutable std::unique_ptr<FastInt> fast_int8_, fast_int16_;
  mutable std::unique_ptr<FloatCurves> float_decode_;
  mutable std::unique_ptr<FastCodes> fast_codes8_, fast_codes16_;
  mutable std::unique_ptr<FloatCurve> compression_;
  // The compression's scale as linear pieces for the whole-pixel kernels.
  const LinearPieces& CompressionPieces() const;
  mutable std::once_flag once_compress_pieces_;
  mutable std::unique_ptr<LinearPieces> compression_pieces_;
  template <class Src>
  void RunLinearKernel(const IntKernel& kernel, const uint8_t* source, uint8_t* destination, uint32_t count) const;
  template <class Dst>
  void RunFloatKernel(const FloatToCodesKernel& kernel, const uint8_t* source, uint8_t* destination,
                      uint32_t count) const;

  // Float to float through the kernel: the pieces of each channel's decoding (with compensation) and
  // encoding, built on the first row long enough; null channels are the identity.
  struct FloatFloatTable {
    FloatPieces decode[3], encode[3];
    const FloatPieces* decode_channel[3] = {};
    const FloatPieces* encode_channel[3] = {};
  };
  const FloatFloatTable& FloatFloat() const;
  mutable std::once_flag once_float_float_;
  mutable std::unique_ptr<FloatFloatTable> float_float_;
  // True when the kernel converted the row (the processor has it and its tables could be made).
  bool RunFloatToFloat(const uint8_t* source, uint8_t* destination, uint32_t count) const;
  // A pixel the kernel flagged, decoded by the pieces in double and put through the matrix in double (so
  // that results which cancel keep their precision), encoded by the float pieces; false when only the
  // exact path can convert it.
  bool ConvertFlagged(const float* in, float* out, const FloatFloatTable& table) const noexcept;

  // lcms2 path: one float transform; or, when compensation applies, the source's linear channels (by
  // to_linear_, or by decode_ for a matrix-shaper source) raised and then taken from the source's
  // linear variant to the destination by from_linear_.
  LcmsTransform direct_, to_linear_, from_linear_;
  uint32_t intent_ = 0;
  uint32_t lcms_flags_ = 0;
  // Between integer layouts of one width without compensation: lcms2's float pipeline for the pair
  // evaluated with its own arithmetic from tables per layout, built on first use (null when memory ran
  // out, the pipeline is not one of three channels throughout, or the check against the float path
  // found a code of its own: then lcms2 in float, pixel by pixel).
  const LutPipeline* Pipeline8() const;
  const LutPipeline* Pipeline16() const;
  const LutPipeline* BuildPipeline(uint32_t max_code, std::unique_ptr<LutPipeline>* slot) const;
  mutable std::once_flag once_pipeline8_, once_pipeline16_;
  mutable std::unique_ptr<LutPipeline> pipeline8_, pipeline16_;
  // Between float layouts without compensation or compression: lcms2 reading and writing the host's
  // float pixels itself, through the context's formatters (built on first use).
  const void* LcmsFloat() const;
  mutable std::once_flag once_lcms_float_;
  mutable LcmsTransform lcms_float_;
};

}  // namespace corvane::kro
