// tintwell as a pipeline tool: versions, JSON listings and runs (parsed, keys checked), -q and -v,
// profiles that share a description, the default number of jobs, resumable sequences, frames found
// on disk, all-or-nothing outputs, the manual page and the bash completion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>

#include <set>

#include "tests/cli/CliTestSupport.h"
#include "tools/studio/session/Frames.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using tintwell::studio::FormatFrame;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;

// Fixture for the pipeline tests. It adds JSON and environment helpers to CliTest. Run gives back
// an exit status with stdout and stderr kept apart, and the tests depend on that split: results
// are looked for in out, errors and -v details in err.
class PipelineTest : public CliTest {
 protected:
  // FormatFrame turns the pattern into one file name per frame. The last argument of MakeImage
  // differs from frame to frame, and 100 is added before the cast so that small negative frames
  // stay positive: -2 gives 98, 5 gives 105. A frame below -100 would wrap to a huge unsigned
  // value.
  void WriteFrames(const std::string& pattern, std::vector<int> frames) {
    for (int f : frames) WriteImageAtomic(Path(FormatFrame(pattern, f)), MakeImage(8, 4, 3, SampleType::kU8, unsigned(f + 100)));
  }
  // Every line of stdout as JSON.
  static std::vector<json> Lines(const std::string& out) {
    // json::parse throws on a line that is not JSON, an empty one included, and gtest turns that
    // into a failure. So the helper also proves that nothing but JSON reached stdout. Empty output
    // gives an empty vector, on which back() must not be called.
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // The two sets must be equal, so a key too many fails just as a missing one does: adding a key
  // to the tool's output means adding it here. Values are not looked at. The dump shows the whole
  // object on failure.
  static void ExpectKeys(const json& object, const std::set<std::string>& keys) {
    std::set<std::string> got;
    for (const auto& [key, value] : object.items()) got.insert(key);
    EXPECT_EQ(got, keys) << object.dump();
  }
  // Runs with an environment variable set (the child inherits the environment).
  RunResult RunWith(const char* name, const char* value, std::vector<std::string> args) const {
    // The result is held in r so that the variable can be removed after the child has run.
    // unsetenv removes it and does not bring back an earlier value, so a later Run in the same
    // process sees no such variable.
    setenv(name, value, 1);
    const RunResult r = Run(std::move(args));
    unsetenv(name);
    return r;
  }
  // An ID is 32 lowercase hex digits, which is 16 bytes. The type is tested first because get
  // would throw on a JSON null, and null is what a field without a value holds in these listings.
  static bool IsHexId(const json& id) {
    if (!id.is_string()) return false;
    const std::string text = id.get<std::string>();
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
  }
};

TEST_F(PipelineTest, VersionNamesTheModuleTheEngineAndTheBuild) {
  const RunResult text = Run({"--version"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, ::testing::StartsWith("tintwell 1."));
  // The leading newline in the pattern ties the label to the start of a line, so the same words in
  // the middle of another line do not match.
  EXPECT_THAT(text.out, HasSubstr("\nmodule: Color Profile Converter 1.0, HDR Highlight Compression 1.0 ("));
  EXPECT_THAT(text.out, HasSubstr("\nengine: Little CMS 2."));
  EXPECT_THAT(text.out, HasSubstr("\nbuild: "));

  const json version = json::parse(Run({"--version", "--json"}).out);
  ExpectKeys(version, {"tintwell", "module", "engine", "build"});
  ExpectKeys(version["module"], {"path", "effects", "error"});
  // This has to be an ASSERT: the next lines index entries 0 and 1, and operator[] on a const json
  // does no bounds check in a release build.
  ASSERT_EQ(version["module"]["effects"].size(), 2u);
  ExpectKeys(version["module"]["effects"][0], {"name", "match_name", "version"});
  EXPECT_EQ(version["module"]["effects"][1]["match_name"], "VRNT HDR ToneMap");
  ExpectKeys(version["engine"], {"name", "version"});
  EXPECT_EQ(version["engine"]["name"], "Little CMS");

  // The module's part says why it is missing; the rest is still told.
  const RunResult missing = Run({"--version", "--module", Path("none.so").string()});
  // A module that cannot be loaded makes the exit status 1, yet the text still goes to stdout, so
  // a script can tell the failure from the status and read the engine version all the same.
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out, HasSubstr("engine: Little CMS"));
  EXPECT_THAT(missing.out, HasSubstr("(not loaded: cannot load the module"));

  // about carries the versions too.
  const RunResult about = Run({"about"});
  EXPECT_THAT(about.out, HasSubstr("\nengine: Little CMS 2."));
  const json about_json = json::parse(Run({"about", "--json"}).out);
  ExpectKeys(about_json, {"version", "effects"});
  ExpectKeys(about_json["effects"][0], {"name", "match_name", "about"});
  EXPECT_THAT(about_json["effects"][0]["about"].get<std::string>(), HasSubstr("Color Profile Converter, v1.0"));
}

TEST_F(PipelineTest, JsonListingsCarryTheirDocumentedKeys) {
  // The profile folder is passed explicitly so that the test profile is among the entries. One run
  // lists both sides, and the loop below puts the same demands on each.
  const json profiles = json::parse(Run({"profiles", "--json", "--profile-dir", profiles_.string()}).out);
  ExpectKeys(profiles, {"input", "output"});
  for (const char* side : {"input", "output"}) {
    SCOPED_TRACE(side);
    const json& menu = profiles[side];
    // The fixed positions read below (0, 1 and 2) need a menu of some length, and the const
    // operator[] would not report a missing entry.
    ASSERT_GT(menu.size(), 6u);
    ExpectKeys(menu.front(), {"value", "kind", "text", "name"});
    EXPECT_EQ(menu.front()["kind"], "working");
    EXPECT_EQ(menu.back()["kind"], "embedded");
    // Values count from 1 and separators take a number too, so the last entry's value equals the
    // size of the array. Dropping separators from the listing would break this match.
    EXPECT_EQ(menu.back()["value"], menu.size());
    ExpectKeys(menu[1], {"value", "kind", "text"});
    EXPECT_EQ(menu[1]["kind"], "separator");
    ExpectKeys(menu[2], {"value", "kind", "text", "name", "group", "file", "id"});
    EXPECT_EQ(menu[2]["group"], "built-in");
    // A built-in profile has the file key with null in it, not a missing key, so a reader can ask
    // for the same keys on every profile entry checked here.
    EXPECT_TRUE(menu[2]["file"].is_null());
    // Without this flag a menu that lacks the test profile would pass, because the checks inside
    // the loop would simply not run.
    bool found = false;
    for (const json& e : menu)
      if (e.value("text", "") == kTestProfile) {
        found = true;
        EXPECT_EQ(e["group"], "installed");
        EXPECT_EQ(e["file"], (profiles_ / "test-rgb.icc").string());
        EXPECT_EQ(e["name"], kTestProfile);
        EXPECT_TRUE(IsHexId(e["id"])) << e["id"];
      }
    EXPECT_TRUE(found);
  }

  const json effects = json::parse(Run({"effects", "--json"}).out);
  ExpectKeys(effects, {"module", "effects"});
  ASSERT_EQ(effects["effects"].size(), 2u);
  ExpectKeys(effects["effects"][0], {"name", "match_name", "category", "entry_point", "entry_exported", "kind",
                                     "api_version", "setup_error", "version", "version_code", "out_flags", "out_flags2",
                                     "parameters", "options_button"});
  EXPECT_EQ(effects["effects"][0]["api_version"], "13.28");
  EXPECT_EQ(effects["effects"][0]["options_button"], "Info...");
  EXPECT_EQ(effects["effects"][0]["parameters"], 8);

  WriteImageAtomic(Path("in.png"), MakeImage(8, 4, 3, SampleType::kU8));
  // The project that info reads below is made here by a real run, so the amount is followed from
  // the command line through the saved file and back out. "40" returns as the number 40.0, not as
  // text.
  ASSERT_EQ(Run({"hdr", Path("in.png"), Path("out.png"), "--amount", "40", "--save-project", Path("p.tintwell")}).status, 0);
  const json info = json::parse(Run({"info", Path("p.tintwell"), "--json"}).out);
  ExpectKeys(info, {"project", "effects"});
  ExpectKeys(info["effects"][0], {"name", "match_name", "info", "amount"});
  EXPECT_EQ(info["effects"][0]["amount"], 40.0);
}

// A run speaks one JSON object per frame and a summary; the profiles carry description, file and ID.
TEST_F(PipelineTest, JsonRunsGiveAnObjectPerFrameAndASummary) {
  WriteFrames("in.%04d.png", {1, 2, 3});
  const std::string test_icc = (profiles_ / "test-rgb.icc").string();
  // Two jobs may finish the frames in any order, so the checks below do not expect line i to be
  // frame i + 1.
  const RunResult r = Run({"convert", Path("in.%04d.png"), Path("out.%04d.tif"), "--from", kTestProfile, "--to", "working",
                           "--frames", "1-3", "--json", "--profile-dir", profiles_.string(), "--jobs", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  const std::vector<json> lines = Lines(r.out);
  // Three frames and one summary. The loop reads the first three lines as frames, which also
  // proves that the summary comes last.
  ASSERT_EQ(lines.size(), 4u);
  std::set<int> frames;
  for (std::size_t i = 0; i < 3; ++i) {
    const json& f = lines[i];
    ExpectKeys(f, {"type", "command", "frame", "input", "output", "status", "seconds", "profiles"});
    EXPECT_EQ(f["type"], "frame");
    EXPECT_EQ(f["command"], "convert");
    EXPECT_EQ(f["status"], "written");
    // The expected name is built from the frame number in the same object, so number and file must
    // belong together: a line for frame 2 must name out.0002.tif.
    EXPECT_EQ(f["output"], Path(FormatFrame("out.%04d.tif", f["frame"].get<int>())).string());
    EXPECT_GE(f["seconds"].get<double>(), 0.0);
    frames.insert(f["frame"].get<int>());
    ExpectKeys(f["profiles"], {"input", "output"});
    ExpectKeys(f["profiles"]["input"], {"description", "file", "id", "source"});
    EXPECT_EQ(f["profiles"]["input"]["description"], kTestProfile);
    EXPECT_EQ(f["profiles"]["input"]["file"], test_icc);
    EXPECT_EQ(f["profiles"]["input"]["source"], "menu");
    EXPECT_TRUE(IsHexId(f["profiles"]["input"]["id"]));
    EXPECT_EQ(f["profiles"]["output"]["description"], "sRGB IEC61966-2.1");
    EXPECT_TRUE(f["profiles"]["output"]["file"].is_null());
    EXPECT_EQ(f["profiles"]["output"]["source"], "working");
  }
  // A set drops duplicates, so three lines that reported frames 1, 2 and 2 would leave two members
  // and fail here.
  EXPECT_EQ(frames, (std::set<int>{1, 2, 3}));
  const json& s = lines.back();
  ExpectKeys(s, {"type", "command", "status", "exit_status", "error", "frames", "written", "skipped", "jobs", "seconds",
                 "output", "project", "profiles"});
  EXPECT_EQ(s["type"], "summary");
  EXPECT_EQ(s["status"], "ok");
  EXPECT_EQ(s["written"], 3);
  EXPECT_EQ(s["skipped"], 0);
  EXPECT_EQ(s["jobs"], 2);
  EXPECT_TRUE(s["error"].is_null());

  // A run that fails still ends with its summary, and says why on stderr.
  fs::remove(Path("in.0002.png"));
  // The file exists but cannot be decoded: a PNG signature alone takes eight bytes and this has
  // three. The failure therefore concerns the content of frame 2, not a missing file.
  WriteBytes(Path("in.0002.png"), {1, 2, 3});
  const RunResult bad = Run({"hdr", Path("in.%04d.png"), Path("h.%04d.png"), "--frames", "1-3", "--json", "--jobs", "1"});
  EXPECT_EQ(bad.status, 1);
  // Just the last line is read, so the test leaves open how many frame objects come before the
  // summary when a run breaks off.
  const json summary = Lines(bad.out).back();
  EXPECT_EQ(summary["status"], "error");
  EXPECT_EQ(summary["exit_status"], 1);
  EXPECT_THAT(summary["error"].get<std::string>(), HasSubstr("in.0002.png"));
  // One newline means one error line: with --json the message is in the summary and on stderr, and
  // must not be printed there twice.
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;

  // render reports the project's profiles and its Info text.
  ASSERT_EQ(Run({"convert", Path("in.0001.png"), Path("o.png"), "--from", test_icc, "--to", "working", "--save-project",
                 Path("p.tintwell")}).status, 0);
  // The project was saved from a profile given by its path, and this run gets no --from and no
  // profile folder. The input profile can thus come from the project alone, which its source says.
  // The Info text is in the summary, render[1], not in the frame object.
  const std::vector<json> render = Lines(Run({"render", Path("p.tintwell"), Path("in.0001.png"), Path("r.png"), "--json"}).out);
  ASSERT_EQ(render.size(), 2u);
  EXPECT_EQ(render[0]["profiles"]["input"]["description"], kTestProfile);
  EXPECT_EQ(render[0]["profiles"]["input"]["source"], "project");
  EXPECT_THAT(render[1]["info"][0]["info"].get<std::string>(), HasSubstr("Embedded Input Profile: Tintwell Test RGB"));
}

// With --json every failure ends with a summary object on stdout, the error in it, as a run that fails
// does: a command line that cannot be parsed, a value refused before anything is loaded, a name the
// menus do not know, a command other than a run. The error line still goes to stderr, once.
TEST_F(PipelineTest, JsonFailuresEndWithTheirSummary) {
  WriteImageAtomic(Path("in.png"), MakeImage(8, 4, 3, SampleType::kU8));
  // One row per way to fail. The command is a json value and not a string so that the row without
  // a subcommand can expect null there.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    json command;
    const char* error;   // part of the message
  };
  // The rows also fix the exit statuses: 2 for a command line, value, profile name or folder that
  // is refused, 1 for an input file that is not there.
  const std::vector<Case> cases = {
      {"an unknown option", {"convert", Path("in.png"), Path("o.png"), "--from", "working", "--to", "working", "--colour", "--json"},
       2, "convert", "--colour"},
      {"--json before the subcommand", {"--json", "hdr", Path("in.png")}, 2, "hdr", "OUT is required"},
      {"no subcommand", {"--json"}, 2, nullptr, "a subcommand is needed"},
      {"a value out of range", {"hdr", Path("in.png"), Path("o.png"), "--amount", "150", "--json"}, 2, "hdr", "--amount must be"},
      {"--bits the format cannot hold", {"convert", Path("in.png"), Path("o.jpg"), "--from", "working", "--to", "working", "--bits", "10", "--json"},
       2, "convert", "JPEG files cannot hold --bits 10"},
      {"an unknown profile", {"convert", Path("in.png"), Path("o.png"), "--from", "nothing such", "--to", "working", "--json"},
       2, "convert", "unknown input profile 'nothing such'"},
      {"a missing input", {"convert", Path("none.png"), Path("o.png"), "--from", "working", "--to", "working", "--json"},
       1, "convert", "none.png"},
      {"a listing's failure", {"profiles", "--profile-dir", Path("nowhere"), "--json"}, 2, "profiles", "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const std::vector<json> lines = Lines(r.out);
    // back() on an empty vector is undefined, so the test stops here if stdout is empty. An ASSERT
    // leaves the whole test, so the rows after the failing one are not run.
    ASSERT_FALSE(lines.empty()) << "nothing on stdout";
    const json& s = lines.back();
    EXPECT_EQ(s["type"], "summary");
    EXPECT_EQ(s["command"], c.command);
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["exit_status"], c.status);
    EXPECT_THAT(s["error"].get<std::string>(), HasSubstr(c.error));
    EXPECT_THAT(r.err, HasSubstr(c.error));
    std::size_t summaries = 0;
    // The comparison adds 0 or 1. Looking at the last line alone would miss a second summary
    // printed earlier.
    for (const json& l : lines) summaries += l["type"] == "summary";
    EXPECT_EQ(summaries, 1u);
    // The rows share one folder, so an output left by one row would show up as a failure in the
    // rows after it as well.
    EXPECT_FALSE(fs::exists(Path("o.png")));
  }
}

// One escape for every name, in and out, plain or pattern: %%, %# and %@ are a '%', '#' or '@' of the
// name itself. Beside one plain name, a name whose only frame place is '#' or '@' is plain too, on
// either side.
TEST_F(PipelineTest, NamesEscapePercentHashAndAt) {
  const Image image = MakeImage(8, 4, 3, SampleType::kU8, 5);
  // These are the names as they stand on disk, with bare '%', '#' and '@'. The cases below have to
  // reach them through the escaped spelling.
  for (const char* name : {"50%.png", "take#2.png", "a@b.png"}) WriteImageAtomic(Path(name), image);
  for (const char* name : {"grade 100%.0001.png", "grade 100%.0002.png"}) WriteImageAtomic(Path(name), image);
  // in and out are what a user types, written is what must be on disk afterwards. In the sequence
  // row, frame 1 turns "grade 100%%.%04d.png" into "grade 100%.0001.png", and "out%#%@.#.png" into
  // "out#@.0001.png": the escaped marks stay as characters and the bare '#' becomes four digits.
  struct Case {
    const char* name;
    std::string in, out;              // as given
    std::vector<std::string> extra;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"%% in and out", "50%%.png", "out 100%%.png", {}, {"out 100%.png"}},
      {"%# in and out", "take%#2.png", "copy%#2.png", {}, {"copy#2.png"}},
      {"%@ in and out", "a%@b.png", "c%@d.png", {}, {"c@d.png"}},
      {"'#' beside a plain name, in", "take#2.png", "plain.png", {}, {"plain.png"}},
      {"'#' beside a plain name, out", "50%%.png", "take#3.png", {}, {"take#3.png"}},
      {"a sequence with escapes on both sides", "grade 100%%.%04d.png", "out%#%@.#.png", {"--frames", "1-2"},
       {"out#@.0001.png", "out#@.0002.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"hdr", Path(c.in), Path(c.out), "--amount", "0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& name : c.written) {
      EXPECT_TRUE(fs::exists(Path(name))) << name;
      // Rows without extra arguments write a single image, whose message gives the file name. The
      // sequence row is not held to that message, and its files are checked on disk only.
      if (c.extra.empty()) {
        EXPECT_THAT(r.out, HasSubstr("Wrote " + Path(name).string() + " ("));
      }
    }
  }
  // A '%' that is neither a frame number nor an escape says how to write one.
  const RunResult lone = Run({"hdr", Path("50%%.png"), Path("half 50%.png")});
  // The input name is escaped properly, so the refusal can only be about the output, where '%' is
  // followed by '.'. Status 2 marks it as a mistake in the command line.
  EXPECT_EQ(lone.status, 2);
  EXPECT_THAT(lone.err, HasSubstr("write %% for a '%' of the name (and %# or %@ for a '#' or '@')"));
}

TEST_F(PipelineTest, QuietSaysNothingAndVerboseSaysWhatIsDone) {
  WriteFrames("in.%04d.png", {1, 2});
  const RunResult quiet = Run({"convert", Path("in.%04d.png"), Path("q.%04d.png"), "--from", "working", "--to", "Display P3",
                               "--frames", "1-2", "-q"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  // Silence alone would also fit a run that did nothing, so the last frame's file has to be there.
  EXPECT_TRUE(fs::exists(Path("q.0002.png")));

  const RunResult verbose = Run({"convert", Path("in.%04d.png"), Path("v.%04d.png"), "--from", kTestProfile, "--to",
                                 "Display P3", "--intent", "perceptual", "--no-bpc", "--frames", "1-2", "-v", "--jobs", "2",
                                 "--profile-dir", profiles_.string()});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  // The result line stays on stdout under -v while the details go to stderr, so the output can
  // still be piped.
  EXPECT_THAT(verbose.out, HasSubstr("Wrote 2 frames"));
  // The parts are looked for one by one because two jobs may report their frames in either order,
  // and menu values and times vary. Each element is wrapped in std::string since a braced list in
  // a range-for needs one common type.
  for (const std::string& part :
       {std::string("module: "), std::string("input profile: '") + kTestProfile + "' (value ",
        (profiles_ / "test-rgb.icc").string(), std::string("output profile: 'Display P3' (value "),
        std::string("intent: perceptual; black point compensation: off"), std::string("jobs: 2 (--jobs)"),
        std::string("frame 1: '"), std::string("frame 2: '"), std::string(" s\n")})
    EXPECT_THAT(verbose.err, HasSubstr(part));
}

// On Debian "sRGB" is installed twice: every entry can be chosen, by NAME#N or by its file.
TEST_F(PipelineTest, ProfilesThatShareADescriptionCanEachBeChosen) {
  const fs::path a = Path("icc/a"), b = Path("icc/b");
  fs::create_directories(a);
  fs::create_directories(b);
  WriteTestProfile(a / "same.icc", "Shared Same");
  fs::copy_file(a / "same.icc", b / "same.icc");          // the same profile twice
  // The same description with a different third argument (2.2 here, 1.8 below) gives two profiles
  // with different content, unlike the pair of identical copies above.
  WriteTestProfile(a / "other.icc", "Shared Other", 2.2);
  WriteTestProfile(b / "other.icc", "Shared Other", 1.8);  // another profile of that description
  const std::vector<std::string> dirs = {"--profile-dir", Path("icc").string()};
  // Takes the arguments by value, so the folder options are appended to a copy and each call
  // starts from its own list.
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), dirs.begin(), dirs.end());
    return Run(args);
  };

  const RunResult list = with({"profiles", "--side", "input"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The numbers follow the order of the folders: a gives #1, b gives #2. The conversions below
  // rely on this order.
  EXPECT_THAT(list.out, HasSubstr("  Shared Same  (Shared Same#1, " + (a / "same.icc").string() + ")\n"));
  EXPECT_THAT(list.out, HasSubstr("  Shared Same  (Shared Same#2, " + (b / "same.icc").string() + ")\n"));
  const json menu = json::parse(with({"profiles", "--side", "input", "--json"}).out)["input"];
  std::vector<std::string> files;
  for (const json& e : menu)
    if (e.value("text", "") == "Shared Other") files.push_back(e["file"]);
  // In JSON both entries keep the plain description as their text, with no #N, and the file tells
  // them apart.
  EXPECT_EQ(files, (std::vector<std::string>{(a / "other.icc").string(), (b / "other.icc").string()}));
  const RunResult names = with({"profiles", "--names", "--side", "input"});
  EXPECT_THAT(names.out, HasSubstr("working\nembedded\n"));
  EXPECT_THAT(names.out, HasSubstr("\nShared Other#1\nShared Other#2\n"));

  WriteImageAtomic(Path("in.png"), MakeImage(8, 4, 3, SampleType::kU8));
  // Reads the first line, which is the frame object in a run of one image; the summary follows it.
  // Parsing the whole output at once would throw, because it holds two objects.
  const auto input_of = [&](const RunResult& r) { return json::parse(r.out.substr(0, r.out.find('\n')))["profiles"]["input"]; };
  // The bare name takes the first, as the host does, and -v says so.
  const RunResult first = with({"convert", Path("in.png"), Path("1.png"), "--from", "Shared Other", "--to", "working", "-v", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("2 menu entries are named 'Shared Other'; --from takes the first, as the host does"));
  EXPECT_EQ(input_of(first)["file"], (a / "other.icc").string());
  // NAME#2 and the path of the second copy of the same profile convert with it.
  for (const std::string& name : {std::string("Shared Same#2"), (b / "same.icc").string()}) {
    SCOPED_TRACE(name);
    const RunResult r = with({"convert", Path("in.png"), Path("2.png"), "--from", name, "--to", "working", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The two copies have the same bytes, so the loop checks the description alone. Which of the
    // two files is reported is checked below for the numbered name.
    EXPECT_EQ(input_of(r)["description"], "Shared Same");
  }
  EXPECT_EQ(input_of(with({"convert", Path("in.png"), Path("2.png"), "--from", "Shared Same#2", "--to", "working", "--json"}))["file"],
            (b / "same.icc").string());
  // Another profile of a shared description is known by its content: NAME#2 and its path convert
  // with it, not with the first of that name.
  for (const std::string& name : {std::string("Shared Other#2"), (b / "other.icc").string()}) {
    SCOPED_TRACE(name);
    const RunResult other = with({"convert", Path("in.png"), Path("3.png"), "--from", name, "--to", "working", "--json"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(input_of(other)["file"], (b / "other.icc").string());
    // Compares pixels with 1.png, which was made with the first profile of that name. A run that
    // reported the second file but converted with the first would pass the check above and fail
    // here.
    EXPECT_NE(ReadImage(Path("3.png")).data, ReadImage(Path("1.png")).data);
  }
  const RunResult beyond = with({"convert", Path("in.png"), Path("3.png"), "--from", "Shared Other#3", "--to", "working"});
  // A number past the last entry is refused. It does not fall back to the first entry as the bare
  // name does.
  EXPECT_EQ(beyond.status, 2);
  EXPECT_THAT(beyond.err, HasSubstr("holds 2 entries named 'Shared Other', so 'Shared Other#3' names none of them"));
  // With only the second folder it is the one of that name.
  const RunResult alone = Run({"convert", Path("in.png"), Path("4.png"), "--from", "Shared Other", "--to", "working",
                               "--json", "--profile-dir", b.string()});
  EXPECT_EQ(input_of(alone)["file"], (b / "other.icc").string());
}

// The hints differ because the sides differ: the input text offers the image's own profile, which
// the output text cannot, and speaks of a project's profile on the output side.
TEST_F(PipelineTest, EmbeddedIsExplainedOnBothSides) {
  const RunResult out = Run({"profiles", "--side", "output"});
  EXPECT_THAT(out.out, HasSubstr("  Embedded  (a profile a project keeps, or an ICC file given with --to FILE)\n"));
  const RunResult in = Run({"profiles", "--side", "input"});
  EXPECT_THAT(in.out, HasSubstr("  Embedded  (the input image's own profile with --from embedded, or an ICC file with --from FILE)\n"));
}

TEST_F(PipelineTest, DefaultJobsFollowTheProcessorsThisProcessMayUse) {
  WriteImageAtomic(Path("in.png"), MakeImage(8, 4, 3, SampleType::kU8));
  const std::vector<std::string> args = {"hdr", Path("in.png"), Path("out.png"), "--json"};
  // The job count is read from the summary, the last line of a --json run.
  const auto jobs = [&](const RunResult& r) { return Lines(r.out).back()["jobs"].get<int>(); };
  cpu_set_t all;
  // Process 0 means the caller. The mask serves twice: it gives the number of usable processors
  // and is put back after the pinned run.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int cpus = CPU_COUNT(&all);
  // The variables must go first, since a value set by a farm or a shell around the tests would
  // decide the job count instead of the affinity.
  unsetenv("SLURM_CPUS_PER_TASK");
  unsetenv("OMP_NUM_THREADS");
  unsetenv("TINTWELL_THREADS");
  // Only an upper bound: the check also holds if the tool chooses fewer jobs than there are
  // processors.
  EXPECT_LE(jobs(Run(args)), cpus);
  // Under an affinity of one processor (as taskset -c 0 gives), one job.
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor this process may use, not simply number 0. In a container whose mask
  // is 4-7, for instance, asking for 0 would make sched_setaffinity fail.
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  // The child inherits the affinity mask, so narrowing it here is enough to limit the tool.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const RunResult pinned = Run(args);
  // Put back before the check, so that the runs below see the full set of processors again
  // whatever the result.
  sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(jobs(pinned), 1);
  // An explicit count is taken as given: 3 is expected on a machine with fewer processors too, and
  // although there is only one image to do.
  EXPECT_EQ(jobs(RunWith("TINTWELL_THREADS", "3", args)), 3);
  EXPECT_EQ(jobs(RunWith("OMP_NUM_THREADS", "1", args)), 1);
  EXPECT_EQ(jobs(RunWith("OMP_NUM_THREADS", "1,4", args)), 1);   // nested OpenMP lists: the outer level
  EXPECT_EQ(jobs(RunWith("SLURM_CPUS_PER_TASK", "1", args)), 1);
  EXPECT_EQ(jobs(RunWith("SLURM_CPUS_PER_TASK", "lots", args)), jobs(Run(args)));   // not a number: ignored
  const RunResult verbose = RunWith("SLURM_CPUS_PER_TASK", "1", {"hdr", Path("in.png"), Path("out.png"), "-v"});
  EXPECT_THAT(verbose.err, HasSubstr("jobs: 1 (SLURM_CPUS_PER_TASK)"));
  const RunResult bad = RunWith("TINTWELL_THREADS", "many", args);
  // The tool's own variable is treated more strictly than the scheduler's: a word in
  // SLURM_CPUS_PER_TASK is ignored above, while one here ends the run with status 2.
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("TINTWELL_THREADS must be a whole number from 1 to 1024, not 'many'"));
}

// A requeued farm task renders only what is missing; --no-clobber refuses before anything is written.
TEST_F(PipelineTest, SkipExistingResumesAndNoClobberRefuses) {
  WriteFrames("in.#.png", {1, 2, 3, 4});
  WriteImageAtomic(Path("out.0002.png"), MakeImage(8, 4, 3, SampleType::kU8, 7));
  // The exact bytes are kept, because a frame that was rendered again could still be a valid image
  // of the same size.
  const std::vector<uint8_t> kept = ReadBytes(Path("out.0002.png"));
  WriteBytes(Path("out.0003.png"), {});                       // an empty file is not a finished frame
  WriteBytes(Path(".out.0004.png.tmp-abcdef"), {1, 2, 3});    // what a task that died may leave
  const RunResult r = Run({"hdr", Path("in.#.png"), Path("out.#.png"), "--frames", "1-4", "--skip-existing", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(Path("out.0002.png")), kept);
  // Frame 1 was missing, frame 3 was empty and frame 4 had only a temporary file beside its name.
  // Reading each one shows that it is now a whole image, which mere existence would not show for
  // frame 3.
  for (int f : {1, 3, 4}) EXPECT_EQ(ReadImage(Path(FormatFrame("out.%04d.png", f))).width, 8) << f;
  const std::vector<json> lines = Lines(r.out);
  int skipped = 0;
  for (const json& l : lines)
    if (l["type"] == "frame" && l["status"] == "skipped") {
      ++skipped;
      EXPECT_EQ(l["frame"], 2);
    }
  EXPECT_EQ(skipped, 1);
  // Three written and one skipped add up to the four frames asked for.
  EXPECT_EQ(lines.back()["written"], 3);
  EXPECT_EQ(lines.back()["skipped"], 1);
  // The first run completed the set, so the same command again finds four finished frames and has
  // nothing to write.
  const RunResult again = Run({"hdr", Path("in.#.png"), Path("out.#.png"), "--frames", "1-4", "--skip-existing"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("Wrote 0 frames, left 4 that exist"));

  const auto before = Listing(dir_);
  const RunResult refused = Run({"hdr", Path("in.#.png"), Path("new.#.png"), "--frames", "1,2", "--no-clobber"});
  EXPECT_EQ(refused.status, 0) << refused.err;   // nothing exists yet: nothing to refuse
  WriteBytes(Path("keep.0002.png"), {'o', 'l', 'd'});
  // Frame 1 is free and frame 2 is taken. The absence of keep.0001.png below shows that the whole
  // list is checked before the first frame is written.
  const RunResult clobber = Run({"hdr", Path("in.#.png"), Path("keep.#.png"), "--frames", "1,2", "--no-clobber"});
  EXPECT_EQ(clobber.status, 1);
  EXPECT_THAT(clobber.err, HasSubstr("keep.0002.png' exists and --no-clobber keeps it; nothing was written"));
  EXPECT_FALSE(fs::exists(Path("keep.0001.png")));
  EXPECT_EQ(ReadText(Path("keep.0002.png")), "old");
  WriteBytes(Path("p.tintwell"), {'o', 'l', 'd'});
  // The project counts as an output too: the image name is free, but the existing project is
  // enough to refuse the run, and single.png must not appear.
  const RunResult project = Run({"hdr", Path("in.0001.png"), Path("single.png"), "--save-project", Path("p.tintwell"), "--no-clobber"});
  EXPECT_EQ(project.status, 1);
  EXPECT_THAT(project.err, HasSubstr("the project '"));
  EXPECT_FALSE(fs::exists(Path("single.png")));
  EXPECT_EQ(ReadText(Path("p.tintwell")), "old");
}

// Outputs and the project land together or not at all.
TEST_F(PipelineTest, NothingIsHalfDone) {
  WriteImageAtomic(Path("in.png"), MakeImage(8, 4, 3, SampleType::kU8));
  WriteBytes(Path("out.png"), {'o', 'l', 'd'});
  // The image itself can be rendered, but the folder "no" does not exist, so the project cannot be
  // saved. The old bytes in out.png show that the image is not put in place before the project is
  // known to work.
  const RunResult missing = Run({"hdr", Path("in.png"), Path("out.png"), "--save-project", Path("no/p.tintwell")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(ReadText(Path("out.png")), "old");
  // A render that fails leaves an earlier project as it was.
  WriteBytes(Path("p.tintwell"), {'o', 'l', 'd'});
  // The first four bytes of the PNG signature and nothing more, so the file looks like a PNG at
  // its start but cannot be decoded.
  WriteBytes(Path("bad.png"), {0x89, 'P', 'N', 'G'});
  const RunResult failed = Run({"hdr", Path("bad.png"), Path("out.png"), "--save-project", Path("p.tintwell")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(ReadText(Path("p.tintwell")), "old");
  EXPECT_EQ(ReadText(Path("out.png")), "old");
  // Listed after both failed runs, so a temporary file left by either would be found. Their names
  // contain ".tmp-", as in the leftover made by the test above.
  const auto names = Listing(dir_);
  EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.find(".tmp-") != std::string::npos; }));
  // Both land when all goes well.
  ASSERT_EQ(Run({"hdr", Path("in.png"), Path("out.png"), "--save-project", Path("p.tintwell")}).status, 0);
  EXPECT_EQ(Run({"info", Path("p.tintwell")}).status, 0);
  EXPECT_EQ(ReadImage(Path("out.png")).width, 8);
}

TEST_F(PipelineTest, FramesAreFoundOnDiskWithoutFrames) {
  // Three '@' stand for three places, and a minus sign takes one of them. The frames have a gap
  // and lie on both sides of zero, so the search must read signs and must not assume a run from
  // first to last.
  WriteFrames("in.@@@.png", {-2, -1, 5});
  const RunResult r = Run({"hdr", Path("in.@@@.png"), Path("out.%03d.png"), "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The list reads as the range from -2 to -1, then 5: the first dash of "--" separates the two
  // ends and the second is the sign.
  EXPECT_THAT(r.err, HasSubstr("found frames -2--1,5 on disk"));
  EXPECT_THAT(r.out, HasSubstr("Wrote 3 frames: "));
  for (const char* name : {"out.-02.png", "out.-01.png", "out.005.png"}) EXPECT_TRUE(fs::exists(Path(name))) << name;
  // An explicit list with a step takes just those.
  const RunResult stepped = Run({"hdr", Path("in.@@@.png"), Path("s.#.png"), "--frames", "-2-5x7"});
  ASSERT_EQ(stepped.status, 0) << stepped.err;
  EXPECT_TRUE(fs::exists(Path("s.-002.png")));
  EXPECT_TRUE(fs::exists(Path("s.0005.png")));
  EXPECT_FALSE(fs::exists(Path("s.-001.png")));
}

// `cmake --install` puts the manual page and the completion in place, both made from --help's text.
TEST_F(PipelineTest, ManPageAndCompletionComeFromTheHelpText) {
  const RunResult man = Run({"--man-page"});
  ASSERT_EQ(man.status, 0) << man.err;
  EXPECT_THAT(man.out, ::testing::StartsWith(".TH TINTWELL 1"));
  // Options appear with each hyphen written as "\-", the roff form for a real minus sign, so that
  // text copied from the page works in a shell.
  for (const char* text : {".SS convert FILES", "IN OUT: the input image", ".SS profiles", "\\-\\-skip\\-existing", "\\-\\-json", "TINTWELL_THREADS",
                           "Refuse to replace any existing output"})
    EXPECT_THAT(man.out, HasSubstr(text));

  const fs::path prefix = Path("prefix");
  // The single quotes keep paths with spaces in one piece, so the paths themselves must not
  // contain a single quote. Everything goes under a prefix inside the test's own folder, and the
  // log is shown if the install fails.
  const std::string install = std::string("'") + TINTWELL_CMAKE_COMMAND + "' --install '" + TINTWELL_BINARY_DIR +
                              "' --prefix '" + prefix.string() + "' >'" + Path("install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << ReadText(Path("install.log"));
  const fs::path page = prefix / "share/man/man1/tintwell.1", completion = prefix / "share/bash-completion/completions/tintwell";
  ASSERT_TRUE(fs::exists(page));
  // The installed page must equal what --man-page prints, byte for byte, so a page that was not
  // rebuilt after a change to the help text fails here.
  EXPECT_EQ(ReadText(page), man.out);
  ASSERT_TRUE(fs::exists(completion));

  // Completion of a subcommand, of an option and of a profile name from the folder typed before.
  const auto complete = [&](const std::string& words, int cword) {
    // Does by hand what bash does on Tab: it loads the completion, sets the words and the index of
    // the word being typed, calls the function and prints the replies one per line. The index
    // counts from 0, the program's own name.
    const std::string script = "source '" + completion.string() + "'; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                               std::to_string(cword) + "; _tintwell; printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The script goes through a file because its quotes would clash with those of a command passed
    // to bash -c.
    WriteBytes(Path("complete.sh"), std::vector<uint8_t>(script.begin(), script.end()));
    // Errors from bash land in the same file as the replies, so they break the exact comparisons
    // below and are visible in the failure text.
    const std::string command = "bash '" + Path("complete.sh").string() + "' >'" + Path("complete.out").string() + "' 2>&1";
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // string.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return ReadText(Path("complete.out"));
  };
  std::string exe = "'";   // by appending: gcc 12 warns falsely (-Wrestrict) on "'" + std::string at -O3
  exe += TINTWELL_EXE;
  exe += "'";
  EXPECT_THAT(complete(exe + " con", 1), HasSubstr("convert\n"));
  EXPECT_THAT(complete(exe + " convert --skip", 2), HasSubstr("--skip-existing\n"));
  // Compared as a whole, so perceptual must be the only reply: a second intent, or an option name
  // offered by mistake, would fail.
  EXPECT_EQ(complete(exe + " convert --intent p", 3), "perceptual\n");
  // The word being typed is number 7: program 0, convert 1, the two files 2 and 3, --profile-dir
  // 4, its folder 5, --from 6. The profile is offered only if the completion reads the folder from
  // the earlier words, and its name must come back with its spaces, as one reply.
  EXPECT_EQ(complete(exe + " convert in.png out.png --profile-dir '" + profiles_.string() + "' --from 'Tintwell Te'", 7),
            std::string(kTestProfile) + "\n");
  // A substring is enough here, since other installed profiles may also begin with D.
  EXPECT_THAT(complete(exe + " convert in.png out.png --to D", 5), HasSubstr("Display P3\n"));
}

}  // namespace
}  // namespace clitest
