// tintwell lut: bakes a conversion, or the effect stack of a saved project, into LUT files and an
// OpenColorIO config (tools/studio/lut/Bake.h), and reports the files, the warnings and what --verify
// measured.
#include "tools/tintwell/commands/Commands.h"

#include "tools/studio/lut/Bake.h"

namespace tintwell::cli {
namespace {

// Bakes either the conversion given by options or a saved project's effects, and reports the
// result. The options stay strings: Validate turns them into BakeSettings through Settings() to
// refuse bad ones early, and Run builds the same settings again before it checks the destinations,
// opens the session and bakes.
class LutCommand final : public Command {
 public:
  const char* Name() const override { return "lut"; }
  const char* Summary() const override {
    return "Bake a conversion or a project's effects into a 3D LUT (.cube, .spi3d, .clf) or an OpenColorIO config";
  }
  void Define(CLI::App& app) override {
    app.add_option("OUT", output_,
                   "The LUT file: .cube (with a .shaper.cube beside it where the conversion needs a shaper), .spi3d "
                   "(with a .spi1d shaper beside it) or .clf");
    // A saved project brings its own converter and color settings: it excludes every option of the
    // conversion.
    const std::size_t before = app.get_options().size();
    conversion_.Define(app, false);
    // Taken after the conversion has added its options and before --project exists, so the entries
    // from index before onward are exactly the conversion's. OUT lies below that index and can be
    // used with --project. An option added between these steps would be excluded too.
    const std::vector<CLI::Option*> conversion_options = app.get_options({});
    CLI::Option* project =
        app.add_option("--project", project_file_, "Bake the effect stack of a saved project instead of --from/--to")
            ->type_name("FILE");
    // CLI11 records an exclusion on both options, so the order in which they are given does not
    // matter.
    for (std::size_t i = before; i < conversion_options.size(); ++i) project->excludes(conversion_options[i]);
    app.add_option("--size", size_, "Lattice points per axis, 17 to 129 (default: 65)")->type_name("N");
    app.add_option("--shaper", shaper_,
                   "Input spacing: auto (log2 for linear and HDR inputs, none for PQ and HLG signals, else the "
                   "conversion's tone curve), none, "
                   "curve (the conversion's tone curve along the gray axis) or log2")
        ->type_name("auto|none|curve|log2");
    app.add_option("--range", range_,
                   "The inputs to cover: the log2 shaper's span (default 2^-10,2^6), or with --shaper none the "
                   "table's input range")
        ->type_name("MIN,MAX");
    app.add_option("--cube-style", cube_style_,
                   "How a .cube carries a shaper: split (default: the 3D table alone, which every reader takes, and the "
                   "shaper in a 1D NAME.shaper.cube applied first) or combined (one file with both sections, which "
                   "grading applications read and other readers misread)")
        ->type_name("split|combined");
    app.add_option("--clf-depth", clf_depth_, "Samples of the CLF file's 3D table: half or float (default)")
        ->type_name("half|float");
    app.add_option("--ocio", ocio_,
                   "Also write an OpenColorIO config into DIR: config.ocio with the two color spaces and the LUT "
                   "(OUT's format, else .clf) beside it")
        ->type_name("DIR");
    app.add_option("--verify", verify_,
                   "Apply the written LUTs with OpenColorIO to IMAGE and report their error against the direct conversion")
        ->type_name("IMAGE");
  }

  void Validate() override {
    if (clf_depth_) ParseChoice("--clf-depth", *clf_depth_, kClfDepthWords);
    if (cube_style_) ParseChoice("--cube-style", *cube_style_, kCubeStyleWords);
    const BakeSettings settings = Settings();
    // Tests the option itself and not settings.cube_style, which is split by default and so cannot
    // tell whether the user asked for a style. A missing OUT, as in a run with only --ocio, is
    // refused here as well.
    if (cube_style_ && (!output_ || LutFormatFromPath(*output_) != LutFormat::kCube))
      throw UsageError("--cube-style goes with a .cube OUT");
    CheckBakeSettings(settings);
    // With --project the conversion's options are excluded and stay empty, so requiring --from and
    // --to would refuse every project.
    if (!project_file_) {
      if (conversion_.from.empty() || conversion_.to.empty())
        throw UsageError("lut needs --from and --to, or --project FILE");
      conversion_.Validate();
      // An embedded profile can only come from an image, and Run passes Prepare a null input
      // because a bake has none.
      if (conversion_.FromEmbedded())
        throw UsageError("--from embedded needs an image; name the profile, or give its ICC file");
    }
  }

  int Run(const CommonOptions& common, Reporter& reporter) override;

 private:
  // Options that were not given leave the defaults of BakeSettings in place, except the cube style
  // and the CLF depth, which are set either way. Nothing parsed is stored, so Validate and Run can
  // both call this.
  BakeSettings Settings() const {
    BakeSettings settings;
    if (output_) settings.output = *output_;
    if (ocio_) settings.ocio = *ocio_;
    if (size_) settings.size = ParseWholeNumber("--size", *size_, kLutMinSize, kLutMaxSize);
    if (shaper_) settings.shaper = kShaperWords[ParseChoice("--shaper", *shaper_, kShaperWords)];
    if (range_) settings.range = ParseRange("--range", *range_);
    // ParseChoice returns the position in the word list, so the 1 here and the 0 for half below
    // depend on the order of kCubeStyleWords and kClfDepthWords. Without the option the result is
    // split, and for the CLF depth it is float.
    settings.cube_style = cube_style_ && ParseChoice("--cube-style", *cube_style_, kCubeStyleWords) == 1 ? CubeStyle::kCombined
                                                                                                   : CubeStyle::kSplit;
    settings.clf_half = clf_depth_ && ParseChoice("--clf-depth", *clf_depth_, kClfDepthWords) == 0;
    if (verify_) settings.verify = *verify_;
    return settings;
  }

  std::optional<std::string> output_, project_file_, size_, shaper_, range_, cube_style_, clf_depth_, ocio_, verify_;
  ConvertArguments conversion_;
};

int LutCommand::Run(const CommonOptions& common, Reporter& reporter) {
  const BakeSettings settings = Settings();
  // Done here and not in Validate, and ahead of the session, so a refused destination stops the
  // run before a project is opened or a conversion prepared.
  CheckBakeDestinations(settings);
  Session session(common.Setup(), reporter);
  const PreparedWork work =
      project_file_ ? OpenProjectWork(session, *project_file_) : conversion_.Prepare(session, nullptr);
  // The callback passes a report on to the reporter during the bake; the report returned at the
  // end goes to EndLut.
  const LutReport report = BakeLut(session, work, settings, [&](const LutReport& written) { reporter.LutWritten(written); });
  reporter.EndLut(report);
  // EndLut comes first so that a failed bake is still reported in full. The error then carries the
  // exit status from the report in place of the one Close would give.
  if (report.status == "error") throw Error(report.error, report.exit_status);
  return session.Close();
}

}  // namespace

std::unique_ptr<Command> MakeLutCommand() { return std::make_unique<LutCommand>(); }

}  // namespace tintwell::cli
