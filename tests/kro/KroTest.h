// Shared pieces of the engine tests: an engine per test over a temporary profile directory, handle
// scopes, independent color math (matrices from primaries, published curves) and ICC writers on lcms2.
#pragma once

#include <gtest/gtest.h>
#include <lcms2.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/KROInterface.h"
#include "platform/kro/Engine.h"
#include "platform/kro/KROProcs.h"
#include "platform/och/ColorLibrary.h"

namespace kro_test {

template <class Handle, KRO_Error (*Drop)(Handle)>
class Scope {
 public:
  Scope() = default;
  explicit Scope(Handle h) : h_(h) {}
  ~Scope() { reset(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  Scope(Scope&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle* put() {
    reset();
    return &h_;
  }
  Handle get() const { return h_; }
  void reset() {
    if (h_) Drop(std::exchange(h_, nullptr));
  }

 private:
  Handle h_ = nullptr;
};
using Profile = Scope<KROProfile, &KRO_UnReferenceProfileProc2>;
using String = Scope<KROString, &KRO_UnReferenceStringProc2>;
using Transform = Scope<KROTransform, &KRO_UnReferenceTransformProc2>;
using List = Scope<KROProfileList, &KRO_UnReferenceProfileListProc2>;

struct RGB {
  double r, g, b;
};

#define EXPECT_RGB_NEAR(actual, expected, tol)  \
  do {                                          \
    const RGB a_ = (actual), e_ = (expected);   \
    EXPECT_NEAR(a_.r, e_.r, tol);               \
    EXPECT_NEAR(a_.g, e_.g, tol);               \
    EXPECT_NEAR(a_.b, e_.b, tol);               \
  } while (0)

// A fresh engine over its own profile directories; at the end no engine object may be left alive.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the engine (tests that fill the profile directory first call this after writing files).
  void StartEngine(std::vector<std::filesystem::path> extra_directories = {});
  void StartEngineWith(std::vector<std::filesystem::path> directories);

  std::filesystem::path dir_;
  std::unique_ptr<corvane::kro::Engine> engine_;
};

std::u16string U16(const std::string& ascii);
std::string Narrow(const std::u16string& text);

// Engine calls that must succeed.
Profile ByDescription(const std::string& description);
Profile FromBytes(const std::vector<uint8_t>& bytes);
Profile Linear(const Profile& source);
std::vector<uint8_t> Bytes(const Profile& profile);
std::string Description(const Profile& profile);
std::vector<std::string> ListDescriptions(uint32_t selector);

_t_KRO_Options Options(std::vector<std::pair<uint32_t, uint32_t>> pairs);
Transform MakeTransform(const Profile& src, const Profile& dst, uint32_t intent = kKRO_Intent_RelativeColorimetric,
                        const _t_KRO_Options* options = nullptr);

// Applies a transform to float pixels (alpha 1) and returns the colors.
std::vector<RGB> ApplyFloat(const Transform& t, const std::vector<RGB>& in);
RGB ApplyFloat(const Transform& t, RGB in);

// Independent color math.
std::array<double, 9> RGBToXYZ(double rx, double ry, double gx, double gy, double bx, double by, double wx, double wy);
std::array<double, 9> Invert(const std::array<double, 9>& m);
std::array<double, 9> Multiply(const std::array<double, 9>& a, const std::array<double, 9>& b);
RGB Apply(const std::array<double, 9>& m, RGB v);
// Bradford adaptation between two white points given as XYZ.
std::array<double, 9> Bradford(const std::array<double, 3>& from, const std::array<double, 3>& to);
// Curves with a linear toe continue on it below 0, as their formula does.
double SrgbDecode(double v);   // IEC 61966-2-1
double SrgbEncode(double l);
double Bt709Decode(double v);  // inverse of the BT.709 camera curve
// The Rec. 2100 signals over [0, 1], in cd/m2 (PQ: SMPTE ST 2084) and in scene light (HLG: BT.2100's
// OETF and its inverse, 0..1).
double PqToNits(double signal);
double NitsToPq(double nits);
double HlgToScene(double signal);
double SceneToHlg(double scene);

// ICC writers (lcms2).
std::vector<uint8_t> Save(cmsHPROFILE h);
// A v4 RGB matrix-shaper profile with BT.709 primaries, D65, and the given curve for all channels.
std::vector<uint8_t> MatrixShaperBytes(const std::string& description, cmsToneCurve* curve,
                                       uint32_t technology = 0, bool drop_description = false);
std::vector<uint8_t> GammaProfileBytes(const std::string& description, double gamma, uint32_t technology = 0);
// A curve sampled from gamma 2.2 at 1024 points.
std::vector<uint8_t> SampledGammaProfileBytes(const std::string& description);
// An RGB profile made only of LUTs (sRGB sampled on a grid), optionally without the output direction;
// its tables are the perceptual ones (A2B0, B2A0), or with relative_tables the relative colorimetric ones.
std::vector<uint8_t> LutProfileBytes(const std::string& description, bool with_output = true,
                                     bool relative_tables = false);
// The same made of relative colorimetric LUTs in both directions from linear-light sRGB (its curves
// gamma 1): the tables of an affine map, which interpolation follows exactly within the gamut.
std::vector<uint8_t> LinearLutProfileBytes(const std::string& description);
// An RGB display profile made only of LUTs (A2B and B2A for the perceptual, relative and saturation
// intents), each sampled from its own model with a raised black: BT.709 primaries and a lifted power
// curve, black at 5%, 3% and 8% of white. Version 2 with the XYZ PCS, or version 4 with the Lab PCS.
std::vector<uint8_t> RaisedBlackLutBytes(const std::string& description, bool version4);
// A version 2 RGB display profile of 16-bit tables (lut16Type) with the Lab PCS in its version 2
// encoding, both directions sampled from sRGB: lcms2 links its tables with conversions between the
// Lab encodings of version 2 and 4.
std::vector<uint8_t> V2LabLutBytes(const std::string& description);
// A version 4 RGB display profile whose device-to-PCS direction is also a table of floats (DToB0, Lab
// PCS), sampled from sRGB with a raised black beside 16-bit A2B0 and B2A0 tables of plain sRGB: lcms2
// takes the float tag, and normalizes its Lab with a stage of its own.
std::vector<uint8_t> FloatTableLutBytes(const std::string& description);
std::vector<uint8_t> GrayProfileBytes(const std::string& description);
std::vector<uint8_t> LabProfileBytes();
void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// The profile opened by lcms2 as the engine takes it for the relative, perceptual and saturation
// intents: a matrix-shaper whose colorants sum to D50 (at their own luminance) but for their 15.16
// rounding gets colorants adapted by lcms2's Bradford onto exactly that white, kept in double in memory.
// Other profiles open as they are. The caller closes the handle.
cmsHPROFILE OpenWhiteExact(const std::vector<uint8_t>& bytes);

// The profile a test case names: a description, "sampled" (gamma 2.2 sampled at 1024 points), "sampled
// srgb" (sRGB's curve as a table of 4096 entries) or "linear <description>" (the engine's linear variant).
Profile CaseProfile(const std::string& what);

// Matrix-shaper pairs the fast-path tests convert with: built-ins, sampled curves, linear variants,
// scene-referred compensation, black point compensation, absolute intent, cancelling matrices and the
// highlight compression (hdr: the engine's HDR transform).
struct TransformCase {
  const char* name;
  std::string source, destination;   // as CaseProfile takes them
  uint32_t intent;
  std::vector<std::pair<uint32_t, uint32_t>> options;
  bool hdr;
};
const std::vector<TransformCase>& TransformCases();
Transform MakeCaseTransform(const TransformCase& c, const Profile& source, const Profile& destination);

}  // namespace kro_test
