/*
 * Backs the engine tests with a per-test engine over a temporary directory, checked wrappers
 * around the engine's calls, reference color math and ICC writers built on lcms2. Bytes from the
 * writers can go through WriteFile into the fixture's directory or through FromBytes straight to
 * the engine, and the resulting handles feed the transform helpers. The color math calls neither
 * the engine nor lcms2, so the numbers it yields are independent of both. The wrappers use EXPECT,
 * not ASSERT, so a failed call is recorded and the helper still runs on and returns a value.
 */
#include "tests/kro/KroTest.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>

namespace kro_test {

namespace fs = std::filesystem;

void EngineTest::SetUp() {
  // Process id and counter together keep directories apart between tests of one process and
  // between processes running side by side: the second test of process 4242 gets kro_test_4242_1.
  static int counter = 0;
  dir_ = fs::temp_directory_path() /
         ("kro_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  // Process ids are reused, so a directory left by an earlier run could hold profiles that this
  // test would then see.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
}

void EngineTest::StartEngine(std::vector<fs::path> extra_directories) {
  // The test's own directory goes in front; extra directories follow in the order given.
  extra_directories.insert(extra_directories.begin(), dir_);
  StartEngineWith(std::move(extra_directories));
}

void EngineTest::StartEngineWith(std::vector<fs::path> directories) {
  corvane::kro::EngineSettings settings;
  settings.profile_directories = std::move(directories);
  // On a second call in one test, the new engine is constructed before the assignment destroys the
  // old one.
  engine_ = std::make_unique<corvane::kro::Engine>(std::move(settings));
}

void EngineTest::TearDown() {
  // A test may never start an engine, in which case only the count of profile objects below is
  // checked.
  if (engine_) {
    // Runs after the test body, so handles local to the body are already released, while handles
    // kept as fixture members still count as alive. The counts have to be read before engine_ is
    // reset.
    EXPECT_EQ(engine_->Live().total(), 0u) << engine_->DescribeLive();
  }
  // Read while the engine still exists, so an idle engine is expected to hold no such objects
  // either.
  EXPECT_EQ(corvane::och::LiveProfileObjects(), 0u);
  engine_.reset();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  fs::remove_all(dir_, ec);
}

// Widens byte by byte without decoding UTF-8, so the input must be plain ASCII.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Narrow(const std::u16string& text) {
  std::string out;
  // Gives one byte per UTF-16 unit, so a surrogate pair becomes two question marks and the length
  // stays that of the input.
  for (char16_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

Profile ByDescription(const std::string& description) {
  const std::u16string text = U16(description);
  String s;
  // The length is passed in UTF-16 units, without a terminator.
  EXPECT_EQ(KRO_MakeStringUTF16Proc(s.put(), text.data(), uint32_t(text.size())), kKRO_Err_None);
  Profile p;
  EXPECT_EQ(KRO_ProfileFromDescriptionProc2(p.put(), s.get()), kKRO_Err_None) << description;
  return p;
}

Profile FromBytes(const std::vector<uint8_t>& bytes) {
  Profile p;
  EXPECT_EQ(KRO_MakeBufferProfileProc2(p.put(), bytes.data(), uint32_t(bytes.size())), kKRO_Err_None);
  return p;
}

Profile Linear(const Profile& source) {
  Profile p;
  EXPECT_EQ(KRO_MakeLinearRGBProc2(source.get(), p.put(), 0), kKRO_Err_None);
  return p;
}

std::vector<uint8_t> Bytes(const Profile& profile) {
  // Starting at 0 makes a failed size call yield an empty vector instead of one of random length.
  uint32_t size = 0;
  EXPECT_EQ(KRO_ProfileSizeProc2(profile.get(), &size), kKRO_Err_None);
  std::vector<uint8_t> bytes(size);
  // This call takes no buffer length, so the vector must already have the size reported by the
  // call above.
  EXPECT_EQ(KRO_ProfileDataProc2(profile.get(), bytes.data()), kKRO_Err_None);
  return bytes;
}

std::string Description(const Profile& profile) {
  String s;
  EXPECT_EQ(KRO_ProfileDescriptionProc2(profile.get(), s.put()), kKRO_Err_None);
  const char16_t* units = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(KRO_StringUTF16Proc(s.get(), &units, &count), kKRO_Err_None);
  // The units are read through a pointer obtained from s, so the text is copied out before s drops
  // its reference at the end of the function.
  return Narrow(std::u16string(units, count));
}

std::vector<std::string> ListDescriptions(uint32_t selector) {
  List list;
  EXPECT_EQ(KRO_MakeProfileListProc2(list.put(), selector), kKRO_Err_None);
  uint32_t count = 0;
  EXPECT_EQ(KRO_ProfileListCountProc2(list.get(), &count), kKRO_Err_None);
  std::vector<std::string> out;
  // Keeps the list's order: entry i of the result is item i of the engine's list.
  for (uint32_t i = 0; i < count; ++i) {
    String s;
    EXPECT_EQ(KRO_ProfileListItemDescriptionProc2(list.get(), i, s.put()), kKRO_Err_None);
    const char16_t* units = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(KRO_StringUTF16Proc(s.get(), &units, &n), kKRO_Err_None);
    out.push_back(Narrow(std::u16string(units, n)));
  }
  return out;
}

_t_KRO_Options Options(std::vector<std::pair<uint32_t, uint32_t>> pairs) {
  // Value initialization zeroes the block, so pairs beyond the given ones stay 0. One given pair
  // yields count 1 and fills only pairs[0].
  _t_KRO_Options o{};
  o.count = uint32_t(pairs.size());
  for (std::size_t i = 0; i < pairs.size() && i < 10; ++i) o.pairs[i] = {pairs[i].first, pairs[i].second};
  return o;
}

Transform MakeTransform(const Profile& src, const Profile& dst, uint32_t intent, const _t_KRO_Options* options) {
  Transform t;
  EXPECT_EQ(KRO_MakeColorTransformProc2(t.put(), src.get(), dst.get(), intent, options), kKRO_Err_None);
  return t;
}

std::vector<RGB> ApplyFloat(const Transform& t, const std::vector<RGB>& in) {
  // The output starts at -7, so a pixel the transform fails to write shows up as an obviously
  // wrong color and not as a plausible black.
  std::vector<float> src, dst(in.size() * 4, -7.0f);
  for (const RGB& c : in) {
    // Alpha comes first in this layout, so a pixel takes four floats with its color at offsets 1
    // to 3.
    src.insert(src.end(), {1.0f, float(c.r), float(c.g), float(c.b)});
  }
  // The count is in pixels, not floats; source and destination share one layout.
  EXPECT_EQ(KRO_ApplyTransformProc2(t.get(), src.data(), dst.data(), uint32_t(in.size()), kKRO_Layout_ARGBFloat,
                                    kKRO_Layout_ARGBFloat, nullptr),
            kKRO_Err_None);
  std::vector<RGB> out;
  // Skips the returned alpha: for the second pixel, i = 1, the color is read from dst[5], dst[6]
  // and dst[7].
  for (std::size_t i = 0; i < in.size(); ++i) out.push_back({dst[i * 4 + 1], dst[i * 4 + 2], dst[i * 4 + 3]});
  return out;
}

RGB ApplyFloat(const Transform& t, RGB in) { return ApplyFloat(t, std::vector<RGB>{in})[0]; }

// Inverts a row-major 3x3 matrix as its adjugate divided by the determinant. The matrix must be
// invertible: a zero determinant is not caught and gives infinities or NaN.
std::array<double, 9> Invert(const std::array<double, 9>& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
          (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
          (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

// Row-major product for column vectors: applying the result equals applying b first and then a.
// The sum relies on r starting at zero.
std::array<double, 9> Multiply(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    }
  }
  return r;
}

RGB Apply(const std::array<double, 9>& m, RGB v) {
  return {m[0] * v.r + m[1] * v.g + m[2] * v.b, m[3] * v.r + m[4] * v.g + m[5] * v.b,
          m[6] * v.r + m[7] * v.g + m[8] * v.b};
}

std::array<double, 9> RGBToXYZ(double rx, double ry, double gx, double gy, double bx, double by, double wx,
                               double wy) {
  // The columns are the XYZ of the three primaries scaled to Y = 1, so the y coordinates must not
  // be 0.
  const std::array<double, 9> p = {rx / ry, gx / gy, bx / by, 1, 1, 1, (1 - rx - ry) / ry, (1 - gx - gy) / gy,
                                   (1 - bx - by) / by};
  const RGB w = {wx / wy, 1.0, (1 - wx - wy) / wy};
  // Solves for the channel weights that make RGB (1, 1, 1) land on the white point with Y = 1. For
  // BT.709 primaries and D65 they come out near 0.2126, 0.7152 and 0.0722, which then form the
  // middle row of the result because p has ones there.
  const RGB s = Apply(Invert(p), w);
  return {p[0] * s.r, p[1] * s.g, p[2] * s.b, p[3] * s.r, p[4] * s.g, p[5] * s.b, p[6] * s.r, p[7] * s.g, p[8] * s.b};
}

// Goes into the cone space of mb, scales each response by the ratio of the two whites, and returns
// to XYZ. The from white therefore lands on the to white, and equal whites give the identity up to
// rounding. No cone response of from may be 0.
std::array<double, 9> Bradford(const std::array<double, 3>& from, const std::array<double, 3>& to) {
  const std::array<double, 9> mb = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
  const RGB cf = Apply(mb, {from[0], from[1], from[2]});
  const RGB ct = Apply(mb, {to[0], to[1], to[2]});
  const std::array<double, 9> d = {ct.r / cf.r, 0, 0, 0, ct.g / cf.g, 0, 0, 0, ct.b / cf.b};
  return Multiply(Invert(mb), Multiply(d, mb));
}

// The linear branch also takes negative input, where a power of a negative base would give NaN
// below -0.055. An input of 0.5 decodes to about 0.214.
double SrgbDecode(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double SrgbEncode(double l) {
  return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

// The branches meet at 0.081, which is 4.5 times 0.018 in linear light.
double Bt709Decode(double v) {
  return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
}

double PqToNits(double signal) {
  const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const double e = std::pow(signal, 1 / m2);
  // Near signal 0 the difference e - c1 turns negative, and its fractional power would be NaN
  // without the clamp. At signal 1, e is 1 and numerator and denominator are both 0.1640625, which
  // gives exactly the 10000 nit peak.
  return 10000.0 * std::pow(std::max(e - c1, 0.0) / (c2 - c3 * e), 1 / m1);
}

double NitsToPq(double nits) {
  const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const double y = std::pow(nits / 10000.0, m1);
  // At 10000 nits y is 1 and the quotient is 19.6875 / 19.6875, so the signal is 1. At 0 nits it
  // is c1 to the power m2, a tiny positive number and not 0.
  return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

double HlgToScene(double signal) {
  // Deriving b and c from a, instead of typing rounded constants, makes the two branches meet
  // closely: signal 0.5 gives 0.25 / 3 = 1/12, and signal 1 gives scene light 1.
  const double a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * std::log(4 * a);
  return signal <= 0.5 ? signal * signal / 3 : (std::exp((signal - c) / a) + b) / 12;
}

double SceneToHlg(double scene) {
  const double a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * std::log(4 * a);
  // The switch at 1/12 mirrors HlgToScene, since sqrt(3 / 12) is 0.5. Negative scene light would
  // give NaN.
  return scene <= 1.0 / 12 ? std::sqrt(3 * scene) : a * std::log(12 * scene - b) + c;
}

// The first save, with a null buffer, only reports the size, and the second fills the buffer. The
// handle stays open and remains the caller's to close.
std::vector<uint8_t> Save(cmsHPROFILE h) {
  cmsUInt32Number size = 0;
  EXPECT_TRUE(cmsSaveProfileToMem(h, nullptr, &size));
  std::vector<uint8_t> bytes(size);
  EXPECT_TRUE(cmsSaveProfileToMem(h, bytes.data(), &size));
  return bytes;
}

namespace {
void SetDescription(cmsHPROFILE h, const std::string& description) {
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(mlu, "en", "US", description.c_str());
  // Replaces a description the profile already has, such as the one lcms2 puts into profiles it
  // creates. The tag keeps its own copy, so mlu is freed here.
  cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
}
}  // namespace

std::vector<uint8_t> MatrixShaperBytes(const std::string& description, cmsToneCurve* curve, uint32_t technology,
                                       bool drop_description) {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  // lcms2 adapts the primaries from D65 to its D50 connection space and copies the curves, so the
  // caller still owns curve and must free it.
  cmsHPROFILE h = cmsCreateRGBProfile(&d65, &primaries, curves);
  SetDescription(h, description);
  // Writing a null pointer makes lcms2 delete the tag, here the description just set.
  if (drop_description) cmsWriteTag(h, cmsSigProfileDescriptionTag, nullptr);
  // Zero means that no technology tag is written.
  if (technology) {
    cmsSignature sig = technology;
    cmsWriteTag(h, cmsSigTechnologyTag, &sig);
  }
  std::vector<uint8_t> bytes = Save(h);
  cmsCloseProfile(h);
  return bytes;
}

std::vector<uint8_t> GammaProfileBytes(const std::string& description, double gamma, uint32_t technology) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  std::vector<uint8_t> bytes = MatrixShaperBytes(description, curve, technology);
  cmsFreeToneCurve(curve);
  return bytes;
}

std::vector<uint8_t> SampledGammaProfileBytes(const std::string& description) {
  std::vector<cmsUInt16Number> table(1024);
  // Dividing by 1023 puts the ends exactly at 0 and 65535.
  for (int i = 0; i < 1024; ++i) table[i] = cmsUInt16Number(std::lround(std::pow(i / 1023.0, 2.2) * 65535.0));
  cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(nullptr, 1024, table.data());
  std::vector<uint8_t> bytes = MatrixShaperBytes(description, curve);
  cmsFreeToneCurve(curve);
  return bytes;
}

namespace {
// An lcms2 sampler callback receives a single untyped pointer, and this struct carries the
// transform through it.
struct SamplerCargo {
  cmsHTRANSFORM transform;
};
// Called once per grid node. The transform must read and write three 16-bit channels, because the
// buffers are passed on unconverted; returning zero would stop the sampling.
cmsInt32Number SampleThrough(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  cmsDoTransform(static_cast<SamplerCargo*>(cargo)->transform, in, out, 1);
  return TRUE;
}
// A-curves, CLUT, B-curves (identity curves): the shape a lutAtoB / lutBtoA tag holds.
cmsPipeline* SampledPipeline(cmsHTRANSFORM t) {
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
  // Has 17 nodes per axis, 4913 in total, with three outputs each. The null table leaves them zero
  // until they are sampled below.
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 17, 3, 3, nullptr);
  SamplerCargo cargo{t};
  cmsStageSampleCLut16bit(clut, SampleThrough, &cargo, 0);
  // A null curve array means identity curves. Inserted stages belong to the pipeline and are freed
  // with it.
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  return lut;
}

// The tables of a LUT profile sampled from the model, which this closes.
std::vector<uint8_t> LutProfileOf(cmsHPROFILE srgb, const std::string& description, bool with_output,
                                  bool relative_tables) {
  cmsHPROFILE xyz = cmsCreateXYZProfile();
  cmsHTRANSFORM to_xyz = cmsCreateTransform(srgb, TYPE_RGB_16, xyz, TYPE_XYZ_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHTRANSFORM from_xyz = cmsCreateTransform(xyz, TYPE_XYZ_16, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  // The version has to be set before the table tags are written, because lcms2 picks their storage
  // type from it.
  cmsSetProfileVersion(h, 4.3);
  cmsSetDeviceClass(h, cmsSigDisplayClass);
  cmsSetColorSpace(h, cmsSigRgbData);
  cmsSetPCS(h, cmsSigXYZData);
  cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipeline* a2b = SampledPipeline(to_xyz);
  // Only one rendering intent gets a table, perceptual or relative colorimetric.
  cmsWriteTag(h, relative_tables ? cmsSigAToB1Tag : cmsSigAToB0Tag, a2b);
  cmsPipelineFree(a2b);
  if (with_output) {
    cmsPipeline* b2a = SampledPipeline(from_xyz);
    cmsWriteTag(h, relative_tables ? cmsSigBToA1Tag : cmsSigBToA0Tag, b2a);
    cmsPipelineFree(b2a);
  }
  SetDescription(h, description);
  std::vector<uint8_t> bytes = Save(h);
  cmsCloseProfile(h);
  cmsDeleteTransform(to_xyz);
  cmsDeleteTransform(from_xyz);
  cmsCloseProfile(xyz);
  cmsCloseProfile(srgb);
  return bytes;
}
}  // namespace

std::vector<uint8_t> LutProfileBytes(const std::string& description, bool with_output, bool relative_tables) {
  return LutProfileOf(cmsCreate_sRGBProfile(), description, with_output, relative_tables);
}

std::vector<uint8_t> LinearLutProfileBytes(const std::string& description) {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE model = cmsCreateRGBProfile(&d65, &primaries, curves);
  // The profile holds its own copies of the curve, so it can be freed before the model is used.
  cmsFreeToneCurve(linear);
  return LutProfileOf(model, description, true, true);
}

std::vector<uint8_t> RaisedBlackLutBytes(const std::string& description, bool version4) {
  const double lifts[3] = {0.05, 0.03, 0.08}, gammas[3] = {2.2, 2.4, 2.0};
  const cmsTagSignature a2b[3] = {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag};
  const cmsTagSignature b2a[3] = {cmsSigBToA0Tag, cmsSigBToA1Tag, cmsSigBToA2Tag};
  cmsHPROFILE pcs = version4 ? cmsCreateLab4Profile(nullptr) : cmsCreateXYZProfile();
  // The pixel format has to match the PCS profile opened above, since the sampled numbers go into
  // the tables as they are.
  const cmsUInt32Number pcs_format = version4 ? TYPE_Lab_16 : TYPE_XYZ_16;
  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(h, version4 ? 4.3 : 2.1);
  cmsSetDeviceClass(h, cmsSigDisplayClass);
  cmsSetColorSpace(h, cmsSigRgbData);
  cmsSetPCS(h, version4 ? cmsSigLabData : cmsSigXYZData);
  cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  // Each pass builds one model and stores its two directions under the same intent, so the three
  // intents differ in black level and gamma.
  for (int k = 0; k < 3; ++k) {
    // Y = (a X)^g + e, with (a)^g + e = 1.
    const double e = lifts[k], g = gammas[k];
    // Parametric type 5 takes g, a, b, c, d, e, f. In the first pass a is 0.95^(1/2.2), about
    // 0.977, so input 0 gives 0.05 and input 1 gives 0.95 + 0.05 = 1.
    const double params[7] = {g, std::pow(1.0 - e, 1.0 / g), 0.0, 0.0, 0.0, e, e};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 5, params);
    const std::vector<uint8_t> model_bytes = MatrixShaperBytes("model", curve);
    cmsFreeToneCurve(curve);
    cmsHPROFILE model = cmsOpenProfileFromMem(model_bytes.data(), cmsUInt32Number(model_bytes.size()));
    // Relative colorimetric without black point compensation carries the raised black into the
    // PCS, and so into the tables.
    cmsHTRANSFORM to_pcs = cmsCreateTransform(model, TYPE_RGB_16, pcs, pcs_format, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsHTRANSFORM from_pcs = cmsCreateTransform(pcs, pcs_format, model, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0);
    cmsPipeline* forward = SampledPipeline(to_pcs);
    cmsPipeline* backward = SampledPipeline(from_pcs);
    cmsWriteTag(h, a2b[k], forward);
    cmsWriteTag(h, b2a[k], backward);
    cmsPipelineFree(forward);
    cmsPipelineFree(backward);
    cmsDeleteTransform(to_pcs);
    cmsDeleteTransform(from_pcs);
    cmsCloseProfile(model);
  }
  SetDescription(h, description);
  std::vector<uint8_t> bytes = Save(h);
  cmsCloseProfile(h);
  cmsCloseProfile(pcs);
  return bytes;
}

namespace {
// A display profile of RGB data with the given version and PCS whose A2B0 and B2A0 tables sample the
// two transforms (16-bit, to and from the PCS); the caller writes its other tags and closes it.
cmsHPROFILE SampledTablesProfile(double version, cmsColorSpaceSignature pcs, cmsHTRANSFORM to_pcs,
                                 cmsHTRANSFORM from_pcs) {
  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  // With 2.1 the tables below are stored as lut16Type, with 4.3 as lutAToBType and lutBToAType.
  // The transforms must already use the PCS encoding of that version.
  cmsSetProfileVersion(h, version);
  cmsSetDeviceClass(h, cmsSigDisplayClass);
  cmsSetColorSpace(h, cmsSigRgbData);
  cmsSetPCS(h, pcs);
  cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipeline* a2b = SampledPipeline(to_pcs);
  cmsPipeline* b2a = SampledPipeline(from_pcs);
  cmsWriteTag(h, cmsSigAToB0Tag, a2b);
  cmsWriteTag(h, cmsSigBToA0Tag, b2a);
  cmsPipelineFree(a2b);
  cmsPipelineFree(b2a);
  return h;
}
}  // namespace

std::vector<uint8_t> V2LabLutBytes(const std::string& description) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab2Profile(nullptr);
  // The version 2 encoding stores L = 100 as 0xFF00 where version 4 uses 0xFFFF, so tables sampled
  // with TYPE_Lab_16 would be read with a wrong scale.
  cmsHTRANSFORM to_lab = cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_LabV2_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHTRANSFORM from_lab = cmsCreateTransform(lab, TYPE_LabV2_16, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE h = SampledTablesProfile(2.1, cmsSigLabData, to_lab, from_lab);
  SetDescription(h, description);
  std::vector<uint8_t> bytes = Save(h);
  cmsCloseProfile(h);
  cmsDeleteTransform(to_lab);
  cmsDeleteTransform(from_lab);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return bytes;
}

std::vector<uint8_t> FloatTableLutBytes(const std::string& description) {
  // The float table: sRGB primaries, a power curve raised to 4% black, in Lab as the PCS holds it.
  const double params[7] = {2.2, std::pow(0.96, 1.0 / 2.2), 0.0, 0.0, 0.0, 0.04, 0.04};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 5, params);
  const std::vector<uint8_t> model_bytes = MatrixShaperBytes("model", curve);
  cmsFreeToneCurve(curve);
  cmsHPROFILE model = cmsOpenProfileFromMem(model_bytes.data(), cmsUInt32Number(model_bytes.size()));
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM to_lab =
      cmsCreateTransform(model, TYPE_RGB_FLT, lab, TYPE_Lab_FLT, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
  constexpr uint32_t kNodes = 17;
  std::vector<float> table(kNodes * kNodes * kNodes * 3);
  std::size_t k = 0;
  // Blue varies fastest and red slowest, the node order of an lcms2 CLUT. Node r = 0, g = 1, b = 2
  // is number 19, so its Lab starts at table[57].
  for (uint32_t r = 0; r < kNodes; ++r) {
    for (uint32_t g = 0; g < kNodes; ++g) {
      for (uint32_t b = 0; b < kNodes; ++b, k += 3) {
        const float rgb[3] = {float(r) / (kNodes - 1), float(g) / (kNodes - 1), float(b) / (kNodes - 1)};
        cmsDoTransform(to_lab, rgb, &table[k], 1);   // L, a, b as floats
      }
    }
  }
  cmsDeleteTransform(to_lab);
  // Only the model is finished here; lab is used again for the 16-bit tables.
  cmsCloseProfile(model);
  cmsPipeline* d2b = cmsPipelineAlloc(nullptr, 3, 3);
  // The stage copies the table and passes into the pipeline's ownership.
  cmsPipelineInsertStage(d2b, cmsAT_END, cmsStageAllocCLutFloat(nullptr, kNodes, 3, 3, table.data()));

  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  // These tables come from plain sRGB, so device black tells which tag a reader used: L is about
  // 23.7 from the float table and about 0 from A2B0.
  cmsHTRANSFORM to_pcs = cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHTRANSFORM from_pcs = cmsCreateTransform(lab, TYPE_Lab_16, srgb, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, 0);
  cmsHPROFILE h = SampledTablesProfile(4.3, cmsSigLabData, to_pcs, from_pcs);
  cmsWriteTag(h, cmsSigDToB0Tag, d2b);
  cmsPipelineFree(d2b);
  SetDescription(h, description);
  std::vector<uint8_t> bytes = Save(h);
  cmsCloseProfile(h);
  cmsDeleteTransform(to_pcs);
  cmsDeleteTransform(from_pcs);
  cmsCloseProfile(srgb);
  cmsCloseProfile(lab);
  return bytes;
}

std::vector<uint8_t> GrayProfileBytes(const std::string& description) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE h = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  SetDescription(h, description);
  std::vector<uint8_t> bytes = Save(h);
  cmsCloseProfile(h);
  cmsFreeToneCurve(curve);
  return bytes;
}

std::vector<uint8_t> LabProfileBytes() {
  // A null white point selects D50.
  cmsHPROFILE h = cmsCreateLab4Profile(nullptr);
  std::vector<uint8_t> bytes = Save(h);
  cmsCloseProfile(h);
  return bytes;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  // Creates missing parent folders, so a test can place profiles in subdirectories of its own
  // directory.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

cmsHPROFILE OpenWhiteExact(const std::vector<uint8_t>& bytes) {
  cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
  // A failed open returns null here, and profiles with tables are handed back untouched.
  if (!h || !cmsIsMatrixShaper(h) || cmsIsTag(h, cmsSigAToB0Tag) || cmsIsTag(h, cmsSigBToA0Tag)) return h;
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  cmsCIEXYZ colorant[3];
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, tags[c]));
    // lcms2 also counts a gray profile with a curve as a matrix-shaper; having no colorants, it
    // leaves here.
    if (!xyz) return h;
    // Copied by value because the pointer refers to memory of the profile, whose tags are
    // rewritten below.
    colorant[c] = *xyz;
  }
  // The sum of the colorants is the XYZ that full RGB maps to, the device white.
  const cmsCIEXYZ device = {colorant[0].X + colorant[1].X + colorant[2].X, colorant[0].Y + colorant[1].Y + colorant[2].Y,
                            colorant[0].Z + colorant[1].Z + colorant[2].Z};
  const cmsCIEXYZ* d50 = cmsD50_XYZ();
  double luminance = device.Y / d50->Y;
  // A luminance within 0.001 of 1 counts as rounding and snaps to 1. Another one is kept: at 0.9
  // the target white is D50 scaled by 0.9.
  if (std::fabs(luminance - 1.0) <= 1e-3) luminance = 1.0;
  const cmsCIEXYZ white = {d50->X * luminance, d50->Y * luminance, d50->Z * luminance};
  // The tolerance is relative to each component, about 0.00096 for an X of 0.9642. A white further
  // off is no rounding error, so the profile stays as it is.
  if (std::fabs(device.X - white.X) > 1e-3 * white.X || std::fabs(device.Y - white.Y) > 1e-3 * white.Y ||
      std::fabs(device.Z - white.Z) > 1e-3 * white.Z) {
    return h;
  }
  for (int c = 0; c < 3; ++c) {
    cmsCIEXYZ adapted;
    // The adaptation is linear and uses the same pair of whites for the three colorants, so their
    // adapted sum is the target white.
    cmsAdaptToIlluminant(&adapted, &device, &white, &colorant[c]);
    cmsWriteTag(h, tags[c], &adapted);
  }
  return h;
}

Profile CaseProfile(const std::string& what) {
  if (what == "sampled") return FromBytes(SampledGammaProfileBytes("Sampled gamma 2.2"));
  if (what == "sampled srgb") {
    std::vector<float> table(4096);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = float(SrgbDecode(double(i) / 4095.0));
    cmsToneCurve* curve = cmsBuildTabulatedToneCurveFloat(nullptr, uint32_t(table.size()), table.data());
    std::vector<uint8_t> bytes = MatrixShaperBytes("Sampled sRGB", curve);
    cmsFreeToneCurve(curve);
    return FromBytes(bytes);
  }
  // Matches only at the start of the name, and 7 is the length of the prefix. The rest is looked
  // up as a description, so the two sampled names cannot be combined with it.
  if (what.rfind("linear ", 0) == 0) return Linear(ByDescription(what.substr(7)));
  return ByDescription(what);
}

const std::vector<TransformCase>& TransformCases() {
  // Built on the first call and kept for the life of the process, so references to its cases stay
  // valid.
  static const std::vector<TransformCase> cases = {
      {"srgb to p3", "sRGB IEC61966-2.1", "Display P3", 1, {}, false},
      {"p3 to srgb, out of gamut, cancelling rows", "Display P3", "sRGB IEC61966-2.1", 1, {}, false},
      {"camera 2020 to srgb, cancelling rows", "Rec. ITU-R BT.2020 (camera)", "sRGB IEC61966-2.1", 1, {}, false},
      {"camera 709 to dci, scene-referred", "Rec. ITU-R BT.709 (camera)", "DCI-P3", 0, {{kKRO_Option_SceneReferred, 1}},
       false},
      {"gamma 2.4 to camera 2020, scene-referred", "Rec. ITU-R BT.709 (gamma 2.4)", "Rec. ITU-R BT.2020 (camera)", 1,
       {{kKRO_Option_SceneReferred, 1}}, false},
      {"2020 to gamma 2.4, bpc", "Rec. ITU-R BT.2020 (camera)", "Rec. ITU-R BT.709 (gamma 2.4)", 1,
       {{kKRO_Option_BlackPointCompensation, 1}}, false},
      {"romm to acescg, absolute", "ROMM RGB", "ACEScg", 3, {}, false},
      {"aces2065 to 601 625", "ACES2065-1", "Rec. ITU-R BT.601 625", 1, {}, false},
      {"sampled to 601 525", "sampled", "Rec. ITU-R BT.601 525", 1, {}, false},
      {"srgb to sampled srgb", "sRGB IEC61966-2.1", "sampled srgb", 1, {}, false},
      {"linear srgb to srgb", "linear sRGB IEC61966-2.1", "sRGB IEC61966-2.1", 1, {}, false},
      {"srgb to linear srgb", "sRGB IEC61966-2.1", "linear sRGB IEC61966-2.1", 1, {}, false},
      {"srgb to linear p3", "sRGB IEC61966-2.1", "linear Display P3", 1, {}, false},
      {"hdr: linear srgb to srgb", "linear sRGB IEC61966-2.1", "sRGB IEC61966-2.1", 1, {}, true},
      {"hdr: linear 2020 to 2020", "linear Rec. ITU-R BT.2020 (camera)", "Rec. ITU-R BT.2020 (camera)", 1, {}, true},
  };
  return cases;
}

Transform MakeCaseTransform(const TransformCase& c, const Profile& source, const Profile& destination) {
  // A case without options still passes a pointer to a block with count 0, not null.
  const _t_KRO_Options options = Options(c.options);
  Transform t;
  if (c.hdr) {
    // The HDR call takes the method by address, hence the local variable.
    const uint32_t method = kKRO_HDR_HighlightCompression;
    EXPECT_EQ(KRO_MakeHDRTransformProc2(t.put(), source.get(), destination.get(), c.intent, &method, &options),
              kKRO_Err_None);
  } else {
    EXPECT_EQ(KRO_MakeColorTransformProc2(t.put(), source.get(), destination.get(), c.intent, &options), kKRO_Err_None);
  }
  return t;
}

}  // namespace kro_test
