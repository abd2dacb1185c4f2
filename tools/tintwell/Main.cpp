// tintwell: the command-line host of the Tintwell module. One program with subcommands; every one
// loads Tintwell.so through the platform runtime and drives it as the host application does.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <string>

#include "tools/tintwell/Chart.h"
#include "tools/tintwell/Image.h"
#include "tools/tintwell/Pixels.h"
#include "tools/tintwell/Progress.h"
#include "tools/tintwell/Sequence.h"
#include "tools/tintwell/Session.h"

using namespace tintwell::cli;

namespace {

constexpr int kExitUsage = 2;

struct CommonOptions {
  std::string module;
  std::vector<std::string> profile_dirs;
  bool check_leaks = false;
  bool no_progress = false;
  long interrupt_at_row = -1;
};

void AddCommonOptions(CLI::App* app, CommonOptions& common, bool profile_dirs = true) {
  app->add_option("--module", common.module, "Load this build of Tintwell.so instead of the installed one")
      ->type_name("PATH");
  if (profile_dirs)
    app->add_option("--profile-dir", common.profile_dirs,
                    "A folder of ICC profiles, searched recursively (repeatable; default: the system's color folders)")
        ->type_name("DIR");
  app->add_flag("--check-leaks", common.check_leaks, "Fail when the host has objects left alive at exit")->group("");
  app->add_flag("--no-progress", common.no_progress, "Never draw a progress bar");
  app->add_option("--interrupt-at-row", common.interrupt_at_row, "Act as if Ctrl-C came at that row")->group("");
}

void AddProjectOptions(CLI::App* app, ProjectSettings& project) {
  app->add_option_function<std::string>(
         "--working-space", [&project](const std::string& p) { project.working_space = p; },
         "The project's working-space profile, by description (default: none, by working gamma)")
      ->type_name("P");
  static const std::map<std::string, OCH_KRO_WorkingGamma> gammas = {{"2.2", OCH_KRO_WorkingGamma_2_2},
                                                                     {"2.4", OCH_KRO_WorkingGamma_2_4}};
  app->add_option("--working-gamma", project.working_gamma,
                  "Working gamma used when no working space is set: 2.2 (sRGB) or 2.4 (BT.709 gamma 2.4)")
      ->transform(CLI::CheckedTransformer(gammas).description(""))
      ->type_name("2.2|2.4");
}

void AddFrameOptions(CLI::App* app, FrameJob& job, bool save_project) {
  app->add_option("IN", job.input, "Input image (.png, .tif, .exr) or frame pattern (shot.%04d.exr)")->required();
  app->add_option("OUT", job.output, "Output image or frame pattern; its extension picks the format")->required();
  app->add_option_function<int>("--depth", [&job](const int& d) { job.depth = d; },
                                "World depth: 8, 16 or 32 (float); default: the input's depth")
      ->check(CLI::IsMember({8, 16, 32}).description(""))
      ->type_name("8|16|32");
  app->add_option_function<std::string>("--frames", [&job](const std::string& f) { job.frames = f; },
                                        "Frame range A-B for frame patterns")
      ->type_name("A-B");
  app->add_option("--jobs", job.jobs, "Threads that render (default: one per processor); frames and the rows of each frame are shared among them")
      ->check(CLI::Range(1, 1024).description(""))
      ->type_name("N");
  if (save_project)
    app->add_option_function<std::string>("--save-project", [&job](const std::string& p) { job.save_project = p; },
                                          "Save the project (effect settings and embedded profiles) to FILE")
        ->type_name("FILE");
}

struct ChartOptions {
  std::string output;
  std::string size = "768x432";
  std::optional<std::string> frames;
};

// "WxH" with both sides from 1 to 16384.
std::pair<int32_t, int32_t> ParseSize(const std::string& text) {
  int w = 0, h = 0;
  char x = 0, rest = 0;
  if (std::sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &rest) != 3 || (x != 'x' && x != 'X') || w < 1 || h < 1 ||
      w > 16384 || h > 16384)
    throw CliError("--size expects WIDTHxHEIGHT with sides from 1 to 16384, not '" + text + "'");
  return {w, h};
}

// Writes the demo chart, or a sequence of it: frame f is the chart turned f * 8 pixels to the left, so
// that every frame differs. No module is loaded.
int WriteCharts(const ChartOptions& options) {
  const auto [width, height] = ParseSize(options.size);
  const bool pattern = IsFramePattern(options.output);
  if (pattern != bool(options.frames))
    throw CliError(pattern ? "a frame pattern needs --frames A-B" : "--frames needs OUT as a frame pattern (like chart.%04d.exr)");
  FormatFromPath(FormatFrame(options.output, 0));
  const FrameRange range = options.frames ? ParseFrameRange(*options.frames) : FrameRange{};
  Image chart = MakeDemoChart(width, height);
  if (FormatFromPath(FormatFrame(options.output, 0)) == FileFormat::kPng) {
    // PNG holds integers: the chart clipped to 0..1 in 16 bits.
    std::vector<float> world(std::size_t(width) * std::size_t(height) * 4);
    const WorldPixels pixels{world.data(), std::ptrdiff_t(width) * 16, width, height, 32};
    ImageToWorld(chart, pixels);
    chart.type = SampleType::kU16;
    chart.Allocate();
    WorldToImage(pixels, chart);
  }
  Image frame = chart;
  const std::size_t pixel = Image::SampleBytes(chart.type) * std::size_t(chart.channels);
  for (int f = range.first; f <= range.last; ++f) {
    const std::size_t shift = std::size_t(f) * 8 % std::size_t(width) * pixel;
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* src = chart.Row<uint8_t>(y);
      uint8_t* dst = frame.Row<uint8_t>(y);
      std::memcpy(dst, src + shift, chart.RowBytes() - shift);
      std::memcpy(dst + chart.RowBytes() - shift, src, shift);
    }
    WriteImageAtomic(FormatFrame(options.output, f), frame);
  }
  if (pattern)
    std::printf("Wrote %d charts of %dx%d: %s (frames %d-%d)\n", range.count(), width, height, options.output.c_str(),
                range.first, range.last);
  else
    std::printf("Wrote a chart of %dx%d: %s\n", width, height, options.output.c_str());
  return 0;
}

HostSetup MakeSetup(const CommonOptions& common) {
  HostSetup setup;
  setup.module = common.module;
  for (const auto& dir : common.profile_dirs) setup.profile_dirs.emplace_back(dir);
  setup.check_leaks = common.check_leaks;
  setup.progress = !common.no_progress;
  setup.interrupt_at_row = common.interrupt_at_row;
  return setup;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tintwell: color profile conversion and HDR highlight compression with the Tintwell effects.\n"
               "Loads Tintwell.so and drives it exactly as the host application does."};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Help for every subcommand");
  CommonOptions common;
  app.add_option("--module", common.module, "Load this build of Tintwell.so instead of the installed one");

  CLI::App* effects = app.add_subcommand("effects", "List the effects the module registered, with their setup");
  AddCommonOptions(effects, common, false);
  CLI::App* about = app.add_subcommand("about", "Show the about text of both effects");
  AddCommonOptions(about, common, false);

  std::optional<std::string> side;
  CLI::App* profiles = app.add_subcommand("profiles", "List the profile menu of the converter with its popup values");
  profiles->add_option_function<std::string>("--side", [&side](const std::string& s) { side = s; },
                                             "Only the input or the output menu")
      ->check(CLI::IsMember({"input", "output"}).description(""))
      ->type_name("input|output");
  AddCommonOptions(profiles, common);

  ConvertOptions convert_options;
  FrameJob convert_job;
  CLI::App* convert = app.add_subcommand("convert", "Convert images between ICC profiles (Color Profile Converter)");
  AddFrameOptions(convert, convert_job, true);
  convert->add_option("--from", convert_options.from,
                      "Input profile: a menu entry, 'working', 'embedded' (the image's own) or an ICC file")
      ->required()
      ->type_name("P");
  convert->add_option("--to", convert_options.to, "Output profile: a menu entry, 'working' or an ICC file")
      ->required()
      ->type_name("P");
  convert->add_flag("--linearize-input", convert_options.linearize_input, "Use the linear variant of the input profile");
  convert->add_flag("--linearize-output", convert_options.linearize_output, "Use the linear variant of the output profile");
  static const std::map<std::string, int> intents = {{"perceptual", 1}, {"saturation", 2}, {"relative", 3}, {"absolute", 4}};
  convert->add_option("--intent", convert_options.intent, "Rendering intent (default: relative)")
      ->transform(CLI::CheckedTransformer(intents, CLI::ignore_case).description(""))
      ->type_name("perceptual|saturation|relative|absolute");
  bool no_bpc = false;
  convert->add_flag("--no-bpc", no_bpc, "Turn black point compensation off");
  static const std::map<std::string, int> scene_modes = {{"project", 1}, {"on", 2}, {"off", 3}};
  convert->add_option("--scene-referred", convert_options.scene_referred,
                      "Scene-referred profile compensation (default: project)")
      ->transform(CLI::CheckedTransformer(scene_modes, CLI::ignore_case).description(""))
      ->type_name("project|on|off");
  AddProjectOptions(convert, convert_options.project);
  AddCommonOptions(convert, common);

  HdrOptions hdr_options;
  FrameJob hdr_job;
  CLI::App* hdr = app.add_subcommand("hdr", "Compress HDR highlights in the working space (HDR Highlight Compression)");
  AddFrameOptions(hdr, hdr_job, true);
  hdr->add_option("--amount", hdr_options.amount, "Blend with the input, 0 to 100 percent (default: 100)")
      ->check(CLI::Range(0.0, 100.0).description(""))
      ->type_name("0..100");
  AddProjectOptions(hdr, hdr_options.project);
  AddCommonOptions(hdr, common);

  std::string render_project;
  FrameJob render_job;
  CLI::App* render = app.add_subcommand("render", "Open a saved project, render images with it and print its Info text");
  render->add_option("PROJECT", render_project, "A project saved with --save-project")->required();
  AddFrameOptions(render, render_job, false);
  AddCommonOptions(render, common);

  std::string info_project;
  CLI::App* info = app.add_subcommand("info", "Open a saved project and print the Info text of its converter");
  info->add_option("PROJECT", info_project, "A project saved with --save-project")->required();
  AddCommonOptions(info, common);

  std::string demo_folder = "tintwell-demo";
  CLI::App* demo = app.add_subcommand("demo", "Render the built-in chart through both effects and write a contact sheet");
  demo->add_option("DIR", demo_folder, "Folder for the results (default: ./tintwell-demo)");
  AddCommonOptions(demo, common);

  ChartOptions chart_options;
  CLI::App* chart = app.add_subcommand("chart", "Write the built-in test chart (or a sequence of it) at any size");
  chart->add_option("OUT", chart_options.output, "Output image or frame pattern (chart.%04d.exr)")->required();
  chart->add_option("--size", chart_options.size, "Width and height (default: 768x432)")->type_name("WxH");
  chart->add_option_function<std::string>("--frames", [&chart_options](const std::string& f) { chart_options.frames = f; },
                                          "Frame range A-B for a frame pattern; frame f is turned by 8f pixels")
      ->type_name("A-B");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "tintwell: %s (see 'tintwell --help')\n", e.what());
    return kExitUsage;
  }
  convert_options.black_point_compensation = !no_bpc;

  try {
    if (*chart) return WriteCharts(chart_options);
    Session session(MakeSetup(common));
    int status = 0;
    if (*effects) status = session.Effects();
    else if (*about) status = session.About();
    else if (*profiles) status = session.Profiles(side);
    else {
      InstallInterruptHandler();
      if (*convert) status = session.Convert(convert_options, convert_job);
      else if (*hdr) status = session.Hdr(hdr_options, hdr_job);
      else if (*render) status = session.Render(render_project, render_job);
      else if (*info) status = session.Info(info_project);
      else if (*demo) status = session.Demo(demo_folder);
    }
    const int close_status = session.Close();
    return status != 0 ? status : close_status;
  } catch (const CliError& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "tintwell: %s\n", error.what());
    return error.exit_code();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "tintwell: out of memory\n");
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tintwell: %s\n", error.what());
    return 1;
  }
}
