// tintwell lut: every written LUT applied with OpenColorIO (the tests' own use of the library, not the
// tool's) and compared with the module's float conversion of the same pixels through tintwell convert
// and render; the OpenColorIO config checked by ociocheck and used by oiiotool; the command's errors.
#include <OpenColorIO/OpenColorIO.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

#include "tests/cli/CliTestSupport.h"

namespace clitest {
namespace {

namespace OCIO = OCIO_NAMESPACE;
using ::testing::HasSubstr;
using tintwell::cli::ReadImage;
using tintwell::cli::WriteImageAtomic;

// Joining argument lists.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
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

// One conversion baked into each format.
struct BakeCase {
  const char* name;
  std::vector<std::string> conversion;   // --from/--to options, or empty for the HDR project
  std::vector<std::string> lut_options;
  bool stops;                            // the points: StopsPoints, else UnitPoints
  double bound;
};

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

// Each written LUT, applied by OpenColorIO, gives the module's float conversion within the bound, and
// so does the OpenColorIO config's conversion from its input color space to its output one.
TEST_P(LutBake, EveryFormatMatchesTheModule) {
  const BakeCase& c = GetParam();
  const std::vector<float> points = c.stops ? StopsPoints(20000) : UnitPoints(20000);
  WriteImageAtomic(Path("points.exr"), FloatImage(points));
  if (c.conversion.empty()) {
    const RunResult saved = Run({"hdr", Path("points.exr"), Path("hdr.exr"), "--amount", "80", "--save-project", Path("hdr.tintwell")});
    ASSERT_EQ(saved.status, 0) << saved.err;
  }
  const std::vector<float> module = ModuleResult(c);

  struct Written {
    std::string out;
    std::vector<fs::path> files;
  };
  const std::vector<Written> formats = {{Path("lut.cube"), {Path("lut.cube")}},
                                        {Path("lut.spi3d"), {}},
                                        {Path("lut.clf"), {Path("lut.clf")}}};
  for (const Written& w : formats) {
    SCOPED_TRACE(w.out);
    const RunResult r = Run(LutArgs(c, w.out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(w.out + ": a "));
    std::vector<fs::path> files = w.files;
    if (files.empty()) {   // a shaper comes in the .spi1d beside the .spi3d
      if (fs::exists(Path("lut.spi1d"))) files.push_back(Path("lut.spi1d"));
      files.push_back(Path("lut.spi3d"));
    }
    EXPECT_LE(MaxError(ApplyFiles(files, points), module), c.bound);
  }

  const RunResult r = Run(LutArgs(c, "") + std::vector<std::string>{"--ocio", Path("ocio")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Wrote " + Path("ocio/config.ocio").string()));
  EXPECT_TRUE(fs::exists(Path("ocio/tintwell.clf")));
  EXPECT_LE(MaxError(ApplyConfig(Path("ocio/config.ocio"), points), module), c.bound);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, LutBake,
    ::testing::Values(
        BakeCase{"SrgbToDisplayP3", {"--from", "sRGB IEC61966-2.1", "--to", "Display P3"}, {}, false, 1e-3},
        BakeCase{"SrgbToRommRgb", {"--from", "sRGB IEC61966-2.1", "--to", "ROMM RGB"}, {}, false, 1e-3},
        BakeCase{"HalfClfSrgbToDisplayP3", {"--from", "sRGB IEC61966-2.1", "--to", "Display P3"}, {"--clf-depth", "half"}, false, 1e-3},
        BakeCase{"LinearAcesCgToSrgb", {"--from", "ACEScg", "--to", "sRGB IEC61966-2.1"},
                 {"--range", "2^-10,2^6", "--size", "129"}, true, 2e-3},
        BakeCase{"HdrAt80ThroughAProject", {}, {"--range", "2^-10,2^6", "--size", "129"}, true, 2e-3}),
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
  EXPECT_EQ(summary["profiles"]["input"]["description"], kTestProfile);
  EXPECT_EQ(summary["profiles"]["input"]["source"], "file");
  EXPECT_EQ(summary["profiles"]["input"]["file"], (profiles_ / "test-rgb.icc").string());
  EXPECT_THAT(summary["conversion"].get<std::string>(), HasSubstr(std::string(kTestProfile) + " to ROMM RGB"));
  EXPECT_LE(MaxError(ApplyFiles({Path("file.cube")}, points), Rgb(ReadImage(Path("direct.exr")))), 1e-3);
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
// curve and with its .spi1d beside the .spi3d.
TEST_F(LutTest, ChoosesTheShaperFromTheConversion) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
    const char* cube_line;   // a line the .cube holds, or "" for none expected beyond the 3D size
  };
  const std::vector<Case> cases = {
      {{"--from", "sRGB IEC61966-2.1", "--to", "Display P3"}, "with no shaper", ""},
      {{"--from", "sRGB IEC61966-2.1", "--to", "ROMM RGB"}, "with a tone-curve shaper as a 4096-entry 1D table",
       "LUT_1D_SIZE 4096\nLUT_1D_INPUT_RANGE 0 1\n"},
      {{"--from", "ACEScg", "--to", "Display P3"}, "with a log2 shaper over 0.000976562 to 64 as a 65536-entry 1D table",
       "LUT_1D_SIZE 65536\nLUT_1D_INPUT_RANGE 0 64\n"},
      {{"--from", "sRGB IEC61966-2.1", "--to", "Display P3", "--range", "-0.5,4"}, "with input range -0.5 to 4",
       "LUT_3D_INPUT_RANGE -0.5 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const RunResult r = Run(std::vector<std::string>{"lut", Path("s.cube"), "--size", "17"} + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.says));
    const std::string cube = ReadText(Path("s.cube"));
    EXPECT_THAT(cube, HasSubstr(c.cube_line));
    EXPECT_EQ(cube.find("LUT_1D_SIZE") != std::string::npos, std::string(c.cube_line).find("LUT_1D") != std::string::npos);
    const RunResult spi = Run(std::vector<std::string>{"lut", Path("s.spi3d"), "--size", "17"} + c.args);
    ASSERT_EQ(spi.status, 0) << spi.err;
    EXPECT_EQ(fs::exists(Path("s.spi1d")), *c.cube_line != 0);
    fs::remove(Path("s.spi1d"));
  }
}

}  // namespace
}  // namespace clitest
