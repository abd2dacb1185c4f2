#include "platform/kro/LutPipeline.h"

#include <lcms2_plugin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <type_traits>

#include "platform/kro/LutKernel.h"
#include "platform/kro/LutLanes.h"

namespace corvane::kro {

namespace {

void SilentErrorHandler(cmsContext, cmsUInt32Number, const char*) {}

// Where the optimization below copies the pipeline lcms2 links, for the thread that asked.
thread_local cmsPipeline* t_captured = nullptr;
// Both capture variables are per thread because the context is shared: two threads building at
// once would otherwise pick up each other's pipelines.
thread_local bool t_capturing = false;

// Called by lcms2 with the pipeline of every transform of the capturing context once it has removed
// identities and joined what it joins for every transform (the pipeline its float transforms
// evaluate); takes a copy when asked and leaves the pipeline as it is.
cmsBool CapturePipeline(cmsPipeline** lut, cmsUInt32Number, cmsUInt32Number*, cmsUInt32Number*, cmsUInt32Number*) {
  if (t_capturing && !t_captured && lut && *lut) t_captured = cmsPipelineDup(*lut);
  return FALSE;
}

cmsPluginOptimization MakeCapturePlugin() {
  cmsPluginOptimization plugin{};
  plugin.base = {cmsPluginMagicNumber, 2080, cmsPluginOptimizationSig, nullptr};
  plugin.OptimizePtr = CapturePipeline;
  return plugin;
}

cmsPluginOptimization g_capture = MakeCapturePlugin();

// A context of its own: the optimization sees only the transforms made to read their pipeline.
cmsContext CaptureContext() noexcept {
  // Made once, on first use, under the language's guard for function statics, and kept until the
  // process ends. If creation fails the null stays, and later builds all return false.
  static const cmsContext context = [] {
    cmsContext c = cmsCreateContext(&g_capture, nullptr);
    if (c) cmsSetLogErrorHandlerTHR(c, SilentErrorHandler);
    return c;
  }();
  return context;
}

struct PipelineFree {
  void operator()(cmsPipeline* p) const noexcept { cmsPipelineFree(p); }
};
using PipelinePtr = std::unique_ptr<cmsPipeline, PipelineFree>;

// A pipeline of a copy of one 3-to-3 stage; null when memory runs out.
PipelinePtr Alone(const cmsStage* stage) {
  PipelinePtr alone(cmsPipelineAlloc(nullptr, 3, 3));
  cmsStage* copy = alone ? cmsStageDup(const_cast<cmsStage*>(stage)) : nullptr;
  if (!copy) return nullptr;
  if (!cmsPipelineInsertStage(alone.get(), cmsAT_END, copy)) {
    cmsStageFree(copy);
    return nullptr;
  }
  return alone;
}

struct ProfileClose {
  void operator()(void* p) const noexcept { cmsCloseProfile(p); }
};
using ProfilePtr = std::unique_ptr<void, ProfileClose>;

struct TransformDelete {
  void operator()(void* p) const noexcept { cmsDeleteTransform(p); }
};
using TransformPtr = std::unique_ptr<void, TransformDelete>;

// The pipeline lcms2 links for the pair, as its float transforms evaluate it. lcms2 asks optimizations
// only of transforms made without cmsFLAGS_NOOPTIMIZE, and with float formats it has none of its own.
PipelinePtr LinkedPipeline(const std::vector<uint8_t>& source, const std::vector<uint8_t>& destination,
                           uint32_t intent, uint32_t flags) {
  cmsContext ctx = CaptureContext();
  if (!ctx || source.empty() || destination.empty()) return nullptr;
  ProfilePtr hs(cmsOpenProfileFromMemTHR(ctx, source.data(), cmsUInt32Number(source.size())));
  ProfilePtr hd(cmsOpenProfileFromMemTHR(ctx, destination.data(), cmsUInt32Number(destination.size())));
  if (!hs || !hd) return nullptr;
  // Cleared first, since CapturePipeline stores nothing when it finds a pointer already set.
  t_captured = nullptr;
  t_capturing = true;
  // The plug-in runs inside this call, so the flag is raised just around it. cmsFLAGS_NOOPTIMIZE
  // is masked out because lcms2 passes over transform plug-ins when it is set, and nothing would
  // be captured.
  TransformPtr t(cmsCreateTransformTHR(ctx, hs.get(), TYPE_RGB_FLT, hd.get(), TYPE_RGB_FLT, intent,
                                       flags & ~cmsUInt32Number(cmsFLAGS_NOOPTIMIZE)));
  t_capturing = false;
  // Ownership is taken before the transform is tested, so a pipeline captured by a failed creation
  // is still freed.
  PipelinePtr captured(t_captured);
  t_captured = nullptr;
  if (!t) return nullptr;
  return captured;
}

// lcms2's rounding of a float stage input to 16 bits: add a half, then floor through the magic number
// (which rounds to 2^-16 first).
inline uint16_t QuickSaturateWord(double d) noexcept {
  d += 0.5;
  if (d <= 0) return 0;
  if (d >= 65535.0) return 0xffff;
  // Adding 1.5 * 2^36 leaves a double whose lowest bit is worth 2^-16, so its low 32 bits are the
  // value in 16.16 fixed point. Taking 32767 off first keeps that within a signed 32-bit integer.
  // For an input of 0.5: 32767.5 + 0.5 - 32767 = 1.0, stored as 65536, shifted to 1, plus 32767
  // gives 32768.
  const uint64_t bits = std::bit_cast<uint64_t>((d - 32767.0) + 68719476736.0 * 1.5);
  return uint16_t((int32_t(uint32_t(bits)) >> 16) + 32767);
}

inline uint16_t WordOf(float v) noexcept { return QuickSaturateWord(double(v) * 65535.0); }

// Parametric gamma 1: lcms2 evaluates it as the identity for every value.
bool IsIdentity(const cmsToneCurve* curve) noexcept {
  // lcms2 reports type 0 for curves that are not a single parametric segment, so a straight line
  // stored as a table is not recognized here and is evaluated like other curves.
  if (cmsGetToneCurveParametricType(curve) != 1) return false;
  const cmsFloat64Number* params = cmsGetToneCurveParams(curve);
  return params && params[0] == 1.0;
}

// Codes as the float path rounds lcms2's results: NaN as 0, clipped, to nearest.
inline uint32_t CodeOf(float v, uint32_t max_code) noexcept {
  const double d = std::isnan(v) ? 0.0 : double(v);
  // From here d lies strictly between 0 and 1, so the sum below cannot pass max_code. With
  // max_code 255, 0.5 gives 127.5 + 0.5 = 128.
  if (!(d > 0.0)) return 0;
  if (d >= 1.0) return max_code;
  return uint32_t(d * double(max_code) + 0.5);
}

// The conversions between the PCS encodings that lcms2 links between a Lab and an XYZ profile, in its
// float pipelines' normalized values: Lab as L / 100 and (a, b + 128) / 255, XYZ over 1 + 32767/32768
// (the largest value of the 16-bit XYZ encoding), with lcms2's own conversions on D50 in double.
constexpr double kMaxEncodableXyz = 1.0 + 32767.0 / 32768.0;

inline void LabToXyz(const float in[3], float out[3]) noexcept {
  const cmsCIELab lab{double(in[0]) * 100.0, double(in[1]) * 255.0 - 128.0, double(in[2]) * 255.0 - 128.0};
  cmsCIEXYZ xyz;
  cmsLab2XYZ(nullptr, &xyz, &lab);
  out[0] = float(xyz.X / kMaxEncodableXyz);
  out[1] = float(xyz.Y / kMaxEncodableXyz);
  out[2] = float(xyz.Z / kMaxEncodableXyz);
}

inline void XyzToLab(const float in[3], float out[3]) noexcept {
  const cmsCIEXYZ xyz{double(in[0]) * kMaxEncodableXyz, double(in[1]) * kMaxEncodableXyz,
                      double(in[2]) * kMaxEncodableXyz};
  cmsCIELab lab;
  cmsXYZ2Lab(nullptr, &lab, &xyz);
  out[0] = float(lab.L / 100.0);
  out[1] = float((lab.a + 128.0) / 255.0);
  out[2] = float((lab.b + 128.0) / 255.0);
}

// Whether the conversion above gives, bit for bit, what lcms2's own stage gives, on values across and
// beyond the encodings' range: a stage whose arithmetic differs (another lcms2) is left to lcms2.
bool SameAsStage(const cmsStage* stage, void (*convert)(const float*, float*)) {
  const PipelinePtr alone = Alone(stage);
  if (!alone) return false;
  bool same = true;
  const float values[] = {0.0f, 1e-4f, 0.008f, 0.0089f, 0.1f, 0.25f, 0.5f, 0.50196f, 0.7f, 0.9642f, 1.0f, 1.2f, -0.05f};
  for (float x : values) {
    for (float y : values) {
      for (float z : values) {
        const float in[3] = {x, y, z};
        float want[3], got[3];
        cmsPipelineEvalFloat(in, want, alone.get());
        convert(in, got);
        same = same && std::memcmp(want, got, sizeof want) == 0;
      }
    }
  }
  return same;
}

// lcms2's D50, the white of its Lab stages.
const double kD50[3] = {cmsD50_XYZ()->X, cmsD50_XYZ()->Y, cmsD50_XYZ()->Z};

// Floats in order as unsigned keys (negative values below positive ones), and back.
inline uint32_t OrderKey(float v) noexcept {
  const uint32_t u = std::bit_cast<uint32_t>(v);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}
inline float FromOrderKey(uint32_t key) noexcept {
  return std::bit_cast<float>((key & 0x80000000u) ? (key & 0x7fffffffu) : ~key);
}

// Where thresholds stand in for a closing curve: values of linear light the rows can reach; beyond
// them (and for NaN) the curve itself is evaluated.
constexpr float kThresholdsLow = -1024.0f, kThresholdsHigh = 1024.0f;

// The codes a closing curve gives, exactly, without evaluating it per pixel: thresholds[k - 1] is the
// lowest float of [kThresholdsLow, kThresholdsHigh] whose code (the curve's value rounded as the float
// path rounds it) is k or more. Only a parametric curve, which rises, is taken; the build checks that
// each threshold is where the code steps up, else false.
bool BuildThresholds(const cmsToneCurve* curve, uint32_t max_code, std::vector<float>& thresholds) {
  if (cmsGetToneCurveParametricType(curve) == 0) return false;
  thresholds.assign(max_code, std::numeric_limits<float>::infinity());
  const auto code_of_key = [&](uint32_t key) {
    return CodeOf(cmsEvalToneCurveFloat(curve, FromOrderKey(key)), max_code);
  };
  const uint32_t lowest = OrderKey(kThresholdsLow), highest = OrderKey(kThresholdsHigh);
  uint32_t from = lowest;
  for (uint32_t k = 1; k <= max_code; ++k) {
    if (code_of_key(highest) < k) break;   // never reached: the rest stay infinite
    // Gallop up from the last threshold to a key that reaches k, then halve the bracket.
    uint32_t low = from, step = 1, high = from;
    while (code_of_key(high) < k) {
      low = high;
      high = highest - high > step ? high + step : highest;
      step *= 2;
    }
    while (high - low > 1) {
      const uint32_t mid = low + (high - low) / 2;
      (code_of_key(mid) >= k ? high : low) = mid;
    }
    thresholds[k - 1] = FromOrderKey(high);
    from = high;
  }
  // A curve that falls somewhere would make the thresholds disagree with the curve: checked one below
  // and at each threshold.
  for (uint32_t k = 1; k <= max_code; ++k) {
    const float t = thresholds[k - 1];
    if (std::isinf(t)) continue;
    if (CodeOf(cmsEvalToneCurveFloat(curve, t), max_code) < k) return false;
    const uint32_t key = OrderKey(t);
    if (key > lowest && CodeOf(cmsEvalToneCurveFloat(curve, FromOrderKey(key - 1)), max_code) >= k) return false;
  }
  return true;
}

// A closing curve's thresholds with, where they are all positive, an index of the codes at the start
// of buckets of a float's bits: each octave of values is cut into as many buckets of equal width as
// keep at most one threshold in a bucket (up to 2^16 an octave), so that a value's code is its bucket's
// first code, plus one when it reaches the threshold after it: a step without a branch for nearly
// every value, where a search of the thresholds would take a dozen that the processor cannot predict.
struct CodeThresholds {
  std::vector<float> t;          // t[k - 1]: the lowest value of code k or more; infinite when never
  uint32_t finite = 0;           // how many of t are finite (the codes reached)
  std::vector<uint16_t> start;   // per bucket: the codes at or below its lowest value
  // Per exponent of a float (its top nine bits): the first bucket of the octave, and the shift of its
  // mantissa to a bucket within it.
  uint32_t octave_base[256] = {};
  uint8_t octave_shift[256] = {};
  uint32_t exponent_min = 0, exponent_max = 0;

  static constexpr int kFinestShift = 7;   // 2^16 buckets an octave at most

  void Index(uint32_t max_code) {
    (void)max_code;
    finite = uint32_t(std::find_if(t.begin(), t.end(), [](float v) { return std::isinf(v); }) - t.begin());
    t.push_back(std::numeric_limits<float>::infinity());   // t[finite] ends every step
    start.clear();
    if (finite == 0 || !(t[0] > 0.0f)) return;   // a binary search then
    exponent_min = std::bit_cast<uint32_t>(t[0]) >> 23;
    exponent_max = std::bit_cast<uint32_t>(t[finite - 1]) >> 23;
    uint32_t k = 0;   // the first threshold of the octave
    for (uint32_t e = exponent_min; e <= exponent_max; ++e) {
      uint32_t end = k;
      while (end < finite && (std::bit_cast<uint32_t>(t[end]) >> 23) == e) ++end;
      // The coarsest shift at which no two thresholds of the octave share a bucket.
      int shift = 23;
      for (uint32_t j = k; j + 1 < end; ++j) {
        const uint32_t m0 = std::bit_cast<uint32_t>(t[j]) & 0x7fffffu, m1 = std::bit_cast<uint32_t>(t[j + 1]) & 0x7fffffu;
        while (shift > kFinestShift && (m0 >> shift) == (m1 >> shift)) --shift;
      }
      octave_base[e] = uint32_t(start.size());
      octave_shift[e] = uint8_t(shift);
      const uint32_t buckets = 1u << (23 - shift);
      for (uint32_t q = 0; q < buckets; ++q) {
        const float low = std::bit_cast<float>((e << 23) | (q << shift));
        start.push_back(uint16_t(std::upper_bound(t.begin(), t.begin() + finite, low) - t.begin()));
      }
      k = end;
    }
  }

  // v is finite and within the thresholds' domain.
  uint32_t Code(float v) const noexcept {
    if (finite == 0 || !(v >= t[0])) return 0;
    if (v >= t[finite - 1]) return finite;
    if (start.empty()) return uint32_t(std::upper_bound(t.begin(), t.begin() + finite, v) - t.begin());
    const uint32_t bits = std::bit_cast<uint32_t>(v), e = bits >> 23;
    uint32_t code = start[octave_base[e] + ((bits & 0x7fffffu) >> octave_shift[e])];
    code += t[code] <= v ? 1u : 0u;
    while (t[code] <= v) ++code;   // a bucket of more than one threshold (the finest shift); t[finite] ends it
    return code;
  }
};

}  // namespace

struct LutPipeline::Program {
  struct Op {
    // Stage: a stage of a kind not evaluated here, evaluated by lcms2 itself pixel by pixel.
    enum class Kind { Table, Matrix, Curves, LabToXyz, XyzToLab, ClipNegatives, Stage } kind = Kind::Table;
    LutTable table;
    double m[9] = {}, o[3] = {};
    const cmsToneCurve* curves[3] = {};
    bool lanes = false;   // LabToXyz, XyzToLab: the lanes give what lcms2's stage gives (checked at build)
    PipelinePtr alone;    // Stage: a pipeline of that stage alone
  };
  // An operation on stage values (any kind but Table), on n pixels.
  static void EvaluateValues(const Op& op, ValuePlanes& f, uint32_t n) noexcept;
  // Whether `op` gives, bit for bit, what lcms2's `stage` gives, on values across and beyond the
  // encodings' range and on every 97th word.
  static bool SameAsStage(const Op& op, const cmsStage* stage);
  // The operation that has lcms2 evaluate the stage.
  static Op StageOp(const cmsStage* stage);
  PipelinePtr pipeline;          // owns the curves the operations point to
  uint32_t max_code = 0;
  bool input_words = false;      // the first operation is a table: the input tables hold its words
  std::vector<float> input[3];   // per code: the value after the pipeline's leading curves
  std::vector<uint16_t> input_words_of[3];   // per code: that value's word, when input_words
  const uint16_t* input_word[3] = {};        // a channel's table (channels of equal curves share one)
  std::vector<Op> ops;
  bool output_words = false;     // the last operation is a table: codes per word
  std::vector<uint16_t> output_code;
  // The last operation is curves: they are not evaluated, the codes come from their thresholds.
  bool output_thresholds = false;
  CodeThresholds thresholds_of[3];
  const CodeThresholds* thresholds[3] = {};
  bool tables_only = false;      // the operations are tables only: rows take the kernel
  std::vector<const LutTable*> tables;   // the tables of the operations, in order

  template <class T>
  void RunBlock(const T* source, T* destination, uint32_t n) const noexcept;
};

LutPipeline::Program::Op LutPipeline::Program::StageOp(const cmsStage* stage) {
  Op op;
  op.kind = Op::Kind::Stage;
  op.alone = Alone(stage);
  if (!op.alone) throw std::bad_alloc();
  return op;
}

void LutPipeline::Program::EvaluateValues(const Op& op, ValuePlanes& f, uint32_t n) noexcept {
  switch (op.kind) {
    case Op::Kind::Matrix:
      MatrixValues(op.m, op.o, f, n);
      return;
    case Op::Kind::Curves:
      for (int c = 0; c < 3; ++c) {
        for (uint32_t i = 0; i < n; ++i) f[c][i] = cmsEvalToneCurveFloat(op.curves[c], f[c][i]);
      }
      return;
    case Op::Kind::ClipNegatives:
      // lcms2's clip: negative values to 0, anything else (NaN too) as it is.
      for (int c = 0; c < 3; ++c) {
        for (uint32_t i = 0; i < n; ++i) f[c][i] = f[c][i] < 0.0f ? 0.0f : f[c][i];
      }
      return;
    case Op::Kind::LabToXyz:
      if (op.lanes) {
        LabToXyzValues(kD50, f, n);
        return;
      }
      [[fallthrough]];
    case Op::Kind::XyzToLab: {
      if (op.kind == Op::Kind::XyzToLab && op.lanes) {
        XyzToLabValues(kD50, f, n, XyzToLab);
        return;
      }
      const auto convert = op.kind == Op::Kind::LabToXyz ? LabToXyz : XyzToLab;
      for (uint32_t i = 0; i < n; ++i) {
        const float in[3] = {f[0][i], f[1][i], f[2][i]};
        float out[3];
        convert(in, out);
        for (int c = 0; c < 3; ++c) f[c][i] = out[c];
      }
      return;
    }
    case Op::Kind::Stage:
      for (uint32_t i = 0; i < n; ++i) {
        const float in[3] = {f[0][i], f[1][i], f[2][i]};
        float out[3];
        cmsPipelineEvalFloat(in, out, op.alone.get());
        for (int c = 0; c < 3; ++c) f[c][i] = out[c];
      }
      return;
    case Op::Kind::Table:
      return;   // on words (RunBlock)
  }
}

bool LutPipeline::Program::SameAsStage(const Op& op, const cmsStage* stage) {
  const PipelinePtr alone = Alone(stage);
  if (!alone) return false;
  std::vector<float> values = {0.0f, -0.0f, 1e-4f, 0.008f, 0.0089f, 0.1f, 0.25f, 0.5f, 0.50196f, 0.7f, 0.9642f, 1.0f, 1.2f, -0.05f};
  for (uint32_t w = 0; w < 65536; w += 97) values.push_back(float(w) / 65535.0f);
  std::vector<float> in;
  for (float x : {0.0f, 0.25f, 0.5f, 1.0f, -0.05f}) {
    for (float y : values) {
      for (float z : {0.0f, 0.5f, 1.0f, 1.2f}) in.insert(in.end(), {x, y, z});
    }
  }
  std::mt19937 random(20240615);
  for (int i = 0; i < 3 * 4096; ++i) in.push_back(values[random() % values.size()]);
  constexpr uint32_t kBlock = LutTable::kBlock;
  const std::size_t count = in.size() / 3;
  for (std::size_t start = 0; start < count; start += kBlock) {
    const uint32_t n = uint32_t(std::min<std::size_t>(kBlock, count - start));
    alignas(32) ValuePlanes f = {};
    for (uint32_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) f[c][i] = in[(start + i) * 3 + c];
    }
    EvaluateValues(op, f, n);
    for (uint32_t i = 0; i < n; ++i) {
      float want[3];
      cmsPipelineEvalFloat(&in[(start + i) * 3], want, alone.get());
      for (int c = 0; c < 3; ++c) {
        if (std::memcmp(&want[c], &f[c][i], sizeof(float)) != 0) return false;
      }
    }
  }
  return true;
}

// Defined here, where Program is complete, because the header only declares it and unique_ptr
// needs the full type to destroy it.
LutPipeline::LutPipeline() = default;
LutPipeline::~LutPipeline() = default;

bool LutPipeline::Vectorized() const noexcept { return program_ && program_->tables_only && LutKernelAvailable(); }

bool LutPipeline::Build(const std::vector<uint8_t>& source, const std::vector<uint8_t>& destination, uint32_t intent,
                        uint32_t flags, uint32_t max_code, void* exact, int tolerance) {
  program_.reset();
  try {
    auto p = std::make_unique<Program>();
    p->pipeline = LinkedPipeline(source, destination, intent, flags);
    if (!p->pipeline || cmsPipelineInputChannels(p->pipeline.get()) != 3 ||
        cmsPipelineOutputChannels(p->pipeline.get()) != 3) {
      return false;
    }
    p->max_code = max_code;
    std::vector<const cmsToneCurve*> leading[3];
    for (cmsStage* s = cmsPipelineGetPtrToFirstStage(p->pipeline.get()); s; s = cmsStageNext(s)) {
      if (cmsStageInputChannels(s) != 3 || cmsStageOutputChannels(s) != 3) return false;
      switch (cmsStageType(s)) {
        case cmsSigCurveSetElemType: {
          const auto* data = static_cast<const _cmsStageToneCurvesData*>(cmsStageData(s));
          if (!data || data->nCurves != 3) return false;
          if (IsIdentity(data->TheCurves[0]) && IsIdentity(data->TheCurves[1]) && IsIdentity(data->TheCurves[2])) break;
          if (p->ops.empty()) {
            for (int c = 0; c < 3; ++c) leading[c].push_back(data->TheCurves[c]);
            break;
          }
          Program::Op op;
          op.kind = Program::Op::Kind::Curves;
          for (int c = 0; c < 3; ++c) op.curves[c] = data->TheCurves[c];
          p->ops.push_back(std::move(op));
          break;
        }
        case cmsSigMatrixElemType: {
          const auto* data = static_cast<const _cmsStageMatrixData*>(cmsStageData(s));
          if (!data || !data->Double) return false;
          Program::Op op;
          op.kind = Program::Op::Kind::Matrix;
          std::copy(data->Double, data->Double + 9, op.m);
          if (data->Offset) std::copy(data->Offset, data->Offset + 3, op.o);
          p->ops.push_back(std::move(op));
          break;
        }
        case cmsSigCLutElemType: {
          const auto* data = static_cast<const _cmsStageCLutData*>(cmsStageData(s));
          if (!data || !data->Params) return false;
          const cmsInterpParams* params = data->Params;
          Program::Op op;
          op.kind = Program::Op::Kind::Table;
          if (data->HasFloatValues || !data->Tab.T || params->nInputs != 3 || params->nOutputs != 3 ||
              !op.table.Set(data->Tab.T, data->nEntries, params->nSamples, params->opta,
                            (params->dwFlags & CMS_LERP_FLAGS_TRILINEAR) != 0)) {
            // A table of floats (a profile's float tags): lcms2 interpolates it.
            p->ops.push_back(Program::StageOp(s));
            break;
          }
          p->ops.push_back(std::move(op));
          break;
        }
        case cmsSigLab2XYZElemType:
        case cmsSigXYZ2LabElemType: {
          // Between a Lab and an XYZ profile (a LUT profile with a Lab PCS and a matrix-shaper, say).
          const bool to_xyz = cmsStageType(s) == cmsSigLab2XYZElemType;
          // lcms2's stages of a kind all compute alike (on D50): each kind is checked once in a process,
          // on the first stage of that kind.
          bool same = false;
          if (to_xyz) {
            static const bool lab_to_xyz_same = SameAsStage(s, LabToXyz);
            same = lab_to_xyz_same;
          } else {
            static const bool xyz_to_lab_same = SameAsStage(s, XyzToLab);
            same = xyz_to_lab_same;
          }
          if (!same) {
            p->ops.push_back(Program::StageOp(s));
            break;
          }
          Program::Op op;
          op.kind = to_xyz ? Program::Op::Kind::LabToXyz : Program::Op::Kind::XyzToLab;
          // The lanes too, once a process for each kind (those of XYZ to Lab leave to XyzToLab every pixel
          // whose results their bounds do not settle).
          op.lanes = true;
          if (to_xyz) {
            static const bool lanes_same = Program::SameAsStage(op, s);
            op.lanes = lanes_same;
          } else {
            static const bool lanes_same = Program::SameAsStage(op, s);
            op.lanes = lanes_same;
          }
          p->ops.push_back(std::move(op));
          break;
        }
        case cmsSigIdentityElemType:
          break;
        case cmsSigLabV2toV4:
        case cmsSigLabV4toV2: {
          // Between the Lab encodings of version 2 and 4 profiles (a version 2 profile's 16-bit tables
          // with a Lab PCS): lcms2 scales by 65535/65280 or back, as a matrix where it reads such tables.
          // Taken as that matrix where it gives the stage's results bit for bit, else left to lcms2.
          Program::Op op;
          op.kind = Program::Op::Kind::Matrix;
          const double scale = cmsStageType(s) == cmsSigLabV2toV4 ? 65535.0 / 65280.0 : 65280.0 / 65535.0;
          op.m[0] = op.m[4] = op.m[8] = scale;
          p->ops.push_back(Program::SameAsStage(op, s) ? std::move(op) : Program::StageOp(s));
          break;
        }
        case cmsSigClipNegativesElemType: {
          Program::Op op;
          op.kind = Program::Op::Kind::ClipNegatives;
          p->ops.push_back(Program::SameAsStage(op, s) ? std::move(op) : Program::StageOp(s));
          break;
        }
        default:
          p->ops.push_back(Program::StageOp(s));   // a stage of a kind evaluated only by lcms2
          break;
      }
    }

    // The input tables: each code as the float path hands it to lcms2, through the leading curves.
    const std::size_t codes = max_code == 255 ? 256 : 65536;
    p->input_words = !p->ops.empty() && p->ops.front().kind == Program::Op::Kind::Table;
    for (int c = 0; c < 3; ++c) {
      int same = -1;
      for (int j = 0; j < c; ++j) {
        if (leading[j] == leading[c]) same = j;
      }
      if (same >= 0) {
        p->input[c] = p->input[same];
        p->input_word[c] = p->input_word[same];
        continue;
      }
      std::vector<float> values(codes);
      for (std::size_t v = 0; v < codes; ++v) {
        float x = float(std::min<std::size_t>(v, max_code)) / float(max_code);
        for (const cmsToneCurve* curve : leading[c]) x = cmsEvalToneCurveFloat(curve, x);
        values[v] = x;
      }
      if (p->input_words) {
        p->input_words_of[c].resize(codes);
        for (std::size_t v = 0; v < codes; ++v) p->input_words_of[c][v] = WordOf(values[v]);
        p->input_word[c] = p->input_words_of[c].data();
      } else {
        p->input[c] = std::move(values);
      }
    }
    p->output_words = !p->ops.empty() && p->ops.back().kind == Program::Op::Kind::Table;
    if (!p->ops.empty() && p->ops.back().kind == Program::Op::Kind::Curves) {
      // Closing curves (a matrix-shaper destination's): each channel's codes by thresholds, channels
      // of one curve sharing them.
      bool ok = true;
      for (int c = 0; c < 3 && ok; ++c) {
        const cmsToneCurve* curve = p->ops.back().curves[c];
        int same = -1;
        for (int j = 0; j < c; ++j) {
          if (p->ops.back().curves[j] == curve) same = j;
        }
        if (same >= 0) {
          p->thresholds[c] = p->thresholds[same];
        } else {
          ok = BuildThresholds(curve, max_code, p->thresholds_of[c].t);
          p->thresholds_of[c].Index(max_code);
          p->thresholds[c] = &p->thresholds_of[c];
        }
      }
      p->output_thresholds = ok;
    }
    if (p->output_words) {
      p->output_code.resize(65536);
      for (uint32_t w = 0; w < 65536; ++w) p->output_code[w] = uint16_t(CodeOf(float(w) / 65535.0f, max_code));
    }
    p->tables_only = p->input_words && p->output_words &&
                     std::all_of(p->ops.begin(), p->ops.end(),
                                 [](const Program::Op& op) { return op.kind == Program::Op::Kind::Table; });
    bool curves = false;
    for (const Program::Op& op : p->ops) {
      if (op.kind == Program::Op::Kind::Table) p->tables.push_back(&op.table);
      curves |= op.kind == Program::Op::Kind::Curves;
    }
    if (!curves) p->pipeline.reset();   // the operations hold copies of everything else
    program_ = std::move(p);

    // The check: a lattice of codes, the corners and random pixels, against the float path.
    std::vector<uint32_t> lattice;
    for (uint32_t i = 0; i < 24; ++i) lattice.push_back(uint32_t(std::lround(double(i) * max_code / 23.0)));
    std::vector<uint16_t> pixels;
    for (uint32_t r : lattice) {
      for (uint32_t g : lattice) {
        for (uint32_t b : lattice) pixels.insert(pixels.end(), {uint16_t(r), uint16_t(g), uint16_t(b)});
      }
    }
    std::mt19937 random(20240615);
    for (int i = 0; i < 8192 * 3; ++i) pixels.push_back(uint16_t(random() % (max_code + 1)));
    const uint32_t n = uint32_t(pixels.size() / 3);
    std::vector<float> in(pixels.size()), want(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) in[i] = float(pixels[i]) / float(max_code);
    cmsDoTransform(exact, in.data(), want.data(), n);
    bool ok = true;
    auto check = [&](auto zero) {
      using T = decltype(zero);
      std::vector<T> row(std::size_t(n) * 4);
      for (uint32_t i = 0; i < n; ++i) {
        row[i * 4] = T(i);
        for (int c = 0; c < 3; ++c) row[i * 4 + 1 + c] = T(pixels[i * 3 + c]);
      }
      Run(row.data(), row.data(), n);
      for (uint32_t i = 0; i < n && ok; ++i) {
        ok = row[i * 4] == T(i);
        for (int c = 0; c < 3 && ok; ++c) {
          ok = std::abs(int(row[i * 4 + 1 + c]) - int(CodeOf(want[i * 3 + c], max_code))) <= tolerance;
        }
      }
    };
    if (max_code == 255) {
      check(uint8_t(0));
    } else {
      check(uint16_t(0));
    }
    if (!ok) program_.reset();
    return ok;
  } catch (const std::bad_alloc&) {
    program_.reset();
    return false;
  }
}

template <class T>
void LutPipeline::Program::RunBlock(const T* source, T* destination, uint32_t n) const noexcept {
  constexpr uint32_t kBlock = LutTable::kBlock;
  alignas(32) WordPlanes w;
  alignas(32) ValuePlanes f;
  T alpha[kBlock];
  for (uint32_t i = 0; i < n; ++i) {
    T px[4];
    std::memcpy(px, source + std::size_t(i) * 4, sizeof px);
    alpha[i] = px[0];
    for (int c = 0; c < 3; ++c) {
      if (input_words) {
        w[c][i] = input_word[c][px[1 + c]];
      } else {
        f[c][i] = input[c][px[1 + c]];
      }
    }
  }
  // The lanes take groups of eight: the pixels past the block's end hold word 0 or the value 0.
  for (uint32_t i = n; i < ((n + 7) & ~7u); ++i) {
    for (int c = 0; c < 3; ++c) {
      w[c][i] = 0;
      f[c][i] = 0.0f;
    }
  }
  bool words = input_words;
  const std::size_t evaluated = output_thresholds ? ops.size() - 1 : ops.size();
  for (std::size_t k = 0; k < evaluated; ++k) {
    const Op& op = ops[k];
    if (op.kind == Op::Kind::Table) {
      if (!words) ValuesToWords(f, w, n);
      EvaluateTable(op.table, w, n);
      words = true;
      continue;
    }
    if (words) {
      WordsToValues(w, f, n);
      words = false;
    }
    EvaluateValues(op, f, n);
  }
  if (output_thresholds && words) {
    WordsToValues(w, f, n);
    words = false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t code[3];
    for (int c = 0; c < 3; ++c) {
      if (output_thresholds) {
        // The number of thresholds at or below the value (none for NaN).
        const float v = f[c][i];
        code[c] = v >= kThresholdsLow && v <= kThresholdsHigh
                      ? thresholds[c]->Code(v)
                      : CodeOf(cmsEvalToneCurveFloat(ops.back().curves[c], v), max_code);
      } else {
        code[c] = words ? output_code[uint32_t(w[c][i])] : CodeOf(f[c][i], max_code);
      }
    }
    // The pixel put together in a register and stored whole: stored channel by channel and read back
    // as one word, it would wait for the stores to drain (a stall of every pixel).
    using Pixel = std::conditional_t<sizeof(T) == 1, uint32_t, uint64_t>;
    constexpr int kBits = 8 * sizeof(T);
    const Pixel px = Pixel(alpha[i]) | Pixel(code[0]) << kBits | Pixel(code[1]) << (2 * kBits) |
                     Pixel(code[2]) << (3 * kBits);
    std::memcpy(destination + std::size_t(i) * 4, &px, sizeof px);
  }
}

template <class T>
void LutPipeline::Run(const T* source, T* destination, uint32_t count) const noexcept {
  // Without a successful Build the destination is left untouched.
  if (!program_) return;
  if (program_->tables_only) {
    // Tables only: the kernel takes the rows from codes to codes.
    RunLutKernel(program_->input_word, program_->tables.data(), program_->tables.size(), program_->output_code.data(),
                 source, destination, count);
    return;
  }
  // The last block takes what remains: 150 pixels run as 64, 64 and 22.
  for (uint32_t start = 0; start < count; start += LutTable::kBlock) {
    const uint32_t n = std::min(LutTable::kBlock, count - start);
    program_->RunBlock(source + std::size_t(start) * 4, destination + std::size_t(start) * 4, n);
  }
}

// The template's body is in this source file, so these two channel types are the ones other files
// can link to.
template void LutPipeline::Run<uint8_t>(const uint8_t*, uint8_t*, uint32_t) const noexcept;
template void LutPipeline::Run<uint16_t>(const uint16_t*, uint16_t*, uint32_t) const noexcept;

}  // namespace corvane::kro
