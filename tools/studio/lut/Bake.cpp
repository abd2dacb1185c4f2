#include "tools/studio/lut/Bake.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <tuple>

#include "converter/ConverterParams.h"
#include "platform/host/AtomicFile.h"
#include "platform/host/Host.h"
#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/images/Pixels.h"
#include "tools/studio/profiles/Engine.h"
#include "tools/studio/profiles/HdrDelivery.h"
#include "tools/studio/session/Listener.h"

namespace tintwell::studio {
namespace {

constexpr double kDefaultLog2Min = 1.0 / 1024.0;   // 2^-10
constexpr double kDefaultLog2Max = 64.0;           // 2^6
constexpr int kCurveSamples = 4097;
// A curve shaper also draws the nodes closer together toward black: node i sits where the gray
// output reaches w(i / (size - 1)) with w(u) = u (u + a) / (1 + a). Where the output's curve rises
// infinitely steeply from black (pure power curves such as ROMM RGB's 1.8), the colors of the first
// cells come out cone-shaped, which no interpolation follows: at 65 points sRGB to ROMM RGB errs by
// 2.7e-3 without the toe and by 9e-5 with it.
constexpr double kToe = 0.1;
constexpr double kBendWeight = 1.0;

// Below this many points a log2 shaper leaves too few nodes a stop for a display output.
constexpr int kLog2MinSize = 65;

// What the input profile says about the values a LUT takes in.
struct InputProfileFacts {
  bool scene_referred = false;
  bool linear = false;   // a matrix-shaper profile whose three tone curves are linear
  bool hdr_signal = false;   // its cicp tag names PQ or HLG
};

InputProfileFacts ReadInputProfile(const std::vector<uint8_t>& icc) {
  InputProfileFacts facts;
  if (const std::optional<Cicp> cicp = CicpOfProfile(icc)) facts.hdr_signal = !BuiltinOfSignal(*cicp).empty();
  cmsHPROFILE profile = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  if (!profile) return facts;
  if (const auto* state = static_cast<const cmsSignature*>(cmsReadTag(profile, cmsSigColorimetricIntentImageStateTag))) {
    const cmsSignature s = *state;   // 'scoe', 'sape', 'fpce'
    facts.scene_referred = s == cmsSignature(0x73636F65) || s == cmsSignature(0x73617065) || s == cmsSignature(0x66706365);
  }
  if (cmsIsMatrixShaper(profile)) {
    facts.linear = true;
    for (cmsTagSignature tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag}) {
      const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, tag));
      facts.linear = facts.linear && curve && cmsIsToneCurveLinear(curve);
    }
  }
  cmsCloseProfile(profile);
  return facts;
}

bool IsHdr(const corvane::EffectInstance* fx) { return fx->effect().match_name == kHdrMatchName; }
bool IsConverter(const corvane::EffectInstance* fx) { return fx->effect().match_name == kConverterMatchName; }

// What the lattice's inputs are, which picks the shaper and the warnings.
struct LatticeInput {
  // Scene-linear light, which reaches far above 1: the HDR effect's input, a profile with linear
  // curves (ACEScg), or a scene-referred profile linearized.
  bool scene_linear = false;
  bool hdr_signal = false;   // a PQ or HLG signal as it is (not linearized): its own shaper over [0, 1]
};

LatticeInput ReadLatticeInput(const Pipeline& pipeline, const std::vector<uint8_t>& input_icc) {
  const corvane::EffectInstance* first = pipeline.stack.front();
  const bool linearized = IsConverter(first) && first->CheckboxValue(PARAM_LINEARIZE_INPUT);
  const InputProfileFacts facts = ReadInputProfile(input_icc);
  return {IsHdr(first) || facts.linear || (linearized && facts.scene_referred), facts.hdr_signal && !linearized};
}

// The gray output (the mean of the three channels) of each input value, rendered by the module.
std::vector<double> GrayResponse(Session& session, const Pipeline& pipeline, const std::vector<double>& inputs) {
  Image ramp;
  ramp.width = int32_t(inputs.size());
  ramp.height = 1;
  ramp.channels = 4;
  ramp.type = SampleType::kF32;
  ramp.Allocate();
  float* px = ramp.Row<float>(0);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = float(inputs[i]);
    px[4 * i + 3] = 1.0f;
  }
  const Image out = session.RenderImage(pipeline, ramp, 32, 0);
  const float* o = out.Row<float>(0);
  std::vector<double> response(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) response[i] = (double(o[4 * i]) + o[4 * i + 1] + o[4 * i + 2]) / 3.0;
  return response;
}

// Where a rising `position` (sampled with `inputs`) reaches each of kCurveSamples even steps from its
// first to its last value: the node inputs of a curve shaper. `warp` bends the steps.
template <class Warp>
std::vector<double> InvertRising(const std::vector<double>& position, const std::vector<double>& inputs, Warp warp) {
  const double first = position.front(), last = position.back();
  std::vector<double> curve(kCurveSamples);
  std::size_t k = 0;
  for (int j = 0; j < kCurveSamples; ++j) {
    const double u = first + (last - first) * warp(double(j) / (kCurveSamples - 1));
    while (k + 2 < position.size() && position[k + 1] < u) ++k;
    const double t = std::clamp((u - position[k]) / (position[k + 1] - position[k]), 0.0, 1.0);
    curve[std::size_t(j)] = inputs[k] + t * (inputs[k + 1] - inputs[k]);
  }
  curve.front() = inputs.front();
  curve.back() = inputs.back();
  return curve;
}

bool Rising(const std::vector<double>& values) {
  for (std::size_t i = 1; i < values.size(); ++i)
    if (!(values[i] > values[i - 1])) return false;
  return true;
}

// The conversion's tone curve along the neutral axis over 0..1, with the toe: for each axis position
// u, the input whose gray output reaches w(u) of the way from black to white. Empty when the gray
// output does not rise strictly; `identity` when it is the input itself, which then needs no shaper.
std::vector<double> NeutralCurve(Session& session, const Pipeline& pipeline, bool& identity) {
  std::vector<double> inputs(kCurveSamples);
  for (int i = 0; i < kCurveSamples; ++i) inputs[std::size_t(i)] = double(i) / (kCurveSamples - 1);
  const std::vector<double> response = GrayResponse(session, pipeline, inputs);
  identity = false;
  if (!Rising(response)) return {};
  double off = 0.0;
  for (int i = 0; i < kCurveSamples; ++i) {
    const double v = (response[std::size_t(i)] - response.front()) / (response.back() - response.front());
    off = std::max(off, std::fabs(v - inputs[std::size_t(i)]));
  }
  identity = off < 1e-5;
  return InvertRising(response, inputs, [](double u) { return u * (u + kToe) / (1.0 + kToe); });
}

// A log2 shaper over [min, max] whose nodes are also drawn closer together where the conversion's gray
// output bends: along the log2 axis v the node density is 1 + k sqrt(|f''(v)| / max(|f(v)|, 1)) (its
// largest value within a cell either way), f the gray output, k = kBendWeight. Linear interpolation
// errs by about h^2 |f''| / 8 over a cell of width h, so the density evens that out where the log2
// spacing alone leaves a bend in few cells: the knee of the HDR effect's highlight compression.
// Empty when the density cannot be measured (a gray output that is not finite).
std::vector<double> BentLog2Curve(Session& session, const Pipeline& pipeline, double min, double max, int size) {
  std::vector<double> inputs(kCurveSamples);
  const double span = std::log2(1.0 + max / min);
  for (int i = 0; i < kCurveSamples; ++i)
    inputs[std::size_t(i)] = min * (std::exp2(span * double(i) / (kCurveSamples - 1)) - 1.0);
  inputs.back() = max;
  const std::vector<double> f = GrayResponse(session, pipeline, inputs);
  const double dv = 1.0 / (kCurveSamples - 1);
  std::vector<double> bend(kCurveSamples, 0.0);
  for (std::size_t i = 1; i + 1 < f.size(); ++i)
    bend[i] = std::sqrt(std::fabs(f[i + 1] - 2.0 * f[i] + f[i - 1]) / (dv * dv) / std::max(std::fabs(f[i]), 1.0));
  const int cell = (kCurveSamples - 1) / (size - 1);
  std::vector<double> position(kCurveSamples, 0.0);
  double previous = 0.0;
  for (int i = 0; i < kCurveSamples; ++i) {
    double most = 0.0;
    for (int j = std::max(0, i - cell); j <= std::min(kCurveSamples - 1, i + cell); ++j)
      most = std::max(most, bend[std::size_t(j)]);
    const double density = 1.0 + kBendWeight * most;
    if (!std::isfinite(density)) return {};
    if (i > 0) position[std::size_t(i)] = position[std::size_t(i - 1)] + 0.5 * (density + previous);
    previous = density;
  }
  return InvertRising(position, inputs, [](double u) { return u; });
}

// The shaper: for linear and HDR inputs a log2 curve over the range, drawn closer where the conversion
// bends; none for PQ and HLG signals; for other display-referred inputs (in their own curve or
// linearized) the conversion's own tone curve along the neutral axis, which is no shaper at all where
// output and input share their curve.
ShaperRequest ChooseShaper(Session& session, const Pipeline& pipeline, const LatticeInput& input,
                           const std::string& shaper, const std::optional<std::pair<double, double>>& range, int size) {
  std::string kind = shaper;
  if (kind == "auto") {
    if (input.scene_linear) kind = "log2";
    // A PQ or HLG signal spaces light as the eye does over its whole range: its own shaper.
    else kind = range || input.hdr_signal ? "none" : "curve";
  }
  ShaperRequest request;
  if (kind == "curve") {
    bool identity = false;
    std::vector<double> curve = NeutralCurve(session, pipeline, identity);
    if (curve.empty() && shaper == "curve")
      throw UsageError("the conversion's gray ramp does not rise from black to white, so it cannot shape the lattice; "
                       "use --shaper none or log2");
    if (curve.empty() || identity) return request;   // no shaper
    request.kind = ShaperRequest::Kind::kCurve;
    request.curve = {curve, curve, curve};
  } else if (kind == "log2") {
    request.kind = ShaperRequest::Kind::kLog2;
    request.min = range ? range->first : kDefaultLog2Min;
    request.max = range ? range->second : kDefaultLog2Max;
    if (!(request.min > 0.0)) {
      char text[96];
      std::snprintf(text, sizeof text, "a log2 shaper needs a range above 0, not %g to %g", request.min, request.max);
      throw UsageError(text);
    }
    std::vector<double> curve = BentLog2Curve(session, pipeline, request.min, request.max, size);
    if (!curve.empty()) {
      request.kind = ShaperRequest::Kind::kCurve;
      request.curve = {curve, curve, curve};
      request.log2 = true;
    }
  } else if (range) {
    std::tie(request.min, request.max) = *range;
  }
  return request;
}

bool IsLog2(const ShaperRequest& request) {
  return request.kind == ShaperRequest::Kind::kLog2 || (request.kind == ShaperRequest::Kind::kCurve && request.log2);
}

// What the user should know of the lattice as a whole: inputs that clip, nodes too sparse.
void LatticeWarnings(const ShaperRequest& request, bool scene_linear, int size, std::vector<std::string>& warnings) {
  char text[320];
  if (scene_linear && !IsLog2(request)) {
    const double top = request.kind == ShaperRequest::Kind::kNone ? request.max : 1.0;
    std::snprintf(text, sizeof text,
                  "the input is scene-linear, but the LUT spaces its nodes evenly up to %g and clips every value above "
                  "it; --shaper log2 covers 2^-10 to 2^6 (or --range)",
                  top);
    warnings.push_back(text);
  }
  if (IsLog2(request) && size < kLog2MinSize) {
    std::snprintf(text, sizeof text,
                  "a log2 shaper spreads %d points over %.3g stops, too few for a display output between the nodes "
                  "(ACEScg to sRGB IEC61966-2.1 errs by up to 35 codes of 255 at 17 points, 3 at 33); use --size %d "
                  "or more",
                  size, std::log2(request.max / request.min), kLog2MinSize);
    warnings.push_back(text);
  }
}

// What the user should know of one written .cube: readers that refuse or misread it. Notes (the
// combined file, written as asked) go to `notes`.
void CubeWarnings(const std::filesystem::path& path, const Shaper& shaper, CubeStyle style,
                  std::vector<std::string>& warnings, std::vector<std::string>& notes) {
  char text[400];
  const std::string file = Quoted(path);
  if (style == CubeStyle::kCombined) {
    if (shaper.kind == Shaper::Kind::kTable)
      notes.push_back(file + " holds the 1D shaper and the 3D table in one file, as grading applications read it; "
                             "ffmpeg, G'MIC and mpv misread it (they take the shaper's lines for the table): without "
                             "--cube-style combined the shaper goes into a file of its own");
    if (shaper.kind == Shaper::Kind::kLinear)
      warnings.push_back(file + " holds LUT_3D_INPUT_RANGE, which ffmpeg refuses (\"Invalid data found\"); without "
                                "--cube-style combined the range is written as DOMAIN_MIN and DOMAIN_MAX");
    return;
  }
  // The domain is the 3D table's for a float range, the shaper file's for a table shaper.
  if (shaper.kind != Shaper::Kind::kLinear && shaper.kind != Shaper::Kind::kTable) return;
  const std::array<double, 2> ffmpeg = FfmpegCubeDomain(shaper.lo, shaper.hi);
  if (ffmpeg[0] == shaper.lo && ffmpeg[1] == shaper.hi) return;
  const std::string holder = shaper.kind == Shaper::Kind::kTable ? Quoted(ShaperCubePathFor(path)) : file;
  std::snprintf(text, sizeof text,
                "ffmpeg reads the domain of %s (%g to %g) as %g to %g: it ignores DOMAIN_MIN and a DOMAIN_MAX below 1, "
                "so its colors come out wrong there (OpenColorIO reads it right)",
                holder.c_str(), shaper.lo, shaper.hi, ffmpeg[0], ffmpeg[1]);
  warnings.push_back(text);
}

LutTitle MakeTitle(const Pipeline& pipeline, const std::vector<uint8_t>& input_icc) {
  LutTitle title;
  const corvane::EffectInstance* first = pipeline.stack.front();
  const EngineProfile input = ProfileFromBytes(input_icc, "the input profile");
  const bool linearized = IsConverter(first) && first->CheckboxValue(PARAM_LINEARIZE_INPUT);
  title.input = linearized ? ProfileDescription(LinearProfile(input)) : ProfileDescription(input);
  title.output = ProfileDescription(ProfileFromBytes(pipeline.output_icc, "the output profile"));
  if (title.input.empty()) title.input = "input";
  if (title.output.empty()) title.output = "output";
  std::string steps;
  for (const corvane::EffectInstance* fx : pipeline.stack) {
    if (!steps.empty()) steps += ", then ";
    char text[160];
    if (IsHdr(fx))
      std::snprintf(text, sizeof text, "%s at %g%%", fx->effect().display_name.c_str(), fx->FloatValue(kHdrAmountParam));
    else if (IsConverter(fx))
      std::snprintf(text, sizeof text, "%s, %s", fx->effect().display_name.c_str(), IntentName(fx->PopupValue(PARAM_INTENT)).c_str());
    else
      std::snprintf(text, sizeof text, "%s", fx->effect().display_name.c_str());
    steps += text;
  }
  title.conversion = title.input + " to " + title.output + " (" + steps + ")";
  return title;
}

// One LUT to write: where, in which format, and the files it takes.
struct LutOutput {
  std::filesystem::path path;
  LutFormat format;
  Shaper shaper;
  std::vector<std::filesystem::path> files;   // in the order they are applied
};

const char* FormatKey(LutFormat format) {
  switch (format) {
    case LutFormat::kCube: return "cube";
    case LutFormat::kSpi3d: return "spi3d";
    case LutFormat::kClf: return "clf";
  }
  return "";
}

void CheckFolder(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
    throw Error("cannot write " + Quoted(path) + ": the folder " + Quoted(folder) + " does not exist");
}

// Every file lands, or none changes.
void WriteAll(const std::vector<std::pair<std::filesystem::path, std::string>>& files,
              const std::optional<std::filesystem::path>& folder) {
  try {
    if (folder) {
      std::error_code ec;
      std::filesystem::create_directories(*folder, ec);
      if (ec) throw Error("cannot make the folder " + Quoted(*folder) + ": " + ec.message());
    }
    std::vector<std::unique_ptr<corvane::AtomicOutput>> pending;
    for (const auto& [path, text] : files) {
      pending.push_back(std::make_unique<corvane::AtomicOutput>(path));
      pending.back()->Write(text);
    }
    for (auto& output : pending) output->Commit();
  } catch (const corvane::FileWriteError& error) {
    throw Error(error.what());
  }
}

void Verify(Session& session, const Pipeline& pipeline, const std::vector<LutOutput>& outputs,
                        LutReport& report) {
  const Image image = ReadImage(*report.image);
  // The pixels as the module's float world holds them.
  std::vector<float> world(std::size_t(image.width) * std::size_t(image.height) * 4);
  ImageToWorld(image, {world.data(), std::ptrdiff_t(image.width) * 16, image.width, image.height, 32});
  const std::size_t pixels = world.size() / 4;
  std::vector<float> input(pixels * 3);
  for (std::size_t p = 0; p < pixels; ++p)
    for (std::size_t c = 0; c < 3; ++c) input[3 * p + c] = world[4 * p + 1 + c];
  const Image direct = session.RenderImage(pipeline, image, 32, 0);
  const auto* samples = reinterpret_cast<const float*>(direct.data.data());
  std::vector<float> reference(pixels * 3);
  for (std::size_t p = 0; p < pixels; ++p)
    for (std::size_t c = 0; c < 3; ++c) reference[3 * p + c] = samples[p * std::size_t(direct.channels) + c];
  const auto check = [&](const std::filesystem::path& file, const std::vector<float>& lut, const Shaper& shaper) {
    const LutError e = CompareRgb(input.data(), lut.data(), reference.data(), pixels, shaper.range_lo, shaper.range_hi);
    report.checks.push_back({file, e.pixels, e.inside, shaper.range_lo, shaper.range_hi, e.max_abs, e.mean_abs,
                             e.max_rel, e.mean_rel});
  };
  for (const LutOutput& out : outputs) {
    std::vector<float> lut = input;
    ApplyLutFiles(out.files, lut.data(), pixels);
    check(out.path, lut, out.shaper);
  }
  if (report.config) {
    std::vector<float> lut = input;
    ApplyOcioConfig(*report.config, report.config_input, report.config_output, lut.data(), pixels);
    check(*report.config, lut, outputs.back().shaper);
  }
}

}  // namespace

void CheckBakeSettings(const BakeSettings& settings) {
  if (settings.size < kLutMinSize || settings.size > kLutMaxSize)
    throw UsageError("--size must be a whole number from " + std::to_string(kLutMinSize) + " to " +
                     std::to_string(kLutMaxSize) + ", not " + std::to_string(settings.size));
  if (std::ranges::find(kShaperWords, settings.shaper) == kShaperWords.end())
    throw UsageError("--shaper must be auto, none, curve or log2, not '" + settings.shaper + "'");
  if (settings.shaper == "curve" && settings.range)
    throw UsageError("--range goes with --shaper none or log2: a curve shaper spans 0 to 1");
  if (settings.range && !(settings.range->first < settings.range->second))
    throw UsageError("--range must be MIN,MAX with MIN below MAX");
  if (!settings.output && !settings.ocio) throw UsageError("lut needs OUT (.cube, .spi3d or .clf) or --ocio DIR");
  if (settings.output) LutFormatFromPath(*settings.output);
  if (settings.cube_style == CubeStyle::kCombined && (!settings.output || LutFormatFromPath(*settings.output) != LutFormat::kCube))
    throw UsageError("--cube-style goes with a .cube OUT");
  if (settings.ocio && settings.ocio->empty()) throw UsageError("--ocio needs a folder");
}

void CheckBakeDestinations(const BakeSettings& settings) {
  CheckBakeSettings(settings);
  if (settings.output) CheckFolder(*settings.output);
  if (settings.ocio) {
    const std::filesystem::path folder = *settings.ocio;
    std::error_code ec;
    if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec))
      throw Error("cannot write the config into " + Quoted(folder) + ": it is not a folder");
  }
  if (settings.verify) {
    std::error_code ec;
    if (!std::filesystem::exists(*settings.verify, ec)) throw Error("cannot read " + Quoted(*settings.verify) + ": no such file");
    FormatFromPath(*settings.verify);
  }
}

LutReport BakeLut(Session& session, const PreparedWork& work, const BakeSettings& settings,
                  const std::function<void(const LutReport&)>& written) {
  CheckBakeDestinations(settings);
  Listener& listener = session.listener();
  std::vector<LutOutput> outputs;
  if (settings.output) outputs.push_back({*settings.output, LutFormatFromPath(*settings.output), {}, {}});
  std::optional<std::filesystem::path> config_path;
  if (settings.ocio) {
    const std::filesystem::path name = settings.output ? settings.output->filename() : "tintwell.clf";
    outputs.push_back({*settings.ocio / name, LutFormatFromPath(name), {}, {}});
    config_path = *settings.ocio / "config.ocio";
  }
  const Pipeline& pipeline = work.pipeline;
  // The profile the lattice's values are in: the first effect's input, before any linearization.
  corvane::EffectInstance& first = *pipeline.stack.front();
  const std::vector<uint8_t> input_icc = IsConverter(&first) ? session.ConverterProfile(first, *work.comp, true, false)
                                                             : session.WorkingSpaceProfile(*work.comp);
  const LatticeInput input = ReadLatticeInput(pipeline, input_icc);
  const ShaperRequest request = ChooseShaper(session, pipeline, input, settings.shaper, settings.range, settings.size);
  const LutTitle title = MakeTitle(pipeline, input_icc);
  const CubeStyle style = settings.cube_style;
  std::vector<std::string> warnings, notes;
  LatticeWarnings(request, input.scene_linear, settings.size, warnings);

  // Each distinct lattice is rendered once, at float depth, as a frame is.
  std::vector<std::pair<Shaper, std::vector<float>>> rendered;
  const auto table_for = [&](const Shaper& shaper) -> const std::vector<float>& {
    for (const auto& [known, table] : rendered)
      if (known.SameLattice(shaper)) return table;
    const Image result = session.RenderImage(pipeline, LatticeImage(shaper), 32, 0);
    rendered.emplace_back(shaper, LatticeTable(result, shaper));
    return rendered.back().second;
  };

  const bool half = settings.clf_half;
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  for (LutOutput& out : outputs) {
    out.shaper = MakeShaper(request, out.format, settings.size);
    out.files = LutFiles(out.path, out.format, out.shaper, style);
    const std::vector<float>& table = table_for(out.shaper);
    switch (out.format) {
      case LutFormat::kCube:
        if (out.files.size() > 1) files.emplace_back(out.files.front(), CubeShaperText(title, out.shaper));
        files.emplace_back(out.path, CubeText(title, out.shaper, table, style, out.files.front().filename().string()));
        // The copy beside an OpenColorIO config is read by OpenColorIO, which reads either style right.
        if (settings.output && &out == &outputs.front()) CubeWarnings(out.path, out.shaper, style, warnings, notes);
        break;
      case LutFormat::kSpi3d:
        if (out.files.size() > 1) files.emplace_back(out.files.front(), Spi1dText(out.shaper));
        files.emplace_back(out.path, Spi3dText(out.shaper, table));
        break;
      case LutFormat::kClf: files.emplace_back(out.path, ClfText(title, out.shaper, table, half)); break;
    }
  }
  const std::array<std::string, 2> spaces = OcioColorSpaceNames(title);
  if (config_path) {
    std::vector<std::string> names;
    for (const auto& file : outputs.back().files) names.push_back(file.filename().string());
    files.emplace_back(*config_path, OcioConfigText(title, names));
  }
  WriteAll(files, settings.ocio);

  LutReport report;
  report.conversion = title.conversion;
  report.size = settings.size;
  for (const LutOutput& out : outputs)
    report.luts.push_back(
        {out.files, FormatKey(out.format), out.shaper.Describe(), FfmpegFilterChain(out.files, out.format, style)});
  report.config = config_path;
  report.config_input = spaces[0];
  report.config_output = spaces[1];
  report.profiles = work.profiles;
  report.warnings = warnings;
  for (const std::string& warning : warnings) listener.Warning(warning);
  for (const std::string& note : notes) listener.Notice(note);
  if (written) written(report);
  if (settings.verify) {
    report.image = *settings.verify;
    try {
      Verify(session, pipeline, outputs, report);
    } catch (const Error& error) {
      // The files are written: the report says which, and that the check failed.
      report.status = "error";
      report.error = error.what();
      report.exit_status = error.exit_code();
    }
  }
  return report;
}

}  // namespace tintwell::studio
