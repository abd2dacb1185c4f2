/*
 * Turns command-line text into checked values for the session and the job. The Define methods bind
 * CLI11 options to members of the argument structs, so those objects must stay in place until
 * parsing is over. Most options are kept as optional text and parsed only when an accessor such as
 * Depth, Write or Jobs is called, which throws a usage error for a bad value. Files pairs inputs
 * with outputs, and Write builds on it because each output's format limits the sample depths and
 * compressions. Validate runs the checks alone, while Plan runs them and then asks PlanFrames for
 * the frames.
 */
#include "tools/tintwell/Command.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/base/Values.h"
#include "tools/studio/session/Work.h"
#include "tools/studio/images/FormatTable.h"

namespace tintwell::cli {

HostSetup CommonOptions::Setup() const {
  HostSetup setup;
  setup.module = module;
  for (const auto& dir : profile_dirs) setup.profile_dirs.emplace_back(dir);
  setup.check_leaks = check_leaks;
  setup.progress = !no_progress && !quiet;
  setup.interrupt_at_row = interrupt_at_row;
  return setup;
}

// Quiet wins when both --quiet and --verbose are set.
OutputMode CommonOptions::Mode() const {
  return {quiet ? Verbosity::kQuiet : verbose ? Verbosity::kVerbose : Verbosity::kNormal, json};
}

// Splits at the first 'x' in either case and reads both halves as whole numbers. "1920x1080"
// splits at position 4 into 1920 and 1080. A second 'x' stays in the right half and makes it fail.
std::pair<int32_t, int32_t> ParseSize(const std::string& option, const std::string& value) {
  const auto bad = [&] {
    return UsageError(option + " must be WIDTHxHEIGHT with sides from 1 to 16384 (like 1920x1080), not '" + value + "'");
  };
  const std::size_t x = Lower(value).find('x');
  if (x == std::string::npos) throw bad();
  int sides[2] = {0, 0};
  const std::string parts[2] = {value.substr(0, x), value.substr(x + 1)};
  for (int i = 0; i < 2; ++i) {
    // from_chars skips no spaces and reports overflow through ec. Comparing `stop` with the end
    // refuses trailing characters, so "1080p" fails although 1080 was read.
    const auto [stop, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), sides[i]);
    if (parts[i].empty() || ec != std::errc() || stop != parts[i].data() + parts[i].size() || sides[i] < 1 ||
        sides[i] > 16384)
      throw bad();
  }
  return {sides[0], sides[1]};
}

// ParseChoice gives a position in the list, so stoi only ever sees one of these three words.
int ParseDepth(const std::string& value) {
  static const std::vector<std::string> depths = {"8", "16", "32"};
  return std::stoi(depths[ParseChoice("--depth", value, depths)]);
}

// Each side is a number or BASE^EXPONENT: "2^-1,10" gives 0.5 and 10. The helpers return false for
// bad text, so one message covers every malformed form.
std::pair<double, double> ParseRange(const std::string& option, const std::string& value) {
  const auto number = [](const std::string& text, double& v) {
    // from_chars takes a minus but no leading plus, so a plus is stepped over first.
    const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
    const auto [stop, ec] = std::from_chars(begin, text.data() + text.size(), v);
    // The whole text must be used up. The finite test is needed because from_chars also accepts
    // "inf" and "nan".
    return !text.empty() && ec == std::errc() && stop == text.data() + text.size() && std::isfinite(v);
  };
  const auto power = [&](const std::string& text, double& v) {
    // The first caret splits the text, so "2^3^2" is refused: its exponent part "3^2" is not a
    // plain number.
    const std::size_t caret = text.find('^');
    if (caret == std::string::npos) return number(text, v);
    double base = 0, exponent = 0;
    if (!number(text.substr(0, caret), base) || !number(text.substr(caret + 1), exponent)) return false;
    v = std::pow(base, exponent);
    // Two good numbers can still give no usable power: 10^400 overflows to infinity, and a
    // negative base with a fractional exponent gives NaN.
    return std::isfinite(v);
  };
  // The first comma splits the value. A third number, as in "1,2,3", ends up in the upper part and
  // fails there.
  const std::size_t comma = value.find(',');
  double low = 0, high = 0;
  if (comma == std::string::npos || !power(value.substr(0, comma), low) || !power(value.substr(comma + 1), high))
    throw UsageError(option + " expects MIN,MAX (numbers such as 0.0009765625,64 or 2^-10,2^6), not '" + value + "'");
  // Equal ends are refused as well, so callers can divide by high - low.
  if (!(low < high)) throw UsageError(option + " needs MIN below MAX, not '" + value + "'");
  return {low, high};
}

// The same word can be right for one format and wrong for another, so it is parsed against the
// format of the output's name. For a name whose format is not in the table the result is empty and
// the value is not checked.
std::optional<Compression> ParseOutputCompression(const std::string& value, const std::string& output) {
  const std::optional<FileFormat> format = format_table::TableFormatOf(output);
  if (!format) return std::nullopt;
  return ParseCompression(*format, value);
}

void DefineCompressionOption(CLI::App& app, std::optional<std::string>& compression) {
  app.add_option("--compression", compression,
                 "Output file compression, as the format has them: TIFF none, lzw, zip[:1-9] (alias deflate) or "
                 "packbits (default: a TIFF input's own, else zip); OpenEXR none, rle, zips[:1-9], zip[:1-9] "
                 "(default), piz, pxr24, b44, b44a, dwaa[:1-1000] or dwab[:1-1000]; PNG zip:0 to zip:9 (default "
                 "zip:6); Targa none (default) or rle; DPX and BMP none")
      ->type_name("NAME[:LEVEL]");
}

// A file name that begins with '-' is taken for an option, and the parser then complains of a
// missing or unexpected argument. This looks for such a word and explains it: "-shot.%04d.exr" is
// reported, while "--amount=0.5" is passed over because its part before '=' holds none of the
// telltale characters.
std::string ParseErrorMessage(const CLI::ParseError& error, int argc, const char* const* argv) {
  const std::string what = error.what();
  // The test relies on the wording of CLI11's messages. If that wording changes, the hint is lost
  // but the plain message still appears.
  if (what.find(" is required") != std::string::npos || what.find("not expected") != std::string::npos) {
    for (int i = 1; i < argc; ++i) {
      const std::string word = argv[i];
      // Words after "--" are names already and cannot have been mistaken for options.
      if (word == "--") break;
      // Options never hold a '.', '/' or '%' before an '=', and numbers are values: "-0.5".
      const std::string name = word.substr(0, word.find('='));
      // The length test comes first, so that a lone "-" is skipped and word[1] is a real character
      // in the tests after it.
      if (word.size() < 2 || word[0] != '-' || std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.' ||
          name.find_first_of("./%#") == std::string::npos)
        continue;
      return Quoted(word) + " looks like an option, not a file name; to name a file that begins with '-', write " +
             Quoted("./" + word) + ", or put '--' before IN and OUT (after every option)";
    }
  }
  return what + " (see 'tintwell --help')";
}

void JobArguments::DefineFrames(CLI::App& app) {
  // One list of names, so that options may come before, between or after them (find ... | xargs).
  app.add_option_function<std::vector<std::string>>(
         "FILES",
         [this](const std::vector<std::string>& names) {
           // Files() works from the whole list; `input` and `output` are its ends. A single name
           // sets `input` and leaves `output` empty. The lambda holds `this`, so the object must
           // not move before parsing ends.
           files = names;
           input = names.empty() ? std::string() : names.front();
           output = names.size() < 2 ? std::string() : names.back();
         },
         "IN OUT: the input image (any format 'tintwell formats' lists) or frame pattern (shot.%04d.exr, shot.#.exr) "
         "and the output image or pattern, whose extension picks the format; or, with --output-dir, any number of "
         "input images; in IN and OUT, %%, %# and %@ stand for a '%', '#' or '@' of the name")
      ->type_name("IN... [OUT]")
      ->required();
  app.add_option("--depth", depth, "World depth: 8, 16 or 32 (float); default: the input's depth")->type_name("8|16|32");
  app.add_option("--frames", frames,
                 "Frames of the patterns: 12, 1-100, 1-100x2 (every second), 1,5,9-12, negative frames too; "
                 "default: the input frames found on disk")
      ->type_name("LIST");
  app.add_option("--bits", bits,
                 "Output file sample depth: 8, 10, 12, 16, half or float, as far as the format holds it (default: from "
                 "the world depth; 10- and 12-bit inputs keep their depth)")
      ->type_name("8|10|12|16|half|float");
  app.add_option("--quality", quality, "JPEG, WebP and HEIF quality, 1 to 100 (default: 95)")->type_name("1..100");
  DefineCompressionOption(app, compression);
  app.add_flag("--no-embed", no_embed, "Write no ICC profile (nor OpenEXR chromaticities) into the output");
}

// Adds the options of a full job to those of DefineFrames. With save_project_option false,
// --save-project is unknown to the command and parsing leaves save_project unset.
void JobArguments::Define(CLI::App& app, bool save_project_option) {
  DefineFrames(app);
  app.add_option("--jobs", jobs,
                 "Threads that render (default: the processors this process may use, or TINTWELL_THREADS); "
                 "frames and the rows of each frame are shared among them")
      ->type_name("N");
  app.add_flag("--skip-existing", skip_existing,
               "Leave every frame whose output exists (outputs are written whole or not at all), so that a rerun "
               "renders only what is missing");
  app.add_flag("--no-clobber", no_clobber, "Refuse to replace any existing output (checked before anything is written)");
  app.add_flag("--keep-going", keep_going,
               "In a sequence, render every frame that can be rendered when one fails (a missing or unreadable "
               "input, an output that cannot be written); each failure is reported, and the exit status is not 0");
  app.add_option("--layer", layer,
                 "The layer of an OpenEXR input to convert: NAME for NAME.R, NAME.G, NAME.B (and NAME.A), or the name "
                 "of a part (default: R, G, B of the unnamed layer, else the only RGB layer); every other channel and "
                 "part is carried into an OpenEXR output unchanged")
      ->type_name("NAME");
  app.add_option("--output-dir", output_dir,
                 "Convert every file given (IN...) into DIR, each keeping its name, on the job's threads; every "
                 "output is checked before the first is written")
      ->type_name("DIR");
  app.add_option("--format", format, "With --output-dir: the outputs' extension, which picks their format (default: each input's)")
      ->type_name("EXT");
  app.add_flag("--in-place", in_place,
               "Let an output be its own input file and replace it (it is read whole before the new file takes its "
               "place); without it that is refused");
  if (save_project_option)
    app.add_option("--save-project", save_project, "Save the project (effect settings and embedded profiles) to FILE")
        ->type_name("FILE");
}

// IN and OUT, or the inputs of --output-dir and their outputs; throws a usage error for names that fit
// neither.
std::vector<std::pair<std::string, std::string>> JobArguments::Files() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!output_dir) {
    if (format) throw UsageError("--format needs --output-dir (OUT's own extension picks its format)");
    // Without --output-dir exactly two names make sense, and the message depends on whether there
    // are too few or too many.
    if (files.size() != 2)
      throw UsageError(files.size() < 2 ? std::string("OUT is required after IN (or give --output-dir DIR for outputs named as their inputs)")
                                        : "give IN and OUT, or several inputs with --output-dir DIR (" + std::to_string(files.size()) +
                                              " names were given)");
    pairs.emplace_back(files[0], files[1]);
    return pairs;
  }
  if (output_dir->empty()) throw UsageError("--output-dir needs a folder");
  std::string ext = format.value_or("");
  // One leading dot is dropped, so "tif" and ".tif" mean the same.
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  // An empty extension is refused only when --format was given; without the option, empty means
  // that each output keeps its input's extension. A '/' would turn the extension into a path.
  if (format && (ext.empty() || ext.find('/') != std::string::npos))
    throw UsageError("--format must be an extension such as tif or exr, not " + Quoted(*format));
  for (const std::string& name : files) {
    // Only the last part of the input's path is kept. With the folder "out" and the format "tif",
    // "a/shot.0001.exr" becomes "out/shot.0001.tif": replace_extension changes what follows the
    // last dot and leaves the frame number alone.
    std::filesystem::path out = std::filesystem::path(*output_dir) / std::filesystem::path(name).filename();
    if (!ext.empty()) out.replace_extension("." + ext);
    pairs.emplace_back(name, out.string());
  }
  return pairs;
}

std::optional<int> JobArguments::Depth() const {
  if (depth) return ParseDepth(*depth);
  return std::nullopt;
}

WriteOptions JobArguments::Write() const {
  // The two lists run in step: the position ParseChoice finds in `names` picks the entry of
  // `values`. "float" and "32" both mean 32, while "half" has a value of its own, apart from the
  // integer depth 16.
  static const std::vector<std::string> names = {"8", "10", "12", "16", "half", "float", "32"};
  static const int values[] = {8, 10, 12, 16, kHalfBits, 32, 32};
  WriteOptions write;
  if (bits) {
    write.bits = values[ParseChoice("--bits", *bits, names)];
    // A format that cannot hold the depth is a wrong command line, refused before anything is read.
    for (const auto& [in, out] : Files()) {
      // Frame 0 is filled into a pattern only to get a name whose format can be told. `depths` is
      // a set of bits; zero means there is nothing to check against, so the name passes.
      const OutputDepths written = WrittenDepthsOf(FormatFrame(out, 0));
      if (written.depths && !(written.depths & format_table::DepthBit(*write.bits)))
        throw UsageError(std::string(written.label) + " files cannot hold --bits " + *bits + " (they hold " +
                         format_table::DepthNames(written.depths) + " samples)");
    }
  }
  if (quality) write.quality = ParseWholeNumber("--quality", *quality, 1, 100);
  if (compression)
    for (const auto& [in, out] : Files()) write.compression = ParseOutputCompression(*compression, out);   // for each format
  write.embed_profile = !no_embed;
  // The input's sample depth is kept only when neither option was given, since either one is a
  // choice of its own.
  write.keep_input_bits = !depth && !bits;
  return write;
}

// The count goes along with the name of the option it came from; without --jobs, DefaultJobs
// supplies both.
JobCount JobArguments::Jobs() const {
  if (jobs) return {ParseJobs(*jobs, "--jobs"), "--jobs"};
  return DefaultJobs();
}

// An empty result means the default layer. An empty name given on purpose is therefore refused, or
// it would pass for no choice at all.
std::string JobArguments::Layer() const {
  if (!layer) return "";
  if (layer->empty()) throw UsageError("--layer needs a layer name (diffuse for diffuse.R, diffuse.G, diffuse.B)");
  if (format_table::TableFormatOf(input) != FileFormat::kExr)
    throw UsageError("--layer picks a layer of OpenEXR inputs, and " + Quoted(input) + " is no OpenEXR file");
  return *layer;
}

std::optional<std::filesystem::path> JobArguments::ProjectPath() const {
  if (!save_project) return std::nullopt;
  if (save_project->empty()) throw UsageError("--save-project needs a file name");
  return std::filesystem::path(*save_project);
}

// The results are dropped; the calls are made for the usage errors they throw.
void JobArguments::Validate() const {
  Files();
  Depth();
  Jobs();
  Write();
  Layer();
}

// Depth, Write and Jobs run first, for their errors alone, so a bad option is refused before
// PlanFrames is called. The request carries none of their values, and a caller that needs them
// calls the accessors again.
FramePlan JobArguments::Plan() const {
  Depth();
  Write();
  Jobs();
  FrameRequest request;
  const std::vector<std::pair<std::string, std::string>> pairs = Files();
  // front() needs at least one pair. FILES is a required option, and Files() throws when two names
  // are needed and not given.
  request.input = pairs.front().first;
  request.output = pairs.front().second;
  // The whole list is passed on only with --output-dir; otherwise the first pair is the entire job
  // and may hold frame patterns.
  if (output_dir) request.files = pairs;
  request.frames = frames;
  request.skip_existing = skip_existing;
  request.no_clobber = no_clobber;
  request.keep_going = keep_going;
  request.in_place = in_place;
  request.project = ProjectPath();
  return PlanFrames(request);
}

void ProjectArguments::Define(CLI::App& app) {
  app.add_option("--working-space", working_space,
                 "The project's working-space profile, by description (default: none, by working gamma)")
      ->type_name("P");
  app.add_option("--working-gamma", working_gamma,
                 "Working gamma used when no working space is set: 2.2 (sRGB) or 2.4 (BT.709 gamma 2.4)")
      ->type_name("2.2|2.4");
}

// Without --working-gamma the default of ProjectSettings stays, which is 2.2. The name of a
// working space is not looked up here; NewComposition refuses an unknown one.
ProjectSettings ProjectArguments::Settings() const {
  ProjectSettings settings;
  settings.working_space = working_space;
  if (working_space && working_space->empty()) throw UsageError("--working-space needs a profile description");
  // The comparison with 0 relies on "2.2" being the first word of kWorkingGammaWords.
  if (working_gamma)
    settings.working_gamma = ParseChoice("--working-gamma", *working_gamma, kWorkingGammaWords) == 0 ? OCH_KRO_WorkingGamma_2_2
                                                                                                  : OCH_KRO_WorkingGamma_2_4;
  return settings;
}

}  // namespace tintwell::cli
