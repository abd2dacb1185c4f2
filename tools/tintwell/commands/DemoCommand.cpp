// tintwell demo: what each effect is for, shown on the built-in chart: a wide-gamut conversion, a film
// scan, highlight compression at two amounts, and plots of the curves involved.
#include "tools/tintwell/commands/Commands.h"

#include <cmath>
#include <cstdio>

#include "converter/ConverterParams.h"
#include "platform/host/Host.h"
#include "tools/studio/charts/Chart.h"
#include "tools/studio/charts/Demo.h"
#include "tools/studio/charts/Plot.h"
#include "tools/studio/profiles/Profiles.h"

namespace tintwell::cli {
namespace {

constexpr const char* kWideGamut = "Display P3";
constexpr const char* kFilmScan = "Generic Film Scan (DPX Log)";
constexpr const char* kLinearSpace = "ACEScg";
constexpr int kRampPoints = 513;
constexpr double kRampTop = 8.0;
constexpr const char* kScanFile = "film-scan.dpx";
constexpr const char* kPQ = "Rec. ITU-R BT.2100 PQ";
constexpr const char* kHLG = "Rec. ITU-R BT.2100 HLG";
constexpr const char* kMasterFile = "hdr-master-pq.tif";

// A converter from one profile to another, picked by name as the user would in its menus.
// On a layer of its own, or last in the stack of `layer`.
corvane::EffectInstance& Converter(Session& session, corvane::Composition& comp, const std::string& from,
                                   const std::string& to, bool linearize_output, corvane::Layer* layer = nullptr) {
  corvane::EffectInstance& fx = session.AddInstance(comp, kConverterMatchName, layer);
  const auto pick = [&](ParamIndex index, const std::string& name) {
    const bool input_side = index == PARAM_INPUT_PROFILE;
    const SideChoice choice = ResolveProfileName(ReadProfileMenu(fx, input_side), name, nullptr, "", session.listener());
    if (choice.kind == SideChoice::Kind::kWorking) return;
    if (choice.kind != SideChoice::Kind::kMenu) throw Error("the demo's profile '" + name + "' is not in the menu");
    session.Check(fx, fx.PickPopup(index, choice.popup), "choosing '" + name + "'");
  };
  pick(PARAM_INPUT_PROFILE, from);
  pick(PARAM_OUTPUT_PROFILE, to);
  if (linearize_output) session.Check(fx, fx.PickCheckbox(PARAM_LINEARIZE_OUTPUT, true), "linearizing the output");
  return fx;
}

corvane::EffectInstance& Hdr(Session& session, corvane::Composition& comp, double amount,
                             corvane::Layer* layer = nullptr) {
  corvane::EffectInstance& fx = session.AddInstance(comp, kHdrMatchName, layer);
  session.Check(fx, fx.PickFloat(kHdrAmountParam, amount), "setting the amount");
  return fx;
}

// One row of gray R = G = B, from 0 to `top` in equal steps (or 0 to 1 when top is 1).
Image GrayRamp(double top) {
  Image ramp;
  ramp.width = kRampPoints;
  ramp.height = 1;
  ramp.channels = 3;
  ramp.type = SampleType::kF32;
  ramp.Allocate();
  float* row = ramp.Row<float>(0);
  for (int i = 0; i < kRampPoints; ++i) {
    const float v = float(top * i / (kRampPoints - 1));
    row[3 * i] = row[3 * i + 1] = row[3 * i + 2] = v;
  }
  return ramp;
}

std::vector<double> Green(const Image& row) {
  std::vector<double> values;
  for (int32_t i = 0; i < row.width; ++i) values.push_back(row.Row<float>(0)[std::size_t(i) * row.channels + 1]);
  return values;
}

// A 10-bit film scan of the scene whose linear light is `linear`, in the printing-density log encoding
// the film-scan profile decodes: reference white at code 685, reference black at 95, 0.002 density a
// code, negative gamma 0.6. Codes are held in 16 bits with their bits repeated, as a 10-bit file holds
// them.
Image TenBitScan(const Image& linear) {
  constexpr double kWhite = 685.0, kBlack = 95.0, kDensityPerCode = 0.002, kGamma = 0.6;
  const double black = std::pow(10.0, (kBlack - kWhite) * kDensityPerCode / kGamma);
  Image scan;
  scan.width = linear.width;
  scan.height = linear.height;
  scan.channels = 3;
  scan.type = SampleType::kU16;
  scan.bits = 10;
  scan.Allocate();
  for (int32_t y = 0; y < scan.height; ++y) {
    const float* in = linear.Row<float>(y);
    uint16_t* out = scan.Row<uint16_t>(y);
    for (int32_t x = 0; x < scan.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double v = std::max(0.0, double(in[std::size_t(x) * linear.channels + c]));
        const double code = kWhite + kGamma / kDensityPerCode * std::log10(v * (1.0 - black) + black);
        const long code10 = std::lround(std::clamp(code, 0.0, 1023.0));
        out[std::size_t(x) * 3 + c] = uint16_t((code10 << 6) | (code10 >> 4));
      }
  }
  return scan;
}

void WriteCsv(const std::filesystem::path& path, const std::string& header, const std::vector<std::vector<double>>& columns) {
  std::string text = header + "\n";
  char cell[32];
  for (std::size_t row = 0; row < columns.front().size(); ++row) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      std::snprintf(cell, sizeof cell, "%s%.9g", c ? "," : "", columns[c][row]);
      text += cell;
    }
    text += "\n";
  }
  WriteTextAtomic(path, text);
}

class DemoCommand final : public Command {
 public:
  const char* Name() const override { return "demo"; }
  const char* Summary() const override {
    return "Show what each effect does on a built-in chart: a contact sheet, the images and plots of the curves";
  }
  bool TouchesImages() const override { return true; }
  void Define(CLI::App& app) override {
    app.add_option("DIR", folder_, "Folder for the results (default: ./tintwell-demo)");
    app.footer(DemoFilesHelp());
  }
  int Run(const CommonOptions& common, Reporter& reporter) override;

 private:
  std::string folder_ = "tintwell-demo";
};

int DemoCommand::Run(const CommonOptions& common, Reporter& reporter) {
  const std::filesystem::path folder = folder_;
  Session session(common.Setup(), reporter);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::is_directory(folder, ec))
    throw Error("cannot make the folder '" + folder.string() + "'" + (ec ? ": " + ec.message() : ""));
  std::vector<std::string> written;
  const auto write = [&](const std::string& name, const Image& image, const WriteOptions& options = {}) {
    WriteImageAtomic(folder / name, image, options);
    written.push_back(name);
  };

  // The project: the working space is the default of gamma 2.2 (sRGB). The wide-gamut converter is the
  // one the saved project holds.
  corvane::Composition& comp = session.NewComposition({});
  corvane::EffectInstance& p3_to_working = Converter(session, comp, kWideGamut, "working", false);
  const std::vector<uint8_t> working = session.WorkingSpaceProfile(comp);

  // 1. Wide gamut: the chart's values taken as Display P3 and converted to the working space, beside the
  // same values shown as they are.
  Image chart = MakeDemoChart();
  chart.icc = session.ConverterProfile(p3_to_working, comp, true, false);
  write("wide-gamut-p3.exr", chart);
  Image p3_converted = session.RenderImage({{&p3_to_working}, working, "converting"}, chart, 32, 0);
  write("wide-gamut-p3-to-srgb.exr", p3_converted);
  chart.icc = working;

  // 2. Film scan: the chart's linear light encoded as a 10-bit printing-density log scan, written as a
  // 10-bit DPX, read back and converted with the film-scan profile to the working space.
  corvane::Composition& scan_comp = session.NewComposition({});
  corvane::EffectInstance& to_linear = Converter(session, scan_comp, "working", "working", true);
  corvane::EffectInstance& from_log = Converter(session, scan_comp, kFilmScan, "working", false);
  Image scan = TenBitScan(session.RenderImage({{&to_linear}, {}, "linearizing"}, chart, 32, 0));
  scan.icc = session.ConverterProfile(from_log, scan_comp, true, false);
  WriteOptions ten_bits;
  ten_bits.bits = 10;
  write(kScanFile, scan, ten_bits);
  const Image scan_read = ReadImage(folder / kScanFile);
  Image scan_converted = session.RenderImage({{&from_log}, working, "converting"}, scan_read, 32, 0);
  write("film-scan-to-srgb.exr", scan_converted);

  // 3. Highlight compression of the chart's HDR ramps, at the default amount and at half of it.
  corvane::Composition& hdr_comp = session.NewComposition({});
  corvane::EffectInstance& hdr_full = Hdr(session, hdr_comp, 100.0);
  corvane::EffectInstance& hdr_half = Hdr(session, hdr_comp, 50.0);
  Image hdr100 = session.RenderImage({{&hdr_full}, working, "compressing"}, chart, 32, 0);
  Image hdr50 = session.RenderImage({{&hdr_half}, working, "compressing"}, chart, 32, 0);
  write("hdr-amount-100.exr", hdr100);
  write("hdr-amount-50.exr", hdr50);

  // 4. HDR delivery: the chart's values as linear light (ACEScg, 1.0 at reference white) delivered as
  // a 16-bit Rec. 2100 PQ master, and its SDR version from that master: into linear light, highlight
  // compression, then sRGB, the three effects on one layer of a project of their own (saved, it bakes
  // into the SDR display LUT of PQ: tintwell lut --project).
  ProjectSettings delivery_settings;
  delivery_settings.working_space = kLinearSpace;
  corvane::Composition& delivery_comp = session.NewComposition(delivery_settings);
  corvane::EffectInstance& to_pq = Converter(session, delivery_comp, "working", kPQ, false);
  Image linear_chart = MakeDemoChart();
  linear_chart.icc = session.WorkingSpaceProfile(delivery_comp);
  const std::vector<uint8_t> pq_icc = session.ConverterProfile(to_pq, delivery_comp, false, false);
  WriteOptions sixteen_bits;
  sixteen_bits.bits = 16;
  write(kMasterFile, session.RenderImage({{&to_pq}, pq_icc, "mastering"}, linear_chart, 32, 0), sixteen_bits);
  const Image master = ReadImage(folder / kMasterFile);
  corvane::Composition& sdr_comp = session.NewComposition(delivery_settings);
  corvane::EffectInstance& from_pq = Converter(session, sdr_comp, kPQ, "working", false);
  corvane::EffectInstance& sdr_compress = Hdr(session, sdr_comp, 100.0, &from_pq.layer());
  corvane::EffectInstance& to_sdr = Converter(session, sdr_comp, "working", "sRGB IEC61966-2.1", false, &from_pq.layer());
  Image sdr = session.RenderImage({{&from_pq, &sdr_compress, &to_sdr}, working, "making the SDR version"}, master, 32, 0);
  write("hdr-master-sdr.exr", sdr);

  Image sheet = MakeContactSheet(
      {{"THE CHART: ITS VALUES TAKEN AS DISPLAY P3, SHOWN AS THEY ARE (NOT CONVERTED)", &chart},
       {"DISPLAY P3 TO SRGB: COLOR PROFILE CONVERTER, RELATIVE COLORIMETRIC", &p3_converted},
       {"A 10-BIT LOG FILM SCAN OF THE CHART, SHOWN AS IT IS (NOT CONVERTED)", &scan_read},
       {"THE SCAN CONVERTED: GENERIC FILM SCAN (DPX LOG) TO SRGB, SCENE-REFERRED COMPENSATION ON", &scan_converted},
       {"HDR HIGHLIGHT COMPRESSION, AMOUNT 100% (THE DEFAULT)", &hdr100},
       {"HDR HIGHLIGHT COMPRESSION, AMOUNT 50%", &hdr50},
       {"THE CHART AS ACESCG LIGHT, DELIVERED AS A REC. 2100 PQ MASTER (16-BIT), SHOWN AS PQ CODES", &master},
       {"ITS SDR VERSION: PQ TO ACESCG, HDR HIGHLIGHT COMPRESSION 100%, ACESCG TO SRGB", &sdr}},
      2, 2);
  sheet.icc = working;
  write("contact-sheet.png", sheet);

  // 5. The curves, from the effects' own output. Highlight compression in a linear working space, so
  // that its input is linear light and its knee sits where the engine puts it.
  ProjectSettings linear_settings;
  linear_settings.working_space = kLinearSpace;
  corvane::Composition& curve_comp = session.NewComposition(linear_settings);
  corvane::EffectInstance& curve_full = Hdr(session, curve_comp, 100.0);
  corvane::EffectInstance& curve_half = Hdr(session, curve_comp, 50.0);
  const std::vector<uint8_t> linear_icc = session.WorkingSpaceProfile(curve_comp);
  Image ramp = GrayRamp(kRampTop);
  ramp.icc = linear_icc;
  const std::vector<double> input = Green(ramp);
  const std::vector<double> full = Green(session.RenderImage({{&curve_full}, linear_icc, "compressing"}, ramp, 32, 0));
  const std::vector<double> half = Green(session.RenderImage({{&curve_half}, linear_icc, "compressing"}, ramp, 32, 0));
  WriteCsv(folder / "hdr-curve.csv", "input,amount_100,amount_50", {input, full, half});
  written.push_back("hdr-curve.csv");
  const std::vector<PlotCurve> hdr_curves = {
      {"NO COMPRESSION", input, input, 140, 140, 140},
      {"AMOUNT 50%", input, half, 120, 180, 255},
      {"AMOUNT 100%", input, full, 255, 140, 60},
  };
  write("hdr-curve.png", DrawPlot(HdrCurveAxes(false), hdr_curves));
  write("hdr-curve-log.png", DrawPlot(HdrCurveAxes(true), hdr_curves));

  // Transfer curves: code values of each profile converted to its own linear variant.
  corvane::Composition& trc_comp = session.NewComposition({});
  Image codes = GrayRamp(1.0);
  const struct {
    const char* name;
    const char* label;
    uint8_t r, g, b;
    double white_code;   // the code of reference white in the linear variant's own units; 0: it is at 1
  } profiles[] = {
      {"sRGB IEC61966-2.1", "SRGB IEC61966-2.1 AND DISPLAY P3 (ONE CURVE)", 255, 140, 60, 1.0},
      {kFilmScan, "GENERIC FILM SCAN (DPX LOG)", 120, 180, 255, 685.0 / 1023.0},
      {kPQ, "REC. 2100 PQ (TOP 10000 CD/M2)", 120, 230, 120, 0.0},
      {kHLG, "REC. 2100 HLG (1000 CD/M2 DISPLAY)", 230, 110, 230, 0.0},
  };
  std::vector<PlotCurve> trc_curves;
  std::vector<std::vector<double>> trc_columns = {Green(codes)};
  for (const auto& p : profiles) {
    corvane::EffectInstance& fx = Converter(session, trc_comp, p.name, p.name, true);
    codes.icc = session.ConverterProfile(fx, trc_comp, true, false);
    std::vector<double> linear = Green(session.RenderImage({{&fx}, {}, "linearizing"}, codes, 32, 0));
    // An SDR profile's linear variant counts light in its own units, where code 1 is 1; shown relative
    // to the profile's reference white (code 1 but for the film scan's code 685 of 1023). The HDR
    // signals' linear variants already hold reference white at 1.
    if (p.white_code > 0.0) {
      const double at = p.white_code * (kRampPoints - 1);
      const std::size_t i = std::min<std::size_t>(std::size_t(at), linear.size() - 2);
      const double white = linear[i] + (linear[i + 1] - linear[i]) * (at - double(i));
      for (double& v : linear) v /= white;
    }
    trc_curves.push_back({p.label, trc_columns.front(), linear, p.r, p.g, p.b});
    trc_columns.push_back(linear);
  }
  WriteCsv(folder / "transfer-curves.csv", "code,srgb,film_scan_relative_to_code_685,pq,hlg", trc_columns);
  written.push_back("transfer-curves.csv");
  write("transfer-curves.png", DrawPlot(TransferCurveAxes(), trc_curves));

  for (const auto& [project, name] :
       {std::pair{&comp.project(), "demo.tintwell"}, std::pair{&sdr_comp.project(), "hdr-master-sdr.tintwell"}}) {
    try {
      session.host().SaveProject(*project, folder / name);
      written.push_back(name);
    } catch (const std::exception& error) {
      throw Error("cannot save the project '" + (folder / name).string() + "': " + error.what());
    }
  }
  std::string list;
  for (const auto& name : written) list += (list.empty() ? "" : ", ") + name;
  reporter.Wrote(folder, written,
                 "Wrote " + std::to_string(written.size()) + " files to " + folder.string() + ": " + list +
                     " (tintwell demo --help says what each shows)");
  return session.Close();
}

}  // namespace

std::unique_ptr<Command> MakeDemoCommand() { return std::make_unique<DemoCommand>(); }

}  // namespace tintwell::cli
