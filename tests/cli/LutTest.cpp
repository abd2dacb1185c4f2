// tintwell lut: every written LUT applied by two independent readers, OpenColorIO (the tests' own use of
// the library, not the tool's) and Debian's ffmpeg, and compared with the module's float conversion of
// the same pixels through tintwell convert and render; every value of every written file parsed back
// and compared with the module's conversion of its lattice node; the OpenColorIO config checked by
// ociocheck and used by oiiotool; the warnings where a LUT will disappoint; the command's errors.
#include <OpenColorIO/OpenColorIO.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <tuple>
#include <random>
#include <regex>

#include "tests/cli/CliTestSupport.h"

namespace clitest {
namespace {

namespace OCIO = OCIO_NAMESPACE;
using ::testing::HasSubstr;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;

// Joining argument lists.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The files of the first LUT a --json summary lists, in the order they apply.
std::vector<fs::path> SummaryFiles(const nlohmann::json& summary) {
  std::vector<fs::path> files;
  for (const auto& file : summary["luts"][0]["files"]) files.push_back(file.get<std::string>());
  return files;
}

// Float RGB images of test points.
Image FloatImage(const std::vector<float>& rgb) {
  Image image;
  image.width = int32_t(rgb.size() / 3);
  image.height = 1;
  image.channels = 3;
  image.type = SampleType::kF32;
  image.Allocate();
  std::memcpy(image.data.data(), rgb.data(), rgb.size() * sizeof(float));
  return image;
}

// Points spread evenly over [0, 1]^3, the lattice's corners and edges among them.
std::vector<float> UnitPoints(std::size_t count) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> rgb;
  for (float v : {0.0f, 1.0f, 0.5f, 1.0f / 64.0f, 0.999f}) rgb.insert(rgb.end(), {v, v, v, v, 0.0f, 0.0f, 0.0f, v, 1.0f});
  while (rgb.size() < count * 3) rgb.push_back(unit(random));
  return rgb;
}

// Colors from 2^-10 to 2^6, spaced evenly in stops, each channel within 0.3 stops of the color's
// level: the neutral and moderately saturated colors of a scene-linear image.
std::vector<float> StopsPoints(std::size_t count) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> level(-9.7, 5.7), spread(-0.3, 0.3);
  std::vector<float> rgb;
  for (std::size_t p = 0; p < count; ++p) {
    const double l = level(random);
    for (int c = 0; c < 3; ++c) rgb.push_back(float(std::exp2(l + spread(random))));
  }
  return rgb;
}

std::vector<float> Rgb(const Image& image) {
  std::vector<float> rgb;
  const auto* samples = reinterpret_cast<const float*>(image.data.data());
  for (std::size_t p = 0; p < std::size_t(image.width) * image.height; ++p)
    for (int c = 0; c < 3; ++c) rgb.push_back(samples[p * image.channels + c]);
  return rgb;
}

void ApplyProcessor(const OCIO::ConstProcessorRcPtr& processor, std::vector<float>& rgb) {
  OCIO::PackedImageDesc desc(rgb.data(), long(rgb.size() / 3), 1, 3);
  processor->getDefaultCPUProcessor()->apply(desc);
}

// The LUT files in the order they apply, each a FileTransform with its best interpolation.
std::vector<float> ApplyFiles(const std::vector<fs::path>& files, std::vector<float> rgb) {
  OCIO::ClearAllCaches();   // a file rewritten under the same name is read again
  OCIO::GroupTransformRcPtr group = OCIO::GroupTransform::Create();
  for (const auto& file : files) {
    OCIO::FileTransformRcPtr t = OCIO::FileTransform::Create();
    t->setSrc(file.c_str());
    t->setInterpolation(OCIO::INTERP_BEST);
    group->appendTransform(t);
  }
  ApplyProcessor(OCIO::Config::CreateRaw()->getProcessor(group), rgb);
  return rgb;
}

// From the config's first color space to its second.
std::vector<float> ApplyConfig(const fs::path& config_path, std::vector<float> rgb) {
  OCIO::ClearAllCaches();
  OCIO::ConstConfigRcPtr config = OCIO::Config::CreateFromFile(config_path.c_str());
  EXPECT_EQ(config->getNumColorSpaces(), 2);
  ApplyProcessor(config->getProcessor(config->getColorSpaceNameByIndex(0), config->getColorSpaceNameByIndex(1)), rgb);
  return rgb;
}

// The largest error of a channel, relative to max(|module|, 1): absolute for outputs up to 1.
double MaxError(const std::vector<float>& lut, const std::vector<float>& module) {
  EXPECT_EQ(lut.size(), module.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < lut.size() && i < module.size(); ++i) {
    const double e = std::fabs(double(lut[i]) - module[i]) / std::max(1.0, std::fabs(double(module[i])));
    worst = std::isnan(e) ? INFINITY : std::max(worst, e);
  }
  return worst;
}

std::string Which(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"})
    if (fs::exists(fs::path(dir) / tool)) return (fs::path(dir) / tool).string();
  return "";
}

// A word for /bin/sh, in single quotes.
std::string ShellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Debian's ffmpeg, the independent reader of .cube files that the test suite runs.
std::string FfmpegTool() {
  const std::string ffmpeg = Which("ffmpeg");
  EXPECT_FALSE(ffmpeg.empty()) << "ffmpeg is not installed (scripts/setup installs it)";
  return ffmpeg;
}

// ffmpeg's frames of the points: 64 pixels a row, planar float (its gbrpf32le: the green plane, then blue,
// then red), so that nothing is rounded to 8 bits on the way in or out.
constexpr std::size_t kFfmpegWidth = 64;

void WriteFfmpegFrame(const fs::path& path, const std::vector<float>& rgb) {
  const std::size_t pixels = rgb.size() / 3;
  EXPECT_EQ(pixels % kFfmpegWidth, 0u);
  std::vector<float> planes(rgb.size());
  for (std::size_t p = 0; p < pixels; ++p) {
    planes[p] = rgb[3 * p + 1];
    planes[pixels + p] = rgb[3 * p + 2];
    planes[2 * pixels + p] = rgb[3 * p];
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(planes.data()),
                                               std::streamsize(planes.size() * sizeof(float)));
}

std::vector<float> ReadFfmpegFrame(const fs::path& path, std::size_t pixels) {
  const std::string bytes = ReadText(path);
  EXPECT_EQ(bytes.size(), pixels * 3 * sizeof(float)) << path;
  std::vector<float> planes(pixels * 3, NAN), rgb(pixels * 3);
  std::memcpy(planes.data(), bytes.data(), std::min(bytes.size(), planes.size() * sizeof(float)));
  for (std::size_t p = 0; p < pixels; ++p) {
    rgb[3 * p] = planes[2 * pixels + p];
    rgb[3 * p + 1] = planes[p];
    rgb[3 * p + 2] = planes[pixels + p];
  }
  return rgb;
}

// The ffmpeg command line around a filter graph, from ffmpeg-in.raw to ffmpeg-out.raw in `dir`.
std::vector<std::string> FfmpegArgs(const fs::path& dir, std::size_t pixels, const std::string& filter) {
  return {"-v", "error", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "gbrpf32le", "-s",
          std::to_string(kFfmpegWidth) + "x" + std::to_string(pixels / kFfmpegWidth), "-i", (dir / "ffmpeg-in.raw").string(),
          "-vf", filter, "-f", "rawvideo", "-pix_fmt", "gbrpf32le", (dir / "ffmpeg-out.raw").string()};
}

// The points through an ffmpeg filter graph (lut1d, lut3d); the run's result for its errors.
std::vector<float> ApplyFfmpeg(const fs::path& dir, const std::string& filter, const std::vector<float>& rgb,
                               RunResult* run = nullptr) {
  const std::size_t pixels = rgb.size() / 3;
  WriteFfmpegFrame(dir / "ffmpeg-in.raw", rgb);
  fs::remove(dir / "ffmpeg-out.raw");
  const RunResult r = Wait(Spawn(FfmpegArgs(dir, pixels, filter), dir, FfmpegTool()), dir);
  if (run) *run = r;
  else EXPECT_EQ(r.status, 0) << filter << ": " << r.err;
  if (r.status != 0) return std::vector<float>(rgb.size(), NAN);
  return ReadFfmpegFrame(dir / "ffmpeg-out.raw", pixels);
}

// One conversion baked into each format.
struct BakeCase {
  const char* name;
  std::vector<std::string> conversion;   // --from/--to options, or empty for the HDR project
  std::vector<std::string> lut_options;
  bool stops;                            // the points: StopsPoints, else UnitPoints
  bool shaped;                           // the conversion gets a shaper: the default .cube is two files
  double bound;
};

void PrintTo(const BakeCase& c, std::ostream* os) { *os << c.name; }

class LutBake : public CliTest, public ::testing::WithParamInterface<BakeCase> {
 protected:
  // The module's float conversion of the points: convert, or render with the saved project.
  std::vector<float> ModuleResult(const BakeCase& c) {
    const RunResult r =
        c.conversion.empty() ? Run({"render", Path("hdr.tintwell"), Path("points.exr"), Path("direct.exr")})
                             : Run(std::vector<std::string>{"convert", Path("points.exr"), Path("direct.exr")} + c.conversion);
    EXPECT_EQ(r.status, 0) << r.err;
    return Rgb(ReadImage(Path("direct.exr")));
  }
  std::vector<std::string> LutArgs(const BakeCase& c, const std::string& out) {
    std::vector<std::string> args = {"lut"};
    if (!out.empty()) args.push_back(out);
    if (c.conversion.empty()) args.insert(args.end(), {"--project", Path("hdr.tintwell")});
    args.insert(args.end(), c.conversion.begin(), c.conversion.end());
    args.insert(args.end(), c.lut_options.begin(), c.lut_options.end());
    return args;
  }
};

// Each written LUT gives the module's float conversion within the bound in both readers: ffmpeg applies
// the default .cube (with the shaper file before it, by the filter chain the summary gives), OpenColorIO
// every file and style, and the OpenColorIO config's conversion from its input color space to its output
// one. (ffmpeg takes only the first N^3 lines after LUT_3D_SIZE: a default .cube that held its shaper
// would come out green for gray 0.5 there; trilinear interpolation in the config errs by 2.6e-2 on the
// HDR project at 65 points.)
TEST_P(LutBake, EveryFormatMatchesTheModuleInEveryReader) {
  const BakeCase& c = GetParam();
  const std::vector<float> points = c.stops ? StopsPoints(20480) : UnitPoints(20480);
  WriteImageAtomic(Path("points.exr"), FloatImage(points));
  if (c.conversion.empty()) {
    const RunResult saved = Run({"hdr", Path("points.exr"), Path("hdr.exr"), "--amount", "80", "--save-project", Path("hdr.tintwell")});
    ASSERT_EQ(saved.status, 0) << saved.err;
  }
  const std::vector<float> module = ModuleResult(c);

  // The default .cube, in ffmpeg and in OpenColorIO.
  {
    SCOPED_TRACE("default .cube");
    const RunResult r = Run(LutArgs(c, Path("lut.cube")) + std::vector<std::string>{"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json summary = nlohmann::json::parse(r.out);
    const std::vector<fs::path> files = SummaryFiles(summary);
    ASSERT_EQ(files.size(), c.shaped ? 2u : 1u) << r.out;
    EXPECT_EQ(files.back(), Path("lut.cube"));
    if (c.shaped) {
      EXPECT_EQ(files.front(), Path("lut.shaper.cube"));
    }
    const std::string cube = ReadText(Path("lut.cube"));
    EXPECT_EQ(cube.find("LUT_1D"), std::string::npos);
    EXPECT_EQ(cube.find("INPUT_RANGE"), std::string::npos);
    EXPECT_LE(MaxError(ApplyFfmpeg(dir_, summary["luts"][0]["ffmpeg"].get<std::string>(), points), module), c.bound)
        << "ffmpeg: " << summary["luts"][0]["ffmpeg"];
    EXPECT_LE(MaxError(ApplyFiles(files, points), module), c.bound);
  }

  // Every file of every format and style in OpenColorIO.
  struct Written {
    std::string out;
    std::vector<std::string> options;
  };
  const std::vector<Written> formats = {{Path("combined.cube"), {"--cube-style", "combined"}},
                                        {Path("lut.spi3d"), {}},
                                        {Path("lut.clf"), {}}};
  for (const Written& w : formats) {
    SCOPED_TRACE(w.out);
    const RunResult r = Run(LutArgs(c, w.out) + w.options + std::vector<std::string>{"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<fs::path> files = SummaryFiles(nlohmann::json::parse(r.out));
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.back(), fs::path(w.out));
    for (const auto& file : files) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_LE(MaxError(ApplyFiles(files, points), module), c.bound);
  }

  // A config beside a default .cube and its shaper, and one beside a CLF.
  for (const std::string& out : {Path("ocio.cube").string(), std::string()}) {
    SCOPED_TRACE(out.empty() ? "config with tintwell.clf" : "config with a .cube");
    fs::remove_all(Path("ocio"));
    const RunResult r = Run(LutArgs(c, out) + std::vector<std::string>{"--ocio", Path("ocio")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Wrote " + Path("ocio/config.ocio").string()));
    EXPECT_TRUE(fs::exists(Path(out.empty() ? "ocio/tintwell.clf" : "ocio/ocio.cube")));
    EXPECT_LE(MaxError(ApplyConfig(Path("ocio/config.ocio"), points), module), c.bound);
  }
}

// The bounds: the display conversions within a quarter of a code of 255 at 65 points, one code for the
// pure 2.4 power curve's steep toe (in both readers, comparing floats: ffmpeg's 8-bit output truncates),
// linear and HDR inputs over 16 stops within 1e-2 relative at 65 points and 2e-3 at 129.
INSTANTIATE_TEST_SUITE_P(
    Conversions, LutBake,
    ::testing::Values(
        BakeCase{"SrgbToDisplayP3", {"--from", "sRGB IEC61966-2.1", "--to", "Display P3"}, {}, false, false, 1e-3},
        BakeCase{"SrgbToBt709Gamma24", {"--from", "sRGB IEC61966-2.1", "--to", "Rec. ITU-R BT.709 (gamma 2.4)"}, {}, false,
                 true, 4e-3},
        BakeCase{"SrgbToRommRgb", {"--from", "sRGB IEC61966-2.1", "--to", "ROMM RGB"}, {}, false, true, 1e-3},
        BakeCase{"HalfClfSrgbToDisplayP3", {"--from", "sRGB IEC61966-2.1", "--to", "Display P3"}, {"--clf-depth", "half"},
                 false, false, 1e-3},
        BakeCase{"LinearAcesCgToSrgb", {"--from", "ACEScg", "--to", "sRGB IEC61966-2.1"},
                 {"--range", "2^-10,2^6", "--size", "129"}, true, true, 2e-3},
        BakeCase{"HdrAt80ThroughAProject", {}, {}, true, true, 1e-2},
        BakeCase{"HdrAt80ThroughAProjectAt129", {}, {"--range", "2^-10,2^6", "--size", "129"}, true, true, 2e-3}),
    [](const ::testing::TestParamInfo<BakeCase>& info) { return std::string(info.param.name); });

class LutTest : public CliTest {};

// ociocheck accepts the written config, and oiiotool converts with it between its two color spaces as
// the module does.
TEST_F(LutTest, OcioToolsAcceptTheConfig) {
  const std::string ociocheck = Which("ociocheck"), oiiotool = Which("oiiotool");
  if (ociocheck.empty()) GTEST_SKIP() << "ociocheck (opencolorio-tools) is not installed";
  const std::vector<float> points = UnitPoints(4096);
  WriteImageAtomic(Path("points.exr"), FloatImage(points));
  const RunResult baked = Run({"lut", "--from", "sRGB IEC61966-2.1", "--to", "Display P3", "--ocio", Path("ocio")});
  ASSERT_EQ(baked.status, 0) << baked.err;
  const RunResult check = Wait(Spawn({"--iconfig", Path("ocio/config.ocio")}, dir_, ociocheck), dir_);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("Tests complete."));

  if (oiiotool.empty()) GTEST_SKIP() << "oiiotool (openimageio-tools) is not installed";
  const RunResult direct = Run({"convert", Path("points.exr"), Path("direct.exr"), "--from", "sRGB IEC61966-2.1", "--to", "Display P3"});
  ASSERT_EQ(direct.status, 0) << direct.err;
  const RunResult converted = Wait(Spawn({"--colorconfig", Path("ocio/config.ocio"), Path("points.exr"), "--colorconvert",
                                         "sRGB IEC61966-2.1", "Display P3", "-o", Path("oiio.exr")},
                                        dir_, oiiotool),
                                  dir_);
  ASSERT_EQ(converted.status, 0) << converted.out << converted.err;
  EXPECT_LE(MaxError(Rgb(ReadImage(Path("oiio.exr"))), Rgb(ReadImage(Path("direct.exr")))), 1e-3);
}

// The effect stack of a project's layer bakes in order: the converter into ACEScg, then the highlight
// compression in that working space.
TEST_F(LutTest, BakesAProjectsStackInOrder) {
  const std::vector<float> points = UnitPoints(8000);
  WriteImageAtomic(Path("points.exr"), FloatImage(points));
  const std::vector<std::string> space = {"--working-space", "ACEScg"};
  ASSERT_EQ(Run(std::vector<std::string>{"convert", Path("points.exr"), Path("a.exr"), "--from", "sRGB IEC61966-2.1",
                                         "--to", "working", "--save-project", Path("convert.tintwell")} + space).status, 0);
  ASSERT_EQ(Run(std::vector<std::string>{"hdr", Path("points.exr"), Path("b.exr"), "--amount", "80", "--save-project",
                                         Path("hdr.tintwell")} + space).status, 0);
  nlohmann::json project = nlohmann::json::parse(ReadText(Path("convert.tintwell")));
  const nlohmann::json hdr = nlohmann::json::parse(ReadText(Path("hdr.tintwell")));
  auto& effects = project["compositions"][0]["layers"][0]["effects"];
  effects.push_back(hdr["compositions"][0]["layers"][0]["effects"][0]);
  std::ofstream(Path("both.tintwell")) << project.dump();

  const RunResult rendered = Run({"render", Path("both.tintwell"), Path("points.exr"), Path("direct.exr")});
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  const RunResult baked = Run({"lut", Path("both.clf"), "--project", Path("both.tintwell"), "--size", "129"});
  ASSERT_EQ(baked.status, 0) << baked.err;
  EXPECT_THAT(baked.out, HasSubstr("Color Profile Converter, relative colorimetric, then HDR Highlight Compression at 80%"));
  EXPECT_LE(MaxError(ApplyFiles({Path("both.clf")}, points), Rgb(ReadImage(Path("direct.exr")))), 2e-3);
}

// A profile given by its ICC file enters as convert takes it, known by its content: the LUT bakes that
// profile's conversion, and the summary names the file. (Into ROMM RGB, which holds the test profile's
// wide gamut: into Display P3 its saturated colors leave the gamut within a cell, where the LUT errs
// by 1.7e-2.)
TEST_F(LutTest, BakesAProfileGivenByItsFile) {
  const std::vector<float> points = UnitPoints(8000);
  WriteImageAtomic(Path("points.exr"), FloatImage(points));
  const std::vector<std::string> conversion = {"--from", (profiles_ / "test-rgb.icc").string(), "--to", "ROMM RGB"};
  const RunResult direct = Run(std::vector<std::string>{"convert", Path("points.exr"), Path("direct.exr")} + conversion);
  ASSERT_EQ(direct.status, 0) << direct.err;
  const RunResult baked = Run(std::vector<std::string>{"lut", Path("file.cube"), "--json"} + conversion);
  ASSERT_EQ(baked.status, 0) << baked.err;
  const nlohmann::json summary = nlohmann::json::parse(baked.out);
  EXPECT_EQ(SummaryFiles(summary), (std::vector<fs::path>{Path("file.shaper.cube"), Path("file.cube")}));
  EXPECT_EQ(summary["profiles"]["input"]["description"], kTestProfile);
  EXPECT_EQ(summary["profiles"]["input"]["source"], "file");
  EXPECT_EQ(summary["profiles"]["input"]["file"], (profiles_ / "test-rgb.icc").string());
  EXPECT_THAT(summary["conversion"].get<std::string>(), HasSubstr(std::string(kTestProfile) + " to ROMM RGB"));
  EXPECT_LE(MaxError(ApplyFiles(SummaryFiles(summary), points), Rgb(ReadImage(Path("direct.exr")))), 1e-3);
}

// --verify applies the written LUT to an image and reports its error against the direct conversion.
TEST_F(LutTest, VerifyReportsTheError) {
  WriteImageAtomic(Path("image.png"), MakeImage(64, 32, 4, SampleType::kU16, 3));
  const RunResult r = Run({"lut", Path("p3.cube"), "--from", "sRGB IEC61966-2.1", "--to", "Display P3", "--verify", Path("image.png")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t at = r.out.find("Verified " + Path("p3.cube").string());
  ASSERT_NE(at, std::string::npos) << r.out;
  double max_error = 1.0, mean_error = 1.0;
  ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("max error", at), "max error %lf, mean %lf", &max_error, &mean_error), 2)
      << r.out;
  EXPECT_GT(max_error, 0.0);
  EXPECT_LT(max_error, 1e-3);
  EXPECT_LE(mean_error, max_error);
  EXPECT_THAT(r.out, HasSubstr("over 2048 of 2048 pixels inside 0 to 1"));

  // With --json one summary carries the files and what --verify measured, the config's check among them.
  const RunResult j = Run({"lut", Path("p3.spi3d"), "--from", "sRGB IEC61966-2.1", "--to", "Display P3", "--ocio",
                           Path("ocio"), "--verify", Path("image.png"), "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  ASSERT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1) << j.out;
  const nlohmann::json summary = nlohmann::json::parse(j.out);
  EXPECT_EQ(summary["type"], "summary");
  EXPECT_EQ(summary["command"], "lut");
  EXPECT_EQ(summary["status"], "ok");
  EXPECT_EQ(summary["size"], 65);
  EXPECT_EQ(summary["profiles"]["input"]["description"], "sRGB IEC61966-2.1");
  EXPECT_EQ(summary["profiles"]["output"]["description"], "Display P3");
  ASSERT_EQ(summary["luts"].size(), 2u);
  EXPECT_EQ(summary["luts"][0]["format"], "spi3d");
  EXPECT_EQ(summary["luts"][0]["files"], nlohmann::json::array({Path("p3.spi3d").string()}));
  EXPECT_EQ(summary["luts"][1]["files"], nlohmann::json::array({Path("ocio/p3.spi3d").string()}));
  EXPECT_EQ(summary["config"]["file"], Path("ocio/config.ocio").string());
  EXPECT_EQ(summary["config"]["output"], "Display P3");
  const nlohmann::json& results = summary["verify"]["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2]["file"], Path("ocio/config.ocio").string());
  for (const auto& result : results) {
    EXPECT_EQ(result["inside"], 2048);
    EXPECT_GT(result["max_error"].get<double>(), 0.0);
    EXPECT_LT(result["max_error"].get<double>(), 1e-3);
    EXPECT_LE(result["mean_error"].get<double>(), result["max_error"].get<double>());
  }
}

// Mistakes on the command line are usage errors that name the problem, and no file is written.
TEST_F(LutTest, RefusesBadRequests) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const std::vector<std::string> p3 = {"--from", "sRGB IEC61966-2.1", "--to", "Display P3"};
  WriteBytes(Path("not-a-project.tintwell"), {'{', 'x'});
  const std::vector<Case> cases = {
      {std::vector<std::string>{"lut", Path("a.cube"), "--size", "16"} + p3, 2, "--size"},
      {std::vector<std::string>{"lut", Path("a.cube"), "--size", "130"} + p3, 2, "--size"},
      {std::vector<std::string>{"lut", Path("a.3dl")} + p3, 2, "name it .cube, .spi3d or .clf"},
      {std::vector<std::string>{"lut"} + p3, 2, "lut needs OUT"},
      {{"lut", Path("a.cube"), "--from", "sRGB IEC61966-2.1"}, 2, "lut needs --from and --to, or --project"},
      {std::vector<std::string>{"lut", Path("a.cube"), "--project", Path("x.tintwell")} + p3, 2, "excludes"},
      {std::vector<std::string>{"lut", Path("a.cube"), "--range", "64,1"} + p3, 2, "MIN below MAX"},
      {std::vector<std::string>{"lut", Path("a.cube"), "--range", "two,64"} + p3, 2, "--range expects MIN,MAX"},
      {{"lut", Path("a.cube"), "--from", "ACEScg", "--to", "Display P3", "--shaper", "log2", "--range", "0,64"}, 2,
       "a log2 shaper needs a range above 0"},
      {{"lut", Path("a.cube"), "--from", "embedded", "--to", "Display P3"}, 2, "--from embedded needs an image"},
      {{"lut", Path("a.cube"), "--from", "sRGB IEC61966-2.1", "--to", "Dispaly P3"}, 2, "closest menu entries: 'Display P3'"},
      {std::vector<std::string>{"lut", Path("missing/a.cube")} + p3, 1, "does not exist"},
      {{"lut", Path("a.cube"), "--project", Path("none.tintwell")}, 1, "no such file"},
      {{"lut", Path("a.cube"), "--project", Path("not-a-project.tintwell")}, 1, "cannot open the project"},
      {std::vector<std::string>{"lut", Path("a.cube"), "--verify", Path("none.exr")} + p3, 1, "no such file"},
      {std::vector<std::string>{"lut", "--ocio", Path("not-a-project.tintwell")} + p3, 1, "it is not a folder"},
      {std::vector<std::string>{"lut", Path("a.cube"), "--cube-style", "both"} + p3, 2, "--cube-style"},
      {std::vector<std::string>{"lut", Path("a.spi3d"), "--cube-style", "combined"} + p3, 2, "--cube-style goes with a .cube OUT"},
      {std::vector<std::string>{"lut", "--ocio", Path("ocio"), "--cube-style", "split"} + p3, 2, "--cube-style goes with a .cube OUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"not-a-project.tintwell", "profiles"}));
}

// A display-referred conversion whose curves agree needs no shaper; one into a pure power curve gets
// the conversion's own tone curve; a linear input a log2 shaper, as a table where the format holds no
// curve: in the .shaper.cube beside a default .cube, before the table in a combined one, in the .spi1d
// beside the .spi3d. A float range is the default .cube's domain, the combined one's input range.
TEST_F(LutTest, ChoosesTheShaperFromTheConversion) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
    const char* shaper_lines;     // what the .shaper.cube holds, "" for no shaper
    const char* cube_lines;       // what the default .cube holds after its 3D size
    const char* combined_lines;   // what the combined .cube holds before its table
  };
  const std::vector<Case> cases = {
      {{"--from", "sRGB IEC61966-2.1", "--to", "Display P3"}, "with no shaper", "", "LUT_3D_SIZE 17\n0 0 0\n",
       "LUT_3D_SIZE 17\n0 0 0\n"},
      {{"--from", "sRGB IEC61966-2.1", "--to", "ROMM RGB"}, "with a tone-curve shaper as a 4096-entry 1D table",
       "LUT_1D_SIZE 4096\n0 0 0\n", "LUT_3D_SIZE 17\n0 0 0\n", "LUT_1D_SIZE 4096\nLUT_1D_INPUT_RANGE 0 1\nLUT_3D_SIZE 17\n"},
      {{"--from", "ACEScg", "--to", "Display P3"}, "with a log2 shaper over 0.000976562 to 64 as a 65536-entry 1D table",
       "LUT_1D_SIZE 65536\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 64 64 64\n0 0 0\n", "LUT_3D_SIZE 17\n0 0 0\n",
       "LUT_1D_SIZE 65536\nLUT_1D_INPUT_RANGE 0 64\nLUT_3D_SIZE 17\n"},
      {{"--from", "sRGB IEC61966-2.1", "--to", "Display P3", "--range", "-0.5,4"}, "with input range -0.5 to 4", "",
       "LUT_3D_SIZE 17\nDOMAIN_MIN -0.5 -0.5 -0.5\nDOMAIN_MAX 4 4 4\n", "LUT_3D_SIZE 17\nLUT_3D_INPUT_RANGE -0.5 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const bool shaped = *c.shaper_lines != 0;
    const RunResult r = Run(std::vector<std::string>{"lut", Path("s.cube"), "--size", "17"} + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.says));
    EXPECT_EQ(r.out.find("Apply s.shaper.cube, then s.cube, in this order") != std::string::npos, shaped) << r.out;
    const std::string cube = ReadText(Path("s.cube"));
    EXPECT_THAT(cube, HasSubstr(c.cube_lines));
    EXPECT_EQ(cube.find("LUT_1D"), std::string::npos);
    EXPECT_EQ(fs::exists(Path("s.shaper.cube")), shaped);
    if (shaped) {
      EXPECT_THAT(ReadText(Path("s.shaper.cube")), HasSubstr(c.shaper_lines));
    }
    fs::remove(Path("s.shaper.cube"));

    const RunResult combined = Run(std::vector<std::string>{"lut", Path("c.cube"), "--size", "17", "--cube-style", "combined"} + c.args);
    ASSERT_EQ(combined.status, 0) << combined.err;
    EXPECT_THAT(ReadText(Path("c.cube")), HasSubstr(c.combined_lines));
    EXPECT_FALSE(fs::exists(Path("c.shaper.cube")));

    const RunResult spi = Run(std::vector<std::string>{"lut", Path("s.spi3d"), "--size", "17"} + c.args);
    ASSERT_EQ(spi.status, 0) << spi.err;
    EXPECT_EQ(fs::exists(Path("s.spi1d")), shaped || std::string(c.cube_lines).find("DOMAIN") != std::string::npos);
    fs::remove(Path("s.spi1d"));
  }
}

// A LUT as a reader finds it in the written text: the shaper (a 1D table over its domain, or none),
// then the 3D table over its domain. Parsed here on its own, from the file formats, not with the tool's
// code.
struct ParsedLut {
  int size = 0;                                  // 3D lattice points per axis
  std::array<double, 2> domain = {0.0, 1.0};     // of the 3D table
  std::array<double, 2> shaper_domain = {0.0, 1.0};
  std::array<std::vector<double>, 3> shaper;     // per channel; empty: no shaper
  std::vector<double> table;                     // RGB triples, red fastest, then green, then blue
};

std::vector<double> Numbers(const std::string& text) {
  std::vector<double> values;
  std::istringstream in(text);
  for (double v; in >> v;) values.push_back(v);
  return values;
}

// A domain line's three channels, which must agree.
double SameOnEveryChannel(const std::vector<double>& values, const std::string& line) {
  EXPECT_EQ(values.size(), 3u) << line;
  EXPECT_TRUE(values.size() == 3 && values[0] == values[1] && values[1] == values[2]) << line;
  return values.empty() ? NAN : values[0];
}

// A .cube file: a 1D file (a shaper), a 3D file, or both sections in one (the 1D entries first).
void ReadCube(const std::string& text, ParsedLut& lut) {
  std::istringstream in(text);
  std::size_t size1d = 0;
  std::array<double, 2> domain = {0.0, 1.0};
  std::optional<std::array<double, 2>> range1d, range3d;
  std::vector<double> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    const std::string rest = line.substr(keyword.size());
    if (keyword == "LUT_1D_SIZE") size1d = std::size_t(std::stoul(rest));
    else if (keyword == "LUT_3D_SIZE") lut.size = std::stoi(rest);
    else if (keyword == "DOMAIN_MIN") domain[0] = SameOnEveryChannel(Numbers(rest), line);
    else if (keyword == "DOMAIN_MAX") domain[1] = SameOnEveryChannel(Numbers(rest), line);
    else if (keyword == "LUT_1D_INPUT_RANGE" || keyword == "LUT_3D_INPUT_RANGE") {
      const std::vector<double> r = Numbers(rest);
      EXPECT_EQ(r.size(), 2u) << line;
      (keyword == "LUT_1D_INPUT_RANGE" ? range1d : range3d) = std::array<double, 2>{r.at(0), r.at(1)};
    } else {
      const std::vector<double> v = Numbers(line);
      EXPECT_EQ(v.size(), 3u) << "not a keyword nor an RGB triple: " << line;
      rows.insert(rows.end(), v.begin(), v.end());
    }
  }
  const std::size_t size3d = std::size_t(lut.size) * std::size_t(lut.size) * std::size_t(lut.size);
  ASSERT_EQ(rows.size(), 3 * (size1d + size3d));
  if (size1d) {
    for (int c = 0; c < 3; ++c) {
      lut.shaper[std::size_t(c)].clear();
      for (std::size_t k = 0; k < size1d; ++k) lut.shaper[std::size_t(c)].push_back(rows[3 * k + std::size_t(c)]);
    }
    lut.shaper_domain = range1d ? *range1d : domain;
  }
  if (size3d) {
    lut.table.assign(rows.begin() + std::ptrdiff_t(3 * size1d), rows.end());
    lut.domain = range3d ? *range3d : (size1d ? std::array<double, 2>{0.0, 1.0} : domain);
  }
}

// A .spi1d shaper: "From lo hi", "Length N", "Components 1 or 3", then the entries in braces.
void ReadSpi1d(const std::string& text, ParsedLut& lut) {
  const std::size_t open = text.find('{'), close = text.find('}');
  ASSERT_NE(open, std::string::npos);
  std::istringstream head(text.substr(0, open));
  std::size_t length = 0, components = 0;
  for (std::string word; head >> word;) {
    if (word == "From") head >> lut.shaper_domain[0] >> lut.shaper_domain[1];
    else if (word == "Length") head >> length;
    else if (word == "Components") head >> components;
  }
  const std::vector<double> values = Numbers(text.substr(open + 1, close - open - 1));
  ASSERT_EQ(values.size(), length * components);
  ASSERT_TRUE(components == 1 || components == 3) << components;
  for (std::size_t c = 0; c < 3; ++c) {
    lut.shaper[c].clear();
    for (std::size_t k = 0; k < length; ++k) lut.shaper[c].push_back(values[k * components + (components == 3 ? c : 0)]);
  }
}

// A .spi3d: "SPILUT 1.0", "3 3", the three sizes, then lines "r g b R G B" naming their node.
void ReadSpi3d(const std::string& text, ParsedLut& lut) {
  std::istringstream in(text);
  std::string magic, version;
  int in_channels = 0, out_channels = 0, nr = 0, ng = 0, nb = 0;
  in >> magic >> version >> in_channels >> out_channels >> nr >> ng >> nb;
  ASSERT_EQ(magic, "SPILUT");
  ASSERT_TRUE(nr == ng && ng == nb) << nr << " " << ng << " " << nb;
  lut.size = nr;
  const std::size_t n = std::size_t(nr);
  lut.table.assign(3 * n * n * n, NAN);
  std::size_t lines = 0;
  for (std::size_t r, g, b; in >> r >> g >> b; ++lines) {
    ASSERT_TRUE(r < n && g < n && b < n);
    for (std::size_t c = 0; c < 3; ++c) in >> lut.table[3 * (r + n * (g + n * b)) + c];
  }
  EXPECT_EQ(lines, n * n * n);
}

// The text between <tag ...> and </tag> within `text`, from `from`; empty when absent.
std::string Element(const std::string& text, const std::string& tag, std::size_t from = 0) {
  const std::size_t open = text.find("<" + tag, from);
  if (open == std::string::npos) return "";
  const std::size_t body = text.find('>', open) + 1, close = text.find("</" + tag + ">", body);
  return text.substr(body, close - body);
}

// A CLF ProcessList as OpenColorIO writes ours: an optional Range onto [0, 1], an optional LUT1D, the
// LUT3D (its Array with blue fastest). Any other node is a shaper this parser does not know.
void ReadClf(const std::string& text, ParsedLut& lut) {
  for (const char* node : {"<Log", "<Matrix", "<Exponent", "<ASC_CDL", "halfDomain"})
    ASSERT_EQ(text.find(node), std::string::npos) << node;
  const std::string range = Element(text, "Range");
  std::array<double, 2> domain = {0.0, 1.0};
  if (!range.empty()) {
    domain = {Numbers(Element(range, "minInValue")).at(0), Numbers(Element(range, "maxInValue")).at(0)};
    EXPECT_EQ(Numbers(Element(range, "minOutValue")).at(0), 0.0);
    EXPECT_EQ(Numbers(Element(range, "maxOutValue")).at(0), 1.0);
  }
  const auto array = [](const std::string& element, std::vector<std::size_t>& dim) {
    const std::size_t at = element.find("<Array dim=\"");
    std::istringstream dims(element.substr(at + 12, element.find('"', at + 12) - at - 12));
    for (std::size_t d; dims >> d;) dim.push_back(d);
    return Numbers(Element(element, "Array"));
  };
  const std::string lut1d = Element(text, "LUT1D");
  if (!lut1d.empty()) {
    std::vector<std::size_t> dim;
    const std::vector<double> values = array(lut1d, dim);
    ASSERT_EQ(dim.size(), 2u);
    ASSERT_EQ(values.size(), dim[0] * dim[1]);
    for (std::size_t c = 0; c < 3; ++c) {
      lut.shaper[c].clear();
      for (std::size_t k = 0; k < dim[0]; ++k) lut.shaper[c].push_back(values[k * dim[1] + (dim[1] == 3 ? c : 0)]);
    }
    lut.shaper_domain = domain;
  } else {
    lut.domain = domain;
  }
  std::vector<std::size_t> dim;
  const std::vector<double> values = array(Element(text, "LUT3D"), dim);
  ASSERT_EQ(dim.size(), 4u);
  ASSERT_TRUE(dim[0] == dim[1] && dim[1] == dim[2] && dim[3] == 3);
  const std::size_t n = dim[0];
  ASSERT_EQ(values.size(), 3 * n * n * n);
  lut.size = int(n);
  lut.table.assign(values.size(), NAN);
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t g = 0; g < n; ++g)
      for (std::size_t b = 0; b < n; ++b)
        for (std::size_t c = 0; c < 3; ++c) lut.table[3 * (r + n * (g + n * b)) + c] = values[3 * (b + n * (g + n * r)) + c];
}

// The input of node i on channel c: where the shaper, linear between its entries, reaches i / (n - 1),
// else the 3D domain's even step.
std::vector<double> NodeInputs(const ParsedLut& lut, std::size_t c) {
  const int n = lut.size;
  std::vector<double> inputs;
  const std::vector<double>& shaper = lut.shaper[c];
  std::size_t k = 0;
  for (int i = 0; i < n; ++i) {
    if (shaper.empty()) {
      inputs.push_back(i + 1 == n ? lut.domain[1] : lut.domain[0] + (lut.domain[1] - lut.domain[0]) * i / (n - 1));
      continue;
    }
    const double node = double(float(double(i) / double(n - 1)));
    while (k + 2 < shaper.size() && !(shaper[k] <= node && node < shaper[k + 1])) ++k;
    if (!(shaper[k] <= node && node <= shaper[k + 1])) {
      ADD_FAILURE() << "the shaper of channel " << c << " does not reach node " << i;
      return inputs;
    }
    const double lo = lut.shaper_domain[0], hi = lut.shaper_domain[1], last = double(shaper.size() - 1);
    const double at = double(k) + (node - shaper[k]) / (shaper[k + 1] - shaper[k]);
    inputs.push_back(at == last ? hi : lo + at * (hi - lo) / last);
  }
  return inputs;
}

// One written format: the OUT name, its options, the files read in order, and how close its values hold.
struct NodeFormat {
  const char* name;
  const char* out;
  std::vector<std::string> options;
  double bound;   // relative: 1e-6 in text, half floats' own rounding in a half CLF
  double floor;   // relative to values of at least this: below it, the bound times it is absolute
};

struct NodeConversion {
  const char* name;
  std::vector<std::string> conversion, lut_options;
};

void PrintTo(const NodeConversion& c, std::ostream* os) { *os << c.name; }
void PrintTo(const NodeFormat& f, std::ostream* os) { *os << f.name; }

class LutNodes : public CliTest, public ::testing::WithParamInterface<std::tuple<NodeConversion, NodeFormat>> {};

// Every value of every written file, parsed back, is the module's conversion of its lattice node (the
// input the file's shaper sends onto it) within the bound. --verify cannot show this: its figure is
// the interpolation's error over an image, hundreds of times larger than text that keeps too few digits.
TEST_P(LutNodes, EveryValueIsTheModulesConversionOfItsNode) {
  const auto& [conversion, format] = GetParam();
  const RunResult baked = Run(std::vector<std::string>{"lut", Path(format.out), "--size", "17", "--json", "-q"} +
                              conversion.conversion + conversion.lut_options + format.options);
  ASSERT_EQ(baked.status, 0) << baked.err;
  ParsedLut lut;
  for (const fs::path& file : SummaryFiles(nlohmann::json::parse(baked.out))) {
    const std::string text = ReadText(file), ext = file.extension().string();
    if (ext == ".cube") ReadCube(text, lut);
    else if (ext == ".spi1d") ReadSpi1d(text, lut);
    else if (ext == ".spi3d") ReadSpi3d(text, lut);
    else if (ext == ".clf") ReadClf(text, lut);
    else FAIL() << file;
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(lut.size, 17);
  const std::size_t n = 17;

  std::array<std::vector<double>, 3> nodes;
  for (std::size_t c = 0; c < 3; ++c) {
    nodes[c] = NodeInputs(lut, c);
    ASSERT_EQ(nodes[c].size(), n);
  }
  std::vector<float> inputs;
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t g = 0; g < n; ++g)
      for (std::size_t r = 0; r < n; ++r)
        inputs.insert(inputs.end(), {float(nodes[0][r]), float(nodes[1][g]), float(nodes[2][b])});
  WriteImageAtomic(Path("nodes.exr"), FloatImage(inputs));
  const RunResult converted =
      Run(std::vector<std::string>{"convert", Path("nodes.exr"), Path("module.exr"), "-q"} + conversion.conversion);
  ASSERT_EQ(converted.status, 0) << converted.err;
  const std::vector<float> module = Rgb(ReadImage(Path("module.exr")));
  ASSERT_EQ(module.size(), lut.table.size());

  double worst = 0.0;
  std::size_t worst_at = 0;
  for (std::size_t i = 0; i < module.size(); ++i) {
    const double e = std::fabs(lut.table[i] - double(module[i])) / std::max(std::fabs(double(module[i])), format.floor);
    if (!(e <= worst)) {
      worst = std::isnan(e) ? INFINITY : e;
      worst_at = i;
    }
  }
  EXPECT_LE(worst, format.bound) << "node " << worst_at / 3 << " channel " << worst_at % 3 << ": the file holds "
                                 << lut.table[worst_at] << ", the module gives " << module[worst_at];
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LutNodes,
    ::testing::Combine(
        ::testing::Values(NodeConversion{"NoShaper", {"--from", "sRGB IEC61966-2.1", "--to", "Display P3"}, {}},
                          NodeConversion{"ToneCurve", {"--from", "sRGB IEC61966-2.1", "--to", "Rec. ITU-R BT.709 (gamma 2.4)"}, {}},
                          NodeConversion{"FloatRange", {"--from", "sRGB IEC61966-2.1", "--to", "Display P3"}, {"--range", "-0.5,4"}},
                          NodeConversion{"Log2", {"--from", "ACEScg", "--to", "sRGB IEC61966-2.1"}, {}}),
        ::testing::Values(NodeFormat{"Cube", "lut.cube", {}, 1e-6, 1e-6},
                          NodeFormat{"CombinedCube", "lut.cube", {"--cube-style", "combined"}, 1e-6, 1e-6},
                          NodeFormat{"Spi3d", "lut.spi3d", {}, 1e-6, 1e-6},
                          NodeFormat{"Clf", "lut.clf", {}, 1e-6, 1e-6},
                          // Within a step of a half float: 2^-10 of the value, steps of 2^-24 below 2^-14.
                          NodeFormat{"HalfClf", "lut.clf", {"--clf-depth", "half"}, 1.0 / 1024.0, 1.0 / 16384.0})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "In" + std::get<1>(info.param).name;
    });

// Where a written LUT will disappoint, the run says so in one line each on stderr and in the summary's
// warnings, and still writes it (exit 0); where nothing will, stderr stays empty. -q silences them.
TEST_F(LutTest, WarnsWhereALutWillDisappoint) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::vector<std::string>> lines;   // each line's parts; "note: " lines are not warnings
  };
  const std::vector<std::string> p3 = {"--from", "sRGB IEC61966-2.1", "--to", "Display P3"};
  const std::vector<std::string> aces = {"--from", "ACEScg", "--to", "sRGB IEC61966-2.1"};
  const std::vector<std::string> bt709 = {"--from", "sRGB IEC61966-2.1", "--to", "Rec. ITU-R BT.709 (gamma 2.4)"};
  const std::string cube = Path("w.cube").string(), quoted = "'" + cube + "'";
  const std::vector<Case> cases = {
      {"DisplayConversion", std::vector<std::string>{"lut", cube} + p3, {}},
      {"DisplayConversionWithAShaper", std::vector<std::string>{"lut", cube} + bt709, {}},
      {"SceneLinearWithoutAShaper", std::vector<std::string>{"lut", cube, "--shaper", "none"} + aces,
       {{"warning: the input is scene-linear", "evenly up to 1 and clips every value above it", "--shaper log2"}}},
      {"SceneLinearWithoutAShaperOverARange", std::vector<std::string>{"lut", cube, "--shaper", "none", "--range", "0,16"} + aces,
       {{"warning: the input is scene-linear", "evenly up to 16 and clips"}}},
      {"SceneLinearWithAToneCurve", std::vector<std::string>{"lut", cube, "--shaper", "curve"} + aces,
       {{"warning: the input is scene-linear", "evenly up to 1"}}},
      {"HdrProjectWithoutAShaper", {"lut", cube, "--shaper", "none", "--project", Path("hdr.tintwell").string()},
       {{"warning: the input is scene-linear"}}},
      {"Log2At17Points", std::vector<std::string>{"lut", cube, "--size", "17"} + aces,
       {{"warning: a log2 shaper spreads 17 points over 16 stops", "use --size 65 or more"}}},
      {"Log2At33Points", std::vector<std::string>{"lut", cube, "--size", "33"} + aces,
       {{"warning: a log2 shaper spreads 33 points over 16 stops"}}},
      {"Log2At65Points", std::vector<std::string>{"lut", cube, "--size", "65"} + aces, {}},
      {"ToneCurveAt17Points", std::vector<std::string>{"lut", cube, "--size", "17"} + bt709, {}},
      {"NegativeDomainMin", std::vector<std::string>{"lut", cube, "--range", "-0.5,4"} + p3,
       {{"warning: ffmpeg reads the domain of " + quoted + " (-0.5 to 4) as 0 to 4.5", "ignores DOMAIN_MIN"}}},
      {"PositiveDomainMin", std::vector<std::string>{"lut", cube, "--range", "0.5,4"} + p3,
       {{"warning: ffmpeg reads the domain of " + quoted + " (0.5 to 4) as 0 to 3.5"}}},
      {"DomainMaxBelowOne", std::vector<std::string>{"lut", cube, "--range", "0,0.5"} + p3,
       {{"warning: ffmpeg reads the domain of " + quoted + " (0 to 0.5) as 0 to 1"}}},
      {"DomainFromZero", std::vector<std::string>{"lut", cube, "--range", "0,4"} + p3, {}},
      {"Log2ShaperBelowOne", std::vector<std::string>{"lut", cube, "--shaper", "log2", "--range", "2^-10,0.5"} + aces,
       {{"warning: ffmpeg reads the domain of '" + Path("w.shaper.cube").string() + "' (0 to 0.5) as 0 to 1"}}},
      {"NegativeDomainMinInSpi3d", std::vector<std::string>{"lut", Path("w.spi3d").string(), "--range", "-0.5,4"} + p3, {}},
      {"InputRangeInACombinedCube", std::vector<std::string>{"lut", cube, "--range", "0,4", "--cube-style", "combined"} + p3,
       {{"warning: " + quoted + " holds LUT_3D_INPUT_RANGE, which ffmpeg refuses (\"Invalid data found\")"}}},
      {"CombinedCubeWithAShaper", std::vector<std::string>{"lut", cube, "--cube-style", "combined"} + bt709,
       {{"note: " + quoted + " holds the 1D shaper and the 3D table in one file", "misread it"}}},
      {"CombinedCubeWithoutAShaper", std::vector<std::string>{"lut", cube, "--cube-style", "combined"} + p3, {}},
      {"TwoAtOnce", std::vector<std::string>{"lut", cube, "--size", "17", "--cube-style", "combined"} + aces,
       {{"warning: a log2 shaper spreads 17 points"}, {"note: " + quoted + " holds the 1D shaper"}}},
  };
  WriteImageAtomic(Path("points.exr"), FloatImage(UnitPoints(64)));
  ASSERT_EQ(Run({"hdr", Path("points.exr"), Path("hdr.exr"), "--save-project", Path("hdr.tintwell")}).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(c.args[1]);
    const RunResult r = Run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(c.args[1]));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), std::ptrdiff_t(c.lines.size())) << r.err;
    std::size_t warnings = 0;
    for (const auto& parts : c.lines) {
      EXPECT_THAT(r.err, HasSubstr("tintwell: " + parts.front()));
      for (const auto& part : parts) EXPECT_THAT(r.err, HasSubstr(part));
      warnings += parts.front().rfind("warning: ", 0) == 0;
    }
    // The summary carries the warnings; -q prints none of them.
    const RunResult j = Run(c.args + std::vector<std::string>{"--json", "-q"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.err, "");
    const nlohmann::json summary = nlohmann::json::parse(j.out);
    ASSERT_EQ(summary["warnings"].size(), warnings) << summary["warnings"];
    std::string listed;
    for (const auto& warning : summary["warnings"]) listed += "warning: " + warning.get<std::string>() + "\n";
    for (const auto& parts : c.lines) {
      if (parts.front().rfind("warning: ", 0) == 0) {
        EXPECT_THAT(listed, HasSubstr(parts.front()));
      }
    }
  }
}

// What the warnings and the note say of ffmpeg holds for the ffmpeg of this machine: it takes a combined
// .cube's shaper lines for the table (gray 0.5 comes out green), refuses LUT_3D_INPUT_RANGE, and ignores
// DOMAIN_MIN; OpenColorIO reads all three right.
TEST_F(LutTest, FfmpegMisreadsWhatTheWarningsName) {
  const std::vector<float> points = UnitPoints(4096);
  WriteImageAtomic(Path("points.exr"), FloatImage(points));
  struct Case {
    const char* name;
    std::vector<std::string> conversion, lut_options;
    std::vector<float> points;
  };
  std::vector<float> ranged = points;
  for (float& v : ranged) v = v * 4.5f - 0.5f;
  const std::vector<Case> cases = {
      {"combined", {"--from", "sRGB IEC61966-2.1", "--to", "Rec. ITU-R BT.709 (gamma 2.4)"}, {"--cube-style", "combined"}, points},
      {"input range", {"--from", "sRGB IEC61966-2.1", "--to", "Display P3"}, {"--range", "0,4", "--cube-style", "combined"}, points},
      {"domain min", {"--from", "sRGB IEC61966-2.1", "--to", "Display P3"}, {"--range", "-0.5,4"}, ranged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteImageAtomic(Path("in.exr"), FloatImage(c.points));
    ASSERT_EQ(Run(std::vector<std::string>{"convert", Path("in.exr"), Path("direct.exr")} + c.conversion).status, 0);
    const std::vector<float> module = Rgb(ReadImage(Path("direct.exr")));
    const RunResult r = Run(std::vector<std::string>{"lut", Path("w.cube"), "-q"} + c.conversion + c.lut_options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LE(MaxError(ApplyFiles({Path("w.cube")}, c.points), module), 1.5e-2);
    RunResult ffmpeg;
    const std::vector<float> read = ApplyFfmpeg(dir_, "lut3d=file=" + Path("w.cube").string(), c.points, &ffmpeg);
    if (std::string(c.name) == "input range") {
      EXPECT_NE(ffmpeg.status, 0);
      EXPECT_THAT(ffmpeg.err, HasSubstr("Invalid data found"));
    } else {
      EXPECT_EQ(ffmpeg.status, 0) << ffmpeg.err;
      EXPECT_GT(MaxError(read, module), 0.1);
    }
  }
}

// The line that says the shaper and the table apply in order gives an ffmpeg filter chain that a shell
// takes as printed, whatever the file names hold: ffmpeg then gives what OpenColorIO gives of the files.
TEST_F(LutTest, PrintsTheFfmpegChainThatAppliesTheFiles) {
  const std::vector<float> points = UnitPoints(4096);
  const std::string name = "grade 'v1', [a]; b:c";
  const RunResult r = Run({"lut", Path(name + ".cube"), "--size", "33", "--from", "sRGB IEC61966-2.1", "--to",
                           "Rec. ITU-R BT.709 (gamma 2.4)"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string apply = "Apply " + name + ".shaper.cube, then " + name + ".cube, in this order (in ffmpeg: -vf ";
  const std::size_t at = r.out.find(apply);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::size_t begin = at + apply.size(), end = r.out.find(")\n", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string printed = r.out.substr(begin, end - begin);

  WriteFfmpegFrame(Path("ffmpeg-in.raw"), points);
  std::string command = ShellQuote(FfmpegTool());
  for (const std::string& arg : FfmpegArgs(dir_, points.size() / 3, "FILTER"))
    command += " " + (arg == "FILTER" ? printed : ShellQuote(arg));
  const RunResult ffmpeg = Wait(Spawn({"-c", command}, dir_, "/bin/sh"), dir_);
  ASSERT_EQ(ffmpeg.status, 0) << command << "\n" << ffmpeg.err;
  const std::vector<float> read = ReadFfmpegFrame(Path("ffmpeg-out.raw"), points.size() / 3);
  EXPECT_LE(MaxError(read, ApplyFiles({Path(name + ".shaper.cube"), Path(name + ".cube")}, points)), 1e-5);
}

// A reader of HALD images only (ImageMagick's -hald-clut) takes a display conversion as an identity HALD
// image converted by tintwell convert, as the README says: within 2 codes of 255 of the conversion.
TEST_F(LutTest, AHaldImageCarriesADisplayConversion) {
  const std::string magick = "/usr/bin/convert";
  ASSERT_TRUE(fs::exists(magick)) << "ImageMagick is not installed (scripts/setup installs it)";
  const auto tool = [&](const std::vector<std::string>& args) { return Wait(Spawn(args, dir_, magick), dir_); };
  const std::vector<std::string> p3 = {"--from", "sRGB IEC61966-2.1", "--to", "Display P3"};
  const RunResult identity = tool({"hald:8", "-depth", "16", Path("hald.png").string()});
  ASSERT_EQ(identity.status, 0) << identity.err;
  const RunResult hald = Run(std::vector<std::string>{"convert", Path("hald.png"), Path("hald-p3.png")} + p3);
  ASSERT_EQ(hald.status, 0) << hald.err;
  WriteImageAtomic(Path("image.png"), MakeImage(64, 64, 3, SampleType::kU8, 5));
  const RunResult direct = Run(std::vector<std::string>{"convert", Path("image.png"), Path("direct.png")} + p3);
  ASSERT_EQ(direct.status, 0) << direct.err;
  const RunResult applied =
      tool({Path("image.png").string(), Path("hald-p3.png").string(), "-hald-clut", Path("hald-clut.png").string()});
  ASSERT_EQ(applied.status, 0) << applied.err;

  const Image want = ReadImage(Path("direct.png")), got = ReadImage(Path("hald-clut.png"));
  ASSERT_EQ(got.width, want.width);
  ASSERT_EQ(got.height, want.height);
  ASSERT_GE(got.channels, 3);
  double worst = 0.0;
  for (std::size_t p = 0; p < std::size_t(want.width) * want.height; ++p)
    for (std::size_t c = 0; c < 3; ++c)
      worst = std::max(worst, std::fabs(double(Sample(got, p * got.channels + c)) - Sample(want, p * want.channels + c)));
  EXPECT_LE(worst * 255.0, 2.0);
}

}  // namespace
}  // namespace clitest
