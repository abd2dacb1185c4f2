// HEIF files through the built tintwell, read and written with libheif: PQ and HLG masters carry their
// signal (the ICC profile with its cicp tag, and the nclx colour box), as libheif reads them back and
// OpenImageIO shows their pixels; --from embedded takes the signal's built-in; SDR files keep their
// profile; depths, alpha, refusals, and OpenImageIO serving HEIF again when asked.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <nlohmann/json.hpp>
#include <OpenImageIO/imageio.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "tests/cli/CliTestSupport.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;

constexpr const char* kPQ = "Rec. ITU-R BT.2100 PQ";
constexpr const char* kHLG = "Rec. ITU-R BT.2100 HLG";
constexpr const char* kP3PQ = "P3-D65 PQ";
constexpr const char* kSrgb = "sRGB IEC61966-2.1";

// What libheif itself reads of a file's primary image.
struct HeifInfo {
  bool read = false;
  int bits = 0;
  bool alpha = false;
  std::vector<uint8_t> icc;
  std::optional<std::array<int, 4>> nclx;   // primaries, transfer, matrix, full range
};

HeifInfo ReadWithLibheif(const fs::path& path) {
  HeifInfo info;
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  if (heif_context_read_from_file(context, path.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
    info.read = true;
    info.bits = heif_image_handle_get_luma_bits_per_pixel(handle);
    info.alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    info.icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
    if (!info.icc.empty()) heif_image_handle_get_raw_color_profile(handle, info.icc.data());
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code == heif_error_Ok && nclx) {
      info.nclx = std::array<int, 4>{int(nclx->color_primaries), int(nclx->transfer_characteristics),
                                     int(nclx->matrix_coefficients), int(nclx->full_range_flag)};
      heif_nclx_color_profile_free(nclx);
    }
  }
  if (handle) heif_image_handle_release(handle);
  heif_context_free(context);
  return info;
}

// The file's pixels as OpenImageIO reads them, as fractions of white (channels as the file has them).
std::vector<float> ReadWithOpenImageIO(const fs::path& path, int& channels) {
  auto in = OIIO::ImageInput::open(path.string());
  if (!in) return {};
  const OIIO::ImageSpec spec = in->spec();
  channels = spec.nchannels;
  std::vector<float> pixels(std::size_t(spec.width) * std::size_t(spec.height) * std::size_t(spec.nchannels));
  if (!in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data())) pixels.clear();
  in->close();
  return pixels;
}

// A smooth linear-light plate (ramps across, a hue down), up to `peak` times reference white: what a
// lossy codec with subsampled chroma keeps close.
Image SmoothPlate(int channels = 3, float peak = 4.0f) {
  Image image;
  image.width = 96;
  image.height = 48;
  image.channels = channels;
  image.type = SampleType::kF32;
  image.Allocate();
  for (int32_t y = 0; y < image.height; ++y) {
    float* row = image.Row<float>(y);
    for (int32_t x = 0; x < image.width; ++x) {
      const float t = float(x) / float(image.width - 1), s = float(y) / float(image.height - 1);
      float* p = row + std::size_t(x) * std::size_t(channels);
      p[0] = peak * t * (0.6f + 0.4f * s);
      p[1] = peak * t * (0.8f - 0.3f * s);
      p[2] = peak * t * (0.5f + 0.2f * s);
      if (channels == 4) p[3] = 0.25f + 0.75f * t;
    }
  }
  return image;
}

// The samples of an image as fractions of white (floats as they are).
std::vector<float> Fractions(const Image& image) {
  const std::size_t n = std::size_t(image.width) * std::size_t(image.height) * std::size_t(image.channels);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (image.type == SampleType::kU8) out[i] = float(image.data[i]) / 255.0f;
    else if (image.type == SampleType::kU16) out[i] = float(reinterpret_cast<const uint16_t*>(image.data.data())[i]) / 65535.0f;
    else out[i] = reinterpret_cast<const float*>(image.data.data())[i];
  }
  return out;
}

// The largest and the mean difference of two images of samples.
std::pair<double, double> Differences(const std::vector<float>& a, const std::vector<float>& b) {
  double largest = 0, sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double d = std::fabs(double(a[i]) - double(b[i]));
    largest = std::max(largest, d);
    sum += d;
  }
  return {largest, a.empty() ? 0.0 : sum / double(a.size())};
}

class HeifTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    WriteImageAtomic(Path("plate.exr"), SmoothPlate());
  }
  // The profile --from embedded took for the file, by its description.
  std::string EmbeddedInput(const std::string& name) const {
    const RunResult r = Run({"convert", Path(name), Path("back-" + name + ".exr"), "--from", "embedded", "--to", "ACEScg",
                             "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return "";
    return nlohmann::json::parse(r.out.substr(r.out.rfind("{\"command\"")))["profiles"]["input"]["description"];
  }
};

// Each Rec. 2100 master carries its signal twice: the ICC profile (with its cicp tag, the bytes a PNG
// output of the same conversion carries) and the nclx box (primaries, transfer, the matrix the HEVC or
// AV1 stream is coded with, full range); its pixels, as OpenImageIO shows them, are the signal's.
TEST_F(HeifTest, PqAndHlgMastersCarryTheirSignal) {
  struct Case {
    const char* file;
    const char* profile;
    std::array<int, 4> nclx;
    int bits;   // written without --bits from a float world
  };
  const Case cases[] = {
      {"pq.heic", kPQ, {9, 16, 9, 1}, 10},
      {"hlg.heic", kHLG, {9, 18, 9, 1}, 10},
      {"p3pq.heif", kP3PQ, {12, 16, 6, 1}, 10},
      {"pq.avif", kPQ, {9, 16, 9, 1}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const RunResult r = Run({"convert", Path("plate.exr"), Path(c.file), "--from", "ACEScg", "--to", c.profile});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::to_string(c.bits) + "-bit HEIF, 96x48, with its ICC profile"));
    EXPECT_EQ(r.err, "");   // the encoders say nothing of their own
    const std::string png = std::string(c.file) + ".png";
    const RunResult lossless = Run({"convert", Path("plate.exr"), Path(png), "--from", "ACEScg", "--to", c.profile, "--bits", "16"});
    ASSERT_EQ(lossless.status, 0) << lossless.err;
    const Image reference = ReadImage(Path(png));

    const HeifInfo info = ReadWithLibheif(Path(c.file));
    ASSERT_TRUE(info.read);
    EXPECT_EQ(info.bits, c.bits);
    EXPECT_FALSE(info.alpha);
    ASSERT_TRUE(info.nclx);
    EXPECT_EQ(*info.nclx, c.nclx);
    EXPECT_EQ(info.icc, reference.icc);
    EXPECT_EQ(Description(info.icc), c.profile);

    int channels = 0;
    const std::vector<float> shown = ReadWithOpenImageIO(Path(c.file), channels);
    ASSERT_EQ(channels, 3);
    ASSERT_EQ(shown.size(), reference.data.size() / 2);
    const auto [largest, mean] = Differences(shown, Fractions(reference));
    EXPECT_LT(largest, 0.03);
    EXPECT_LT(mean, 0.006);

    // Our own reader gives the signal's code points (the image as RGB: matrix 0) and the depth.
    const Image read = ReadImage(Path(c.file));
    ASSERT_TRUE(read.cicp);
    EXPECT_EQ(*read.cicp, (std::array<uint8_t, 4>{uint8_t(c.nclx[0]), uint8_t(c.nclx[1]), 0, 1}));
    EXPECT_EQ(read.icc, reference.icc);
    EXPECT_EQ(read.type, SampleType::kU16);
    EXPECT_EQ(read.bits, c.bits);
    const auto [own_largest, own_mean] = Differences(Fractions(read), Fractions(reference));
    EXPECT_LT(own_largest, 0.04);
    EXPECT_LT(own_mean, 0.003);
  }
  // The same work writes the same bytes, whatever the threads.
  const RunResult again = Run({"convert", Path("plate.exr"), Path("pq-again.heic"), "--from", "ACEScg", "--to", kPQ, "--jobs", "1"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadBytes(Path("pq-again.heic")), ReadBytes(Path("pq.heic")));
}

// --from embedded on a PQ or HLG HEIF converts with the built-in of its signal, by the nclx box or,
// without it, by the cicp tag of its profile; the light comes back as the plate's, within the codec's
// loss.
TEST_F(HeifTest, FromEmbeddedTakesTheSignalsBuiltIn) {
  const Image plate = ReadImage(Path("plate.exr"));
  for (const char* profile : {kPQ, kHLG, kP3PQ}) {
    SCOPED_TRACE(profile);
    ASSERT_EQ(Run({"convert", Path("plate.exr"), Path("master.heic"), "--from", "ACEScg", "--to", profile, "--bits", "12"}).status, 0);
    EXPECT_EQ(EmbeddedInput("master.heic"), profile);
    const RunResult v = Run({"convert", Path("master.heic"), Path("v.exr"), "--from", "embedded", "--to", "ACEScg", "-v"});
    EXPECT_THAT(v.out + v.err, HasSubstr("for the nclx colour box of"));
    const Image back = ReadImage(Path("back-master.heic.exr"));
    ASSERT_EQ(back.width, plate.width);
    const std::vector<float> a = Fractions(back), b = Fractions(plate);
    // Light relative to the plate's peak (4.0): 12-bit codes and 4:2:0 chroma.
    double largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::fabs(double(a[i]) - double(b[i])) / 4.0);
    EXPECT_LT(largest, 0.03);
  }
  // A file with the profile alone (nclx box left out by --no-embed's counterpart: the profile taken off
  // a PNG of the signal and given as the file's own).
  Image pq_png;
  ASSERT_EQ(Run({"convert", Path("plate.exr"), Path("pq.png"), "--from", "ACEScg", "--to", kPQ, "--bits", "16"}).status, 0);
  pq_png = ReadImage(Path("pq.png"));
  pq_png.cicp.reset();
  WriteImageAtomic(Path("profile-only.heic"), pq_png);
  const HeifInfo info = ReadWithLibheif(Path("profile-only.heic"));
  EXPECT_FALSE(info.nclx);
  EXPECT_FALSE(info.icc.empty());
  EXPECT_EQ(EmbeddedInput("profile-only.heic"), kPQ);
}

// SDR files carry their ICC profile and no nclx box; 8-bit images stay 8 bits, --bits picks 8, 10 or
// 12, and alpha goes through.
TEST_F(HeifTest, SdrFilesKeepTheirProfileDepthAndAlpha) {
  ASSERT_EQ(Run({"convert", Path("plate.exr"), Path("p3.png"), "--from", "ACEScg", "--to", "Display P3", "--bits", "8"}).status, 0);
  const Image p3 = ReadImage(Path("p3.png"));
  const RunResult r = Run({"convert", Path("p3.png"), Path("p3.heic"), "--from", "Display P3", "--to", "Display P3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const HeifInfo info = ReadWithLibheif(Path("p3.heic"));
  EXPECT_EQ(info.bits, 8);
  EXPECT_EQ(info.icc, p3.icc);
  EXPECT_FALSE(info.nclx);
  EXPECT_EQ(EmbeddedInput("p3.heic"), "Display P3");
  const Image read = ReadImage(Path("p3.heic"));
  EXPECT_FALSE(read.cicp);
  EXPECT_EQ(read.type, SampleType::kU8);
  EXPECT_LT(Differences(Fractions(read), Fractions(p3)).first, 0.05);

  for (const auto& [file, bits] : {std::pair{"b8.heic", 8}, {"b10.heic", 10}, {"b12.heic", 12}, {"b8.avif", 8}, {"b12.avif", 12}}) {
    SCOPED_TRACE(file);
    const RunResult w = Run({"convert", Path("p3.png"), Path(file), "--from", "Display P3", "--to", kSrgb, "--bits",
                             std::to_string(bits)});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(ReadWithLibheif(Path(file)).bits, bits);
    EXPECT_EQ(ReadImage(Path(file)).bits, bits == 8 ? 16 : bits);
  }

  Image rgba = SmoothPlate(4, 1.0f);
  WriteImageAtomic(Path("rgba.exr"), rgba);
  ASSERT_EQ(Run({"convert", Path("rgba.exr"), Path("rgba.heic"), "--from", "ACEScg", "--to", kSrgb}).status, 0);
  EXPECT_TRUE(ReadWithLibheif(Path("rgba.heic")).alpha);
  const Image back = ReadImage(Path("rgba.heic"));
  ASSERT_EQ(back.channels, 4);
  const std::vector<float> got = Fractions(back), want = Fractions(rgba);
  double alpha = 0;
  for (std::size_t i = 3; i < got.size(); i += 4) alpha = std::max(alpha, std::fabs(double(got[i]) - double(want[i])));
  EXPECT_LT(alpha, 0.02);
}

// What HEIF cannot hold is refused in one sentence before anything is written; files that are not
// whole fail where they end.
TEST_F(HeifTest, RefusalsAreOneSentence) {
  ASSERT_EQ(Run({"convert", Path("plate.exr"), Path("good.heic"), "--from", "ACEScg", "--to", kPQ}).status, 0);
  const std::vector<uint8_t> good = ReadBytes(Path("good.heic"));
  WriteBytes(Path("short.heic"), std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(good.size() - 200)));
  WriteBytes(Path("headless.heic"), std::vector<uint8_t>(good.begin(), good.begin() + 40));
  // An ftyp of the AVIF brand whose compatible brands libheif takes none of: its message runs over two
  // lines, which the refusal joins into one.
  std::vector<uint8_t> brands = {0, 0, 0, 0x1c, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0, 'a', 'v'};
  brands.resize(732, 0);
  WriteBytes(Path("brands.heic"), brands);
  // Code points of BT.709 and sRGB's curve, and no profile: nothing to convert from.
  Image sdr = ReadImage(Path("good.heic"));
  sdr.icc.clear();
  sdr.cicp = std::array<uint8_t, 4>{1, 13, 0, 1};
  WriteImageAtomic(Path("nclx-only.heic"), sdr);
  ASSERT_EQ(ReadWithLibheif(Path("nclx-only.heic")).nclx, (std::array<int, 4>{1, 13, 6, 1}));
  ExpectErrors({
      {"16 bits", {"convert", "@/plate.exr", "@/o.heic", "--from", "ACEScg", "--to", kPQ, "--bits", "16"}, 2,
       {"HEIF files cannot hold --bits 16", "8-bit, 10-bit, 12-bit"}},
      {"float", {"convert", "@/plate.exr", "@/o.heic", "--from", "ACEScg", "--to", kPQ, "--bits", "float"}, 2,
       {"HEIF files cannot hold --bits float"}},
      {"10-bit AVIF", {"convert", "@/plate.exr", "@/o.avif", "--from", "ACEScg", "--to", kPQ, "--bits", "10"}, 2,
       {"AVIF files cannot hold --bits 10", "8-bit, 12-bit"}},
      {"compression", {"convert", "@/plate.exr", "@/o.heic", "--from", "ACEScg", "--to", kPQ, "--compression", "zip"}, 2,
       {"HEIF files take no --compression", "--quality"}},
      {"cut short", {"convert", "@/short.heic", "@/o.exr", "--from", "embedded", "--to", "ACEScg"}, 1,
       {"short.heic", "the file ends before its pixels do"}},
      {"headless", {"convert", "@/headless.heic", "@/o.exr", "--from", kPQ, "--to", "ACEScg"}, 1,
       {"the file ends before its pixels do"}},
      {"unsupported brands", {"convert", "@/brands.heic", "@/o.exr", "--from", kPQ, "--to", "ACEScg"}, 1,
       {"brands.heic", "HEIF read error"}},
      {"no signal", {"convert", "@/nclx-only.heic", "@/o.exr", "--from", "embedded", "--to", "ACEScg"}, 2,
       {"has no embedded ICC profile, and its nclx colour box names no signal of a built-in profile"}},
  });
}

// TINTWELL_OPENIMAGEIO_FORMATS=heif sends HEIF back to OpenImageIO, and `tintwell formats` says what
// each serves: libheif with its profile and three depths, OpenImageIO in 8 bits without a profile (and
// a deeper file is refused rather than written in 8 bits).
TEST_F(HeifTest, FormatsTellWhichLibraryServesHeif) {
  const auto heif_row = [&]() {
    const RunResult r = Run({"formats", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& f : nlohmann::json::parse(r.out))
      if (f["name"] == "heif") return f;
    return nlohmann::json();
  };
  const nlohmann::json direct = heif_row();
  EXPECT_EQ(direct["library"], "libheif");
  EXPECT_EQ(direct["icc"], true);
  EXPECT_EQ(direct["depths"], nlohmann::json({"8-bit", "10-bit", "12-bit"}));

  setenv("TINTWELL_OPENIMAGEIO_FORMATS", "heic", 1);
  const nlohmann::json served = heif_row();
  const RunResult deep = Run({"convert", Path("plate.exr"), Path("o.heic"), "--from", "ACEScg", "--to", kPQ, "--bits", "10"});
  const RunResult shallow = Run({"convert", Path("plate.exr"), Path("o8.heic"), "--from", "ACEScg", "--to", kSrgb, "--bits", "8"});
  unsetenv("TINTWELL_OPENIMAGEIO_FORMATS");
  EXPECT_EQ(served["library"], "OpenImageIO");
  EXPECT_EQ(served["icc"], false);
  EXPECT_EQ(served["depths"], nlohmann::json({"8-bit"}));
  EXPECT_EQ(deep.status, 2);
  EXPECT_THAT(deep.err, HasSubstr("HEIF files cannot hold --bits 10 (they hold 8-bit samples)"));
  ASSERT_EQ(shallow.status, 0) << shallow.err;
  EXPECT_THAT(shallow.out, ::testing::Not(HasSubstr("with its ICC profile")));
  EXPECT_EQ(ReadWithLibheif(Path("o8.heic")).bits, 8);
}

// libheif is loaded only by work on HEIF files: with its library missing, every other command works,
// and a HEIF file fails in one sentence naming the library file and why.
TEST_F(HeifTest, OnlyHeifFilesLoadTheHeifLibrary) {
  ASSERT_EQ(Run({"convert", Path("plate.exr"), Path("pq.heic"), "--from", "ACEScg", "--to", kPQ}).status, 0);
  const std::string missing = Path("absent/libtintwell_heif.so").string();
  ASSERT_EQ(setenv("TINTWELL_HEIF_LIBRARY", missing.c_str(), 1), 0);
  std::vector<RunResult> fine;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"formats"}, {"profiles", "--names"},
           {"convert", Path("plate.exr"), Path("pq.png"), "--from", "ACEScg", "--to", kPQ}})
    fine.push_back(RunRaw(args));
  const RunResult write = RunRaw({"convert", Path("plate.exr"), Path("o.heic"), "--from", "ACEScg", "--to", kPQ});
  const RunResult read = RunRaw({"convert", Path("pq.heic"), Path("o.exr"), "--from", "embedded", "--to", "ACEScg"});
  unsetenv("TINTWELL_HEIF_LIBRARY");
  for (const RunResult& r : fine) EXPECT_EQ(r.status, 0) << r.err;
  for (const RunResult& r : {write, read}) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("cannot load the image library '" + missing + "'"));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(fs::exists(Path("o.heic")));
}

}  // namespace
}  // namespace clitest
