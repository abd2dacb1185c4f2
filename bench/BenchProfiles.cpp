/*
 * Builds RGB display profiles in memory with lcms2, in two forms: matrix-shaper profiles from
 * primaries and one shared curve, and table-based ones that sample such a model through Lab. For
 * the tables, two double-precision transforms are made first, each grid node is run through one of
 * them, and the finished pipelines are written as tags and serialized to bytes. The bytes can then
 * go to a file or be opened again as a profile. lcms2 handles sit in owning pointers, and a failed
 * step throws through one shared check, so a half-built profile is closed on the way out.
 */
#include "bench/BenchProfiles.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace bench {
namespace {

struct CurveDeleter {
  void operator()(cmsToneCurve* curve) const noexcept { cmsFreeToneCurve(curve); }
};
struct MluDeleter {
  void operator()(cmsMLU* mlu) const noexcept { cmsMLUfree(mlu); }
};
struct PipelineDeleter {
  void operator()(cmsPipeline* pipeline) const noexcept { cmsPipelineFree(pipeline); }
};
using Pipeline = std::unique_ptr<cmsPipeline, PipelineDeleter>;

// `what` completes the sentence: "open a profile from memory" becomes "lcms2 could not open a
// profile from memory."
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("lcms2 could not ") + what + ".");
}

void SetDescription(cmsHPROFILE profile, const std::string& text) {
  std::unique_ptr<cmsMLU, MluDeleter> mlu(cmsMLUalloc(nullptr, 1));
  // The null test comes first, so a failed allocation throws before the text is set.
  Check(mlu && cmsMLUsetASCII(mlu.get(), "en", "US", text.c_str()), "make a description");
  // cmsWriteTag stores its own copy, so the text object can be freed when this function returns.
  Check(cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu.get()), "write a description");
}

// IEC 61966-2-1: linear below 0.04045, a 2.4 power above.
Profile MakeSrgbCurveProfile(const cmsCIExyYTRIPLE& primaries, const char* description) {
  // Order is g, a, b, c, d for lcms2 type 4: (a*x + b)^g from d upwards, c*x below it. The two
  // pieces meet at d: 0.04045 / 12.92 and ((0.04045 + 0.055) / 1.055)^2.4 both give about 0.00313.
  const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  std::unique_ptr<cmsToneCurve, CurveDeleter> curve(cmsBuildParametricToneCurve(nullptr, 4, params));
  Check(curve != nullptr, "make the sRGB curve");
  // One curve serves all three channels. The profile keeps its own copy, so `curve` may be freed
  // on return.
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  cmsCIExyY d65{0.3127, 0.3290, 1.0};
  Profile profile(cmsCreateRGBProfile(&d65, &primaries, curves));
  Check(profile != nullptr, "make a matrix-shaper profile");
  SetDescription(profile.get(), description);
  return profile;
}

// Samples device RGB -> Lab (A2B) or Lab -> device RGB (B2A) through a double-precision transform.
struct SamplerCargo {
  cmsHTRANSFORM transform;
};

cmsInt32Number SampleRgbToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  // Grid nodes arrive as 16-bit codes, where 65535 stands for 1.0.
  const double rgb[3] = {in[0] / 65535.0, in[1] / 65535.0, in[2] / 65535.0};
  cmsCIELab lab;
  cmsDoTransform(static_cast<SamplerCargo*>(cargo)->transform, rgb, &lab, 1);
  cmsFloat2LabEncoded(out, &lab);
  // A sampler that returns FALSE stops the sampling and makes it fail.
  return TRUE;
}

cmsInt32Number SampleLabToRgb(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  cmsCIELab lab;
  cmsLabEncoded2Float(&lab, in);
  double rgb[3];
  cmsDoTransform(static_cast<SamplerCargo*>(cargo)->transform, &lab, rgb, 1);
  for (int c = 0; c < 3; ++c) {
    // Many Lab nodes lie outside the RGB gamut and give values below 0 or above 1, which would
    // wrap in the cast without the clamp. Adding 0.5 rounds to nearest: 0.5 becomes 32768, and 1.2
    // is held to 65535.
    out[c] = static_cast<cmsUInt16Number>(std::clamp(rgb[c], 0.0, 1.0) * 65535.0 + 0.5);
  }
  return TRUE;
}

// Identity curves, a sampled table, identity curves: the shape lutAtoBType / lutBtoAType store.
Pipeline MakeTablePipeline(int grid, cmsSAMPLER16 sampler, SamplerCargo& cargo) {
  Pipeline pipeline(cmsPipelineAlloc(nullptr, 3, 3));
  Check(pipeline != nullptr, "make a pipeline");
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, static_cast<cmsUInt32Number>(grid), 3, 3, nullptr);
  Check(table != nullptr, "make a table");
  Check(cmsStageSampleCLut16bit(table, sampler, &cargo, 0), "sample a table");
  // An inserted stage belongs to the pipeline and is freed with it. Null curves mean identity.
  Check(cmsPipelineInsertStage(pipeline.get(), cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr)) &&
            cmsPipelineInsertStage(pipeline.get(), cmsAT_END, table) &&
            cmsPipelineInsertStage(pipeline.get(), cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr)),
        "assemble a pipeline");
  return pipeline;
}

}  // namespace

Profile MakeSrgb() {
  const cmsCIExyYTRIPLE bt709{{0.640, 0.330, 1.0}, {0.300, 0.600, 1.0}, {0.150, 0.060, 1.0}};
  return MakeSrgbCurveProfile(bt709, kSrgbDescription);
}

Profile MakeDisplayP3() {
  const cmsCIExyYTRIPLE p3{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  return MakeSrgbCurveProfile(p3, kDisplayP3Description);
}

std::vector<uint8_t> MakeLutProfileBytes(cmsHPROFILE model, const std::string& description, int grid) {
  Profile lab(cmsCreateLab4Profile(nullptr));
  Check(lab != nullptr, "make a Lab profile");
  // Without these flags lcms2 may replace the exact math with a precomputed table, and the new
  // tables would then sample an approximation.
  const cmsUInt32Number exact = cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE;
  Transform to_lab(cmsCreateTransform(model, TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL,
                                      INTENT_RELATIVE_COLORIMETRIC, exact));
  Transform from_lab(cmsCreateTransform(lab.get(), TYPE_Lab_DBL, model, TYPE_RGB_DBL,
                                        INTENT_RELATIVE_COLORIMETRIC, exact));
  Check(to_lab && from_lab, "make the sampling transforms");
  // The cargo borrows the transform, which must stay alive until the table has been sampled.
  SamplerCargo a2b_cargo{to_lab.get()};
  SamplerCargo b2a_cargo{from_lab.get()};
  Pipeline a2b = MakeTablePipeline(grid, SampleRgbToLab, a2b_cargo);
  Pipeline b2a = MakeTablePipeline(grid, SampleLabToRgb, b2a_cargo);

  Profile profile(cmsCreateProfilePlaceholder(nullptr));
  Check(profile != nullptr, "make a profile");
  cmsHPROFILE p = profile.get();
  cmsSetProfileVersion(p, 4.3);
  cmsSetDeviceClass(p, cmsSigDisplayClass);
  cmsSetColorSpace(p, cmsSigRgbData);
  cmsSetPCS(p, cmsSigLabData);
  SetDescription(p, description);
  Check(cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ()), "write the white point");
  // Tables for perceptual and relative colorimetric, so both directions support either intent.
  Check(cmsWriteTag(p, cmsSigAToB0Tag, a2b.get()) && cmsLinkTag(p, cmsSigAToB1Tag, cmsSigAToB0Tag) &&
            cmsWriteTag(p, cmsSigBToA0Tag, b2a.get()) && cmsLinkTag(p, cmsSigBToA1Tag, cmsSigBToA0Tag),
        "write the tables");

  cmsUInt32Number size = 0;
  // The first call, with no buffer, only reports the size needed; the second one fills the buffer.
  Check(cmsSaveProfileToMem(p, nullptr, &size) && size > 0, "size a profile");
  std::vector<uint8_t> bytes(size);
  Check(cmsSaveProfileToMem(p, bytes.data(), &size), "save a profile");
  bytes.resize(size);
  return bytes;
}

Profile OpenFromMemory(const std::vector<uint8_t>& bytes) {
  // lcms2 copies the block when it opens it for reading, so `bytes` need not outlive the profile.
  Profile profile(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
  Check(profile != nullptr, "open a profile from memory");
  return profile;
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered data, so the test below also catches a write that fails this
  // late.
  out.close();
  if (!out) throw std::runtime_error("Could not write " + path.string() + ".");
}

TempFolder::TempFolder()
    : path_(std::filesystem::temp_directory_path() / ("tintwell-bench-" + std::to_string(::getpid()))) {
  // A folder left by an earlier process with the same id would otherwise mix its files with the
  // new ones.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace bench
