// tintwell demo: each panel shows what its effect does, the plots follow the effects' own output, and
// every run writes the same files.
#include <nlohmann/json.hpp>

#include <map>

#include "tests/cli/CliTestSupport.h"
#include "tools/studio/charts/Demo.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;

const std::vector<std::string> kDemoFiles = {
    "contact-sheet.png",  "demo.tintwell",      "film-scan-to-srgb.exr", "film-scan.dpx",
    "hdr-amount-100.exr", "hdr-amount-50.exr",  "hdr-curve-log.png",     "hdr-curve.csv",
    "hdr-curve.png",      "hdr-master-pq.tif",  "hdr-master-sdr.exr",    "hdr-master-sdr.tintwell", "transfer-curves.csv",
    "transfer-curves.png", "wide-gamut-p3-to-srgb.exr", "wide-gamut-p3.exr"};

class DemoTest : public CliTest {
 protected:
  // One demo run for the whole suite: it renders a dozen images.
  static void SetUpTestSuite() {
    folder_ = fs::temp_directory_path() / ("tintwell-demo-test-" + std::to_string(getpid()));
    fs::remove_all(folder_);
    const fs::path log_dir = folder_.string() + "-log";
    fs::create_directories(log_dir);
    run_ = Wait(Spawn({"demo", folder_.string(), "--check-leaks"}, log_dir), log_dir);
  }
  static void TearDownTestSuite() {
    fs::remove_all(folder_);
    fs::remove_all(folder_.string() + "-log");
  }
  static std::map<std::string, std::vector<double>> Csv(const fs::path& path) {
    std::istringstream in(ReadText(path));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names;
    std::stringstream header(line);
    for (std::string name; std::getline(header, name, ',');) names.push_back(name);
    std::map<std::string, std::vector<double>> columns;
    while (std::getline(in, line)) {
      std::stringstream cells(line);
      std::string cell;
      for (std::size_t c = 0; std::getline(cells, cell, ','); ++c) columns[names.at(c)].push_back(std::stod(cell));
    }
    return columns;
  }
  static fs::path folder_;
  static RunResult run_;
};
fs::path DemoTest::folder_;
RunResult DemoTest::run_;

TEST_F(DemoTest, WritesItsFilesAndSaysWhatEachShows) {
  ASSERT_EQ(run_.status, 0) << run_.err;
  for (const std::string& name : kDemoFiles) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  EXPECT_EQ(Listing(folder_), kDemoFiles);
  EXPECT_THAT(run_.out, HasSubstr("Wrote 16 files to " + folder_.string() + ": "));
  const RunResult help = Run({"demo", "--help"});
  ASSERT_EQ(help.status, 0);
  for (const std::string& name : kDemoFiles) EXPECT_THAT(help.out, HasSubstr(name));
  // The saved project is the wide-gamut conversion.
  const RunResult info = Run({"info", (folder_ / "demo.tintwell").string()});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_THAT(info.out, HasSubstr("Input Profile: Display P3\nOutput Profile: Project Working Space"));
}

TEST_F(DemoTest, EveryRunWritesTheSameFiles) {
  ASSERT_EQ(run_.status, 0) << run_.err;
  const fs::path again = Path("again");
  const RunResult second = Run({"demo", again.string()});
  ASSERT_EQ(second.status, 0) << second.err;
  for (const std::string& name : kDemoFiles) EXPECT_EQ(ReadBytes(folder_ / name), ReadBytes(again / name)) << name;
}

// The README shows the contact sheet the demo writes (scripts/demo puts it there): a change that moves
// a pixel of it brings the picture up to date.
TEST_F(DemoTest, TheReadmesContactSheetIsTheDemos) {
  ASSERT_EQ(run_.status, 0) << run_.err;
  EXPECT_EQ(ReadBytes(fs::path(TINTWELL_SOURCE_DIR) / "docs/contact-sheet.png"), ReadBytes(folder_ / "contact-sheet.png"))
      << "run scripts/demo to write docs/contact-sheet.png again";
}

// The wide-gamut panel differs from the chart where Display P3 reaches beyond sRGB and agrees with lcms2
// converting the same values; grays stay as they are.
TEST_F(DemoTest, WideGamutPanelIsTheConversionOfTheChartsValues) {
  ASSERT_EQ(run_.status, 0) << run_.err;
  const Image values = ReadImage(folder_ / "wide-gamut-p3.exr");
  const Image converted = ReadImage(folder_ / "wide-gamut-p3-to-srgb.exr");
  ASSERT_EQ(values.width, converted.width);
  ASSERT_EQ(values.channels, converted.channels);
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE p3 = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const double srgb_curve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb_curve);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE src = cmsCreateRGBProfile(&d65, &p3, curves);
  cmsHPROFILE dst = cmsCreate_sRGBProfile();
  cmsFreeToneCurve(curve);
  const std::vector<float> reference = Reference(values, src, dst);
  cmsCloseProfile(src);
  cmsCloseProfile(dst);
  std::size_t differing = 0, grays = 0;
  const std::size_t pixels = std::size_t(values.width) * values.height;
  for (std::size_t p = 0; p < pixels; ++p) {
    const float* v = reinterpret_cast<const float*>(values.data.data()) + p * values.channels;
    const float* c = reinterpret_cast<const float*>(converted.data.data()) + p * converted.channels;
    bool inside = true;
    for (int k = 0; k < 3; ++k) inside = inside && v[k] >= 0.0f && v[k] <= 1.0f;
    if (!inside) continue;   // the HDR ramps: lcms2 clips what the engine carries on
    float moved = 0.0f;
    for (int k = 0; k < 3; ++k) {
      ASSERT_NEAR(c[k], reference[p * 3 + k], 2e-3f) << "pixel " << p << " channel " << k;
      moved = std::max(moved, std::abs(c[k] - v[k]));
    }
    if (moved > 0.05f) ++differing;
    if (v[0] == v[1] && v[1] == v[2] && v[0] > 0.05f) {
      ++grays;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], v[k], 1e-4f) << "gray pixel " << p;
    }
  }
  EXPECT_GT(differing, pixels / 20);
  EXPECT_GT(grays, 1000u);
}

// The plotted compression curve is the HDR effect's own output on a ramp, and the plot draws it there.
TEST_F(DemoTest, HdrCurveFollowsTheEffectsOutput) {
  ASSERT_EQ(run_.status, 0) << run_.err;
  auto columns = Csv(folder_ / "hdr-curve.csv");
  const std::vector<double>& input = columns["input"];
  ASSERT_GT(input.size(), 100u);
  Image ramp;
  ramp.width = int32_t(input.size());
  ramp.height = 1;
  ramp.channels = 3;
  ramp.type = SampleType::kF32;
  ramp.Allocate();
  for (std::size_t i = 0; i < input.size(); ++i)
    for (int c = 0; c < 3; ++c) ramp.Row<float>(0)[i * 3 + c] = float(input[i]);
  WriteImageAtomic(Path("ramp.exr"), ramp);
  for (const auto& [amount, column] : {std::pair{"100", "amount_100"}, std::pair{"50", "amount_50"}}) {
    SCOPED_TRACE(amount);
    const RunResult r = Run({"hdr", Path("ramp.exr"), Path("out.exr"), "--working-space", "ACEScg", "--amount", amount});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image out = ReadImage(Path("out.exr"));
    for (std::size_t i = 0; i < input.size(); ++i)
      ASSERT_NEAR(columns[column][i], out.Row<float>(0)[i * out.channels + 1], 1e-6) << "input " << input[i];
  }
  // Below the knee the curve is the input; above it, it stays under 1 at full amount.
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] <= 0.8) {
      EXPECT_NEAR(columns["amount_100"][i], input[i], 1e-5);
    }
    EXPECT_LT(columns["amount_100"][i], 1.0);
  }
  // The plot puts the full-amount curve at its values: its color near the pixel of a few points.
  const Image plot = ReadImage(folder_ / "hdr-curve.png");
  const tintwell::studio::PlotFrame frame = tintwell::studio::FrameOf(tintwell::studio::HdrCurveAxes(false), plot.width, plot.height);
  for (std::size_t i : {input.size() / 4, input.size() / 3}) {
    const int32_t x = int32_t(std::lround(frame.X(input[i])));
    const int32_t y = int32_t(std::lround(frame.Y(columns["amount_100"][i])));
    bool found = false;
    for (int32_t dy = -3; dy <= 3 && !found; ++dy) {
      const uint8_t* p = plot.Row<uint8_t>(y + dy) + std::size_t(x) * plot.channels;
      found = p[0] == 255 && p[1] == 140 && p[2] == 60;
    }
    EXPECT_TRUE(found) << "input " << input[i] << " at column " << x << " row " << y;
  }
}

// The film-scan panel: a 10-bit log scan of the chart's light, which the film-scan profile turns back
// into the chart as a display shows a scene: scene-referred compensation (on by default) raises the
// scan's linear light to the power 1.2, reference white staying white.
TEST_F(DemoTest, FilmScanConvertsBackToTheChartWithSceneReferredCompensation) {
  ASSERT_EQ(run_.status, 0) << run_.err;
  const Image scan = ReadImage(folder_ / "film-scan.dpx");
  EXPECT_EQ(scan.type, SampleType::kU16);
  EXPECT_EQ(scan.bits, 10);
  // The header names no temporary file of the atomic write.
  EXPECT_EQ(ReadText(folder_ / "film-scan.dpx").find(".tmp-"), std::string::npos);
  const Image back = ReadImage(folder_ / "film-scan-to-srgb.exr");
  const Image values = ReadImage(folder_ / "wide-gamut-p3.exr");   // the chart's values
  const auto decode = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const auto encode = [](double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055; };
  // The patches (the top rows), within what 10-bit log codes keep.
  double worst = 0.0;
  for (int32_t y = 0; y < values.height / 3; ++y)
    for (int32_t x = 0; x < values.width * 3; ++x) {
      const double v = values.Row<float>(y)[x / 3 * values.channels + x % 3];
      const double b = back.Row<float>(y)[x / 3 * back.channels + x % 3];
      worst = std::max(worst, std::abs(encode(std::pow(decode(v), 1.2)) - b));
    }
  EXPECT_LT(worst, 0.01);
}

// The HDR delivery panels: the chart's values as linear light (1.0 at 203 cd/m2) in a 16-bit PQ master
// that carries its profile and cicp tag, and an SDR version of it below white; the transfer-curve plot's
// PQ and HLG columns are the signals' light.
TEST_F(DemoTest, HdrDeliveryIsAPqMasterAndItsSdrVersion) {
  ASSERT_EQ(run_.status, 0) << run_.err;
  const Image master = ReadImage(folder_ / "hdr-master-pq.tif");
  const Image values = ReadImage(folder_ / "wide-gamut-p3.exr");   // the chart's values
  ASSERT_EQ(master.type, SampleType::kU16);
  EXPECT_EQ(Description(master.icc), "Rec. ITU-R BT.2100 PQ");
  cmsHPROFILE h = cmsOpenProfileFromMem(master.icc.data(), cmsUInt32Number(master.icc.size()));
  ASSERT_NE(h, nullptr);
  const auto* cicp = static_cast<const cmsVideoSignalType*>(cmsReadTag(h, cmsSigcicpTag));
  ASSERT_NE(cicp, nullptr);
  EXPECT_EQ(cicp->TransferCharacteristics, 16);
  cmsCloseProfile(h);
  // Grays of the chart (ACEScg and Rec. 2100 share their white) as ST 2084 codes of 203 cd/m2 a unit.
  const auto pq = [](double nits) {
    const double y = std::pow(nits / 10000, 0.1593017578125);
    return std::pow((0.8359375 + 18.8515625 * y) / (1 + 18.6875 * y), 78.84375);
  };
  std::size_t grays = 0;
  for (int32_t y = 0; y < values.height; ++y)
    for (int32_t x = 0; x < values.width; ++x) {
      const float* v = values.Row<float>(y) + std::size_t(x) * values.channels;
      if (!(v[0] == v[1] && v[1] == v[2]) || v[0] <= 0.01f) continue;
      ++grays;
      const double code = master.Row<uint16_t>(y)[std::size_t(x) * master.channels + 1];
      ASSERT_NEAR(code, pq(203.0 * v[0]) * 65535, 1.0) << "gray " << v[0];
    }
  EXPECT_GT(grays, 1000u);
  // The SDR version's grays stay below white (colors may leave sRGB's gamut), the brightest near it.
  const Image sdr = ReadImage(folder_ / "hdr-master-sdr.exr");
  float top = 0;
  for (int32_t y = 0; y < values.height; ++y)
    for (int32_t x = 0; x < values.width; ++x) {
      const float* v = values.Row<float>(y) + std::size_t(x) * values.channels;
      if (v[0] == v[1] && v[1] == v[2]) top = std::max(top, sdr.Row<float>(y)[std::size_t(x) * sdr.channels + 1]);
    }
  EXPECT_LT(top, 1.0f);
  EXPECT_GT(top, 0.9f);

  auto columns = Csv(folder_ / "transfer-curves.csv");
  for (std::size_t i = 0; i < columns["code"].size(); i += 64) {
    const double code = columns["code"][i];
    double nits = 0;
    for (double lo = 0, hi = 10000, k = 0; k < 200; ++k) (pq((lo + hi) / 2) < code ? lo : hi) = (lo + hi) / 2, nits = lo;
    EXPECT_NEAR(columns["pq"][i], nits / 203, 1e-4 * std::max(1.0, nits / 203)) << "code " << code;
  }
  // HLG's 75% is reference white; its top is the display's 1000 cd/m2.
  const std::size_t at75 = std::size_t(0.75 * (columns["code"].size() - 1));
  EXPECT_NEAR(columns["hlg"][at75], 1.0, 2e-3);
  EXPECT_NEAR(columns["hlg"].back(), 1000 / 203.0, 1e-4);
}

// The SDR version's project bakes into PQ's SDR display LUT: the PQ signal is its own shaper (a tone
// curve cannot be had: the compressed gray never reaches white), and the LUT renders the master as the
// project does, within the lattice's interpolation.
TEST_F(DemoTest, TheSdrProjectBakesIntoAPqDisplayLut) {
  ASSERT_EQ(run_.status, 0) << run_.err;
  const RunResult again = Run({"render", (folder_ / "hdr-master-sdr.tintwell").string(), (folder_ / "hdr-master-pq.tif").string(),
                               Path("sdr.exr"), "--depth", "32", "--bits", "float"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadImage(Path("sdr.exr")).data, ReadImage(folder_ / "hdr-master-sdr.exr").data);
  const RunResult lut = Run({"lut", Path("sdr.cube"), "--project", (folder_ / "hdr-master-sdr.tintwell").string(), "--verify",
                             (folder_ / "hdr-master-pq.tif").string(), "--json"});
  ASSERT_EQ(lut.status, 0) << lut.err;
  const nlohmann::json summary = nlohmann::json::parse(lut.out);
  EXPECT_EQ(summary["luts"][0]["shaper"], "no shaper");
  const nlohmann::json& result = summary["verify"]["results"][0];
  EXPECT_EQ(result["inside"], result["pixels"]);
  EXPECT_LT(result["mean_relative"].get<double>(), 1e-3);
  EXPECT_LT(result["max_relative"].get<double>(), 2e-2);
}

}  // namespace
}  // namespace clitest
