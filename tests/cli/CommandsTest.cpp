// tintwell's informational subcommands, its error messages and exit statuses, the demo, and the
// installed binary finding its module on its own.
#include <gtest/gtest.h>

#include "tests/cli/CliTestSupport.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tintwell::studio::ReadImage;
using tintwell::studio::WriteImageAtomic;

// Each row pairs a subcommand with words its help must contain, positional names such as PROJECT
// as well as flags. The match is by substring, so a help text may list more than its row does. A
// renamed or dropped option fails here until its row changes too.
TEST_F(CliTest, EveryCommandHasHelp) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"effects", {"--module"}},
      {"about", {"--module"}},
      {"profiles", {"--side", "--profile-dir"}},
      {"convert", {"--from", "--to", "--linearize-input", "--linearize-output", "--intent", "--no-bpc",
                   "--scene-referred", "--working-space", "--depth", "--save-project", "--profile-dir", "--frames",
                   "--jobs", "--module"}},
      {"hdr", {"--amount", "--working-space", "--depth", "--save-project", "--frames", "--jobs"}},
      {"render", {"PROJECT", "IN", "OUT", "--frames", "--jobs", "--profile-dir"}},
      {"info", {"PROJECT", "--profile-dir"}},
      {"demo", {"DIR"}},
      {"chart", {"OUT", "--size", "--frames"}},
      {"lut", {"OUT", "--from", "--to", "--intent", "--project", "--size", "--shaper", "--range", "--clf-depth", "--ocio",
               "--verify", "--working-space"}},
  };
  for (const auto& [command, options] : commands) {
    SCOPED_TRACE(command);
    // RunRaw passes exactly these two arguments, whereas Run would append --check-leaks to the
    // command line.
    const RunResult r = RunRaw({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("Usage"));
    for (const auto& option : options) EXPECT_THAT(r.out, HasSubstr(option));
  }
  const RunResult top = RunRaw({"--help"});
  EXPECT_EQ(top.status, 0);
  // The second pass over the table uses only the names: the top-level help has to mention each
  // subcommand, while the option lists matter only for the subcommand's own help.
  for (const auto& [command, options] : commands) EXPECT_THAT(top.out, HasSubstr(command));
}

// A name and its match name are checked in one string across the line break, which ties them to
// the same effect. The remaining lines are looked for anywhere in the output, so they don't prove
// which effect printed them.
TEST_F(CliTest, EffectsShowsWhatEachEffectRegistered) {
  const RunResult r = Run({"effects"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Color Profile Converter\n  match name:    VRNT Tintwell"));
  EXPECT_THAT(r.out, HasSubstr("entry point:   EffectMainExtra"));
  EXPECT_THAT(r.out, HasSubstr("HDR Highlight Compression\n  match name:    VRNT HDR ToneMap"));
  EXPECT_THAT(r.out, HasSubstr("entry point:   ToneMapMain"));
  EXPECT_THAT(r.out, HasSubstr("'eFKT', effect API 13.28"));
  EXPECT_THAT(r.out, HasSubstr("category:      Utility"));
  // Both flag words are pinned as eight-digit hexadecimal text, so a change to the flags an effect
  // registers has to be repeated here.
  EXPECT_THAT(r.out, HasSubstr("out flags:     0x06000470, out flags 2: 0x08001448"));
  EXPECT_THAT(r.out, HasSubstr("options:       \"Info...\""));
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(CliTest, AboutShowsBothTexts) {
  const RunResult r = Run({"about"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The \n\n requires one blank line between the title and the description, and the version is
  // part of the title line.
  EXPECT_THAT(r.out, HasSubstr("Color Profile Converter, v1.0\n\nConvert an image between color spaces using ICC profiles."));
  EXPECT_THAT(r.out, HasSubstr("HDR Highlight Compression, v1.0\n\nCompress highlight values in high-dynamic-range images."));
}

// The menus as the effect declares them: working space first, built-ins, the installed profile of the
// profile folder, "Embedded" last, each with its popup value.
TEST_F(CliTest, ProfilesListsTheMenuWithPopupValues) {
  const RunResult input = Run({"profiles", "--side", "input", "--profile-dir", profiles_.string()});
  ASSERT_EQ(input.status, 0) << input.err;
  // The separator line takes a popup value of its own: it is 2, which makes the first built-in
  // profile 3. Leaving separators out of the numbering would shift the values after them.
  EXPECT_THAT(input.out, HasSubstr("   1  Project Working Space\n   2  ----------------\n   3  sRGB IEC61966-2.1\n"));
  EXPECT_THAT(input.out, HasSubstr(std::string("  ") + kTestProfile + "\n"));
  EXPECT_THAT(input.out, Not(HasSubstr("Output Profile")));
  // The last line is "Embedded", with the number of items as its value.
  const std::string last = input.out.substr(input.out.rfind('\n', input.out.size() - 2) + 1);
  // The search for the line break starts at size - 2 so that it skips the one ending the output.
  // For "a\nbc\n", 5 characters long, it starts at index 3, finds the break at 1 and leaves
  // "bc\n".
  EXPECT_THAT(last, HasSubstr("  Embedded"));
  // stoi skips the leading blanks and stops at the first character that is no digit, so a line
  // like "  17  Embedded" gives 17. A line that doesn't begin with a number makes it throw, which
  // fails the test.
  const int items = std::stoi(last);
  // This is a lower bound rather than an exact count, so the menu can gain entries without a
  // change here.
  EXPECT_GT(items, 15);

  const RunResult both = Run({"profiles", "--profile-dir", profiles_.string()});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_THAT(both.out, HasSubstr("Input Profile:\n"));
  EXPECT_THAT(both.out, HasSubstr("Output Profile:\n"));

  // Without the folder, the test profile is not offered.
  const RunResult other = Run({"profiles", "--side", "output", "--profile-dir", Path("profiles").parent_path().string()});
  ASSERT_EQ(other.status, 0) << other.err;
  // The folder given is the test folder itself, and the profile lies one level below it in
  // profiles/, so finding it shows that subfolders are searched.
  EXPECT_THAT(other.out, HasSubstr(kTestProfile));   // the folder is searched recursively
  // The folder has to exist: a missing profile folder is refused with status 2, which would hide
  // what this run checks.
  fs::create_directories(Path("empty"));
  const RunResult none = Run({"profiles", "--side", "output", "--profile-dir", Path("empty").string()});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_THAT(none.out, Not(HasSubstr(kTestProfile)));
}


// Every user error: one line on stderr starting "tintwell: ", a non-zero status, and no output file
// (nor a temporary one) left behind.
TEST_F(CliTest, ErrorsAreOneClearLineAndLeaveNoOutput) {
  // The input files are written before ExpectErrors runs, because it lists the folder once at its
  // start and compares that list after each case. A file created later would count as one left
  // behind.
  WriteImageAtomic(Path("in.png"), MakeImage(16, 8, 3, SampleType::kU8));
  WriteImageAtomic(Path("in.tif"), MakeImage(16, 8, 3, SampleType::kU16));
  // The bytes are a whole PNG signature and the start of an IHDR chunk that announces 13 bytes of
  // data, of which 2 follow. The file is recognizable as a PNG but ends inside its header.
  WriteBytes(Path("broken.png"), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 1, 2});
  // At 300 bytes the file is longer than the 128-byte header of an ICC profile, so it is refused
  // for its content and not for its length. It also serves below as a module that is no library.
  WriteBytes(Path("garbage.icc"), std::vector<uint8_t>(300, 0x5a));
  WriteBytes(Path("empty.icc"), {});
  {
    cmsHPROFILE gray = cmsCreateGrayProfile(cmsD50_xyY(), nullptr);
    cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
    cmsCloseProfile(gray);
    // This is a well-formed ICC profile of the gray color space, so it gets past the check that
    // refuses garbage.icc and reaches the one that asks for RGB.
    gray = cmsCreateGrayProfile(cmsD50_xyY(), g);
    // Little CMS stores its own copy of the curve in the profile, so the curve can be freed before
    // the profile is turned into bytes.
    cmsFreeToneCurve(g);
    WriteBytes(Path("gray.icc"), ProfileBytes(gray));
    cmsCloseProfile(gray);
  }
  WriteBytes(Path("damaged.project"), {'{', '"', 'v', 'e', 'r'});
  const std::string pd = profiles_.string();
  // A status of 2 marks a command line that is refused, including a profile it names that can't be
  // used; 1 marks an image, project, module or output folder that fails. Messages that quote a
  // path are split around it, since the test folder's name differs from run to run. Run adds
  // --check-leaks to each case, so "no subcommand" still passes that one flag.
  const std::vector<ErrorCase> cases = {
      {"unknown profile", {"convert", "@/in.png", "@/out.png", "--from", "sRGB", "--to", "working", "--profile-dir", pd},
       2, {"unknown input profile 'sRGB'", "closest menu entries: 'sRGB IEC61966-2.1'"}},
      {"unknown output profile", {"convert", "@/in.png", "@/out.png", "--from", "working", "--to", "Tintwell Test", "--profile-dir", pd},
       2, {"unknown output profile 'Tintwell Test'", "'Tintwell Test RGB'"}},
      {"unknown working space", {"hdr", "@/in.png", "@/out.png", "--working-space", "ACES", "--profile-dir", pd},
       2, {"unknown working space 'ACES'", "closest menu entries: 'ACES"}},
      {"missing image", {"convert", "@/nothing.png", "@/out.png", "--from", "working", "--to", "working"},
       1, {"cannot read '", "nothing.png': no such file"}},
      {"unreadable image", {"convert", "@/broken.png", "@/out.png", "--from", "working", "--to", "working"},
       1, {"cannot read '", "broken.png'"}},
      {"unsupported output format", {"convert", "@/in.png", "@/out.xyz", "--from", "working", "--to", "working"},
       1, {"unsupported format: '", "out.xyz'"}},
      {"read-only output format", {"convert", "@/in.png", "@/out.cin", "--from", "working", "--to", "working"},
       1, {"unsupported output format: '", "out.cin'", "does not write them"}},
      {"unsupported input format", {"hdr", "@/in.xyz", "@/out.png"}, 1, {"unsupported format: '", "in.xyz'"}},
      {"invalid ICC file", {"convert", "@/in.png", "@/out.png", "--from", "@/garbage.icc", "--to", "working"},
       2, {"garbage.icc' is not a valid ICC profile: it does not start with an ICC header"}},
      {"empty ICC file", {"convert", "@/in.png", "@/out.png", "--from", "working", "--to", "@/empty.icc"},
       2, {"empty.icc' is not a valid ICC profile"}},
      {"gray ICC file", {"convert", "@/in.png", "@/out.png", "--from", "@/gray.icc", "--to", "working"},
       2, {"gray.icc' is not an RGB ICC profile"}},
      {"missing ICC file", {"convert", "@/in.png", "@/out.png", "--from", "@/none.icc", "--to", "working"},
       2, {"cannot read '", "none.icc': no such file"}},
      {"no embedded profile", {"convert", "@/in.tif", "@/out.tif", "--from", "embedded", "--to", "working"},
       2, {"in.tif' has no embedded ICC profile"}},
      {"embedded output", {"convert", "@/in.tif", "@/out.tif", "--from", "working", "--to", "embedded"},
       2, {"--to embedded is not possible: on the output side \"Embedded\" stands for"}},
      {"damaged project", {"render", "@/damaged.project", "@/in.png", "@/out.png"}, 1, {"cannot open the project '", "damaged.project'"}},
      {"damaged project info", {"info", "@/damaged.project"}, 1, {"cannot open the project '"}},
      {"missing project", {"info", "@/none.project"}, 1, {"none.project': no such file"}},
      {"missing output folder", {"convert", "@/in.png", "@/no/out.png", "--from", "working", "--to", "working"},
       1, {"the folder '", "does not exist"}},
      {"missing profile folder", {"profiles", "--profile-dir", "@/nowhere"}, 2, {"the profile folder '", "does not exist"}},
      {"frames without pattern", {"hdr", "@/in.png", "@/out.png", "--frames", "1-3"}, 2, {"--frames needs IN and OUT"}},
      {"pattern without frames", {"hdr", "@/in.%04d.png", "@/out.%04d.png"}, 2, {"no frames of '", "are on disk; give the frames with --frames"}},
      {"half a pattern", {"hdr", "@/in.%04d.png", "@/out.png", "--frames", "1-2"}, 2, {"must both be frame patterns"}},
      {"bad frame range", {"hdr", "@/in.%04d.png", "@/out.%04d.png", "--frames", "9-2"}, 2, {"--frames '9-2' is not a frame list: the range 9-2 goes down"}},
      {"amount out of range", {"hdr", "@/in.png", "@/out.png", "--amount", "150"}, 2, {"--amount must be a number from 0 to 100, not 150"}},
      {"amount not a number", {"hdr", "@/in.png", "@/out.png", "--amount", "nan"}, 2, {"--amount must be a number from 0 to 100, not 'nan'"}},
      {"amount infinite", {"hdr", "@/in.png", "@/out.png", "--amount", "inf"}, 2, {"not 'inf'"}},
      {"huge depth", {"hdr", "@/in.png", "@/out.png", "--depth", "99999999999999999999"}, 2,
       {"--depth must be 8, 16 or 32, not '99999999999999999999'"}},
      {"no jobs", {"hdr", "@/in.png", "@/out.png", "--jobs", "0"}, 2, {"--jobs must be a whole number from 1 to 1024, not '0'"}},
      {"unknown gamma", {"hdr", "@/in.png", "@/out.png", "--working-gamma", "1.8"}, 2, {"--working-gamma must be 2.2 or 2.4, not '1.8'"}},
      {"unknown side", {"profiles", "--side", "both"}, 2, {"--side must be input or output, not 'both'"}},
      {"quiet and verbose", {"about", "-q", "-v"}, 2, {"-q and -v cannot be used together"}},
      {"project into a missing folder", {"hdr", "@/in.png", "@/out.png", "--save-project", "@/no/p.tintwell"}, 1,
       {"cannot write the project '", "the folder '", "does not exist"}},
      {"frame list with nothing", {"hdr", "@/in.%04d.png", "@/out.%04d.png", "--frames", "1,,2"}, 2, {"is not a frame list"}},
      {"unknown intent", {"convert", "@/in.png", "@/out.png", "--from", "working", "--to", "working", "--intent", "vivid"},
       2, {"--intent must be perceptual, saturation, relative or absolute, not 'vivid'"}},
      {"bad depth", {"convert", "@/in.png", "@/out.png", "--from", "working", "--to", "working", "--depth", "12"}, 2, {"--depth must be 8, 16 or 32, not '12'"}},
      {"missing module", {"about", "--module", "@/none.so"}, 1, {"cannot load the module '", "none.so'"}},
      {"module that is no library", {"about", "--module", "@/garbage.icc"}, 1, {"cannot load the module '"}},
      {"no subcommand", {}, 2, {"tintwell: "}},
      {"--bits a format cannot hold", {"convert", "@/in.png", "@/out.jpg", "--from", "working", "--to", "working", "--bits", "10"},
       2, {"JPEG files cannot hold --bits 10 (they hold 8-bit samples)"}},
      {"--bits half into PNG", {"hdr", "@/in.png", "@/out.png", "--bits", "half"}, 2, {"PNG files cannot hold --bits half (they hold 8-bit, 16-bit samples)"}},
      {"--bits 12 into a PNG sequence", {"hdr", "@/in.%04d.png", "@/out.%04d.png", "--frames", "1", "--bits", "12"}, 2,
       {"PNG files cannot hold --bits 12"}},
  };
  // The folder listing is taken once for the whole table, so a file left by one case makes the
  // following cases report a difference as well. The first failing case in the output is the one
  // to look at.
  ExpectErrors(cases);
}

// Every numeric option refuses what is not its number, with one sentence naming the option and the
// value: fractions where a whole number is asked, signs, numbers past what the option (or an int)
// holds, trailing text, blanks and other notations. Nothing is loaded or written.
TEST_F(CliTest, NumericOptionsRefuseWhatIsNotTheirNumber) {
  // The numbered frames that some cases name are not created, so those cases also require the
  // option to be refused before a missing frame is reported.
  WriteImageAtomic(Path("in.png"), MakeImage(8, 4, 3, SampleType::kU8));
  // A command line is built as before, name, value, after. The last part is for farm submit, whose
  // own options precede the command it wraps: farm submit --dry-run --chunk 9.5 hdr and so on. The
  // message stops at the opening quote, and the loop below adds the value and the closing quote.
  struct Option {
    const char* name;
    std::vector<std::string> before;   // the command line up to the option
    std::vector<std::string> after;    // what must follow the value
    const char* message;               // the refusal, up to the value
  };
  const std::vector<std::string> convert = {"convert", "@/in.png", "@/out.jpg", "--from", "working", "--to", "working"};
  const std::vector<Option> options = {
      {"--quality", convert, {}, "--quality must be a whole number from 1 to 100, not '"},
      {"--jobs", {"hdr", "@/in.png", "@/out.png"}, {}, "--jobs must be a whole number from 1 to 1024, not '"},
      {"--chunk", {"farm", "submit", "--dry-run"}, {"hdr", "@/in.%04d.png", "@/out.%04d.png", "--frames", "1"},
       "--chunk must be a whole number from 1 to 1000000, not '"},
      {"--cpus-per-task", {"farm", "submit", "--dry-run"}, {"hdr", "@/in.%04d.png", "@/out.%04d.png", "--frames", "1"},
       "--cpus-per-task must be a whole number from 1 to 1024, not '"},
      {"--size", {"lut", "@/out.cube", "--from", "working", "--to", "working"}, {}, "--size must be a whole number from 17 to 129, not '"},
  };
  struct Value {
    const char* what;
    const char* text;
  };
  // Each value is combined with each option, so it must be wrong for all of them. Plain 20 would
  // be within every range above, even the 17 to 129 of --size; so "20.0", "+20", "20x", "2e1" and
  // "0x14" can only be refused for how they are written. "10000000" exceeds even the widest range,
  // the 1000000 of --chunk.
  const std::vector<Value> whole_values = {
      {"a fraction", "9.5"}, {"a whole number written as a fraction", "20.0"}, {"a minus sign", "-20"},
      {"a plus sign", "+20"}, {"past an int", "99999999999999999999"}, {"past the range", "10000000"},
      {"trailing text", "20x"}, {"a trailing blank", "20 "}, {"a leading blank", " 20"},
      {"an exponent", "2e1"}, {"hexadecimal", "0x14"}, {"nothing", ""}, {"a word", "twenty"},
  };
  std::vector<ErrorCase> cases;
  std::vector<std::string> names;   // kept alive for the cases' names
  // ErrorCase keeps a bare pointer to its name, so the strings must not move once a case points at
  // them. Short strings hold their characters inside the object, and a growing vector would move
  // those. The loop adds 5 times 13, or 65 names, and 97 are reserved; new rows have to stay
  // within that or the pointers dangle.
  names.reserve(options.size() * whole_values.size() + 32);
  for (const Option& o : options)
    for (const Value& v : whole_values) {
      names.push_back(std::string(o.name) + ": " + v.what);
      std::vector<std::string> args = o.before;
      args.insert(args.end(), {o.name, v.text});
      args.insert(args.end(), o.after.begin(), o.after.end());
      cases.push_back({names.back().c_str(), args, 2, {o.message + std::string(v.text) + "'"}});
    }
  // Sizes, numbers and ranges of their own forms.
  const std::vector<std::pair<const char*, std::vector<std::string>>> own = {
      {"a fractional side", {"chart", "@/c.png", "--size", "1920.5x1080"}},
      {"a negative side", {"chart", "@/c.png", "--size", "-64x64"}},
      {"a plus sign on a side", {"chart", "@/c.png", "--size", "+64x64"}},
      {"a side past an int", {"chart", "@/c.png", "--size", "64x99999999999999999999"}},
      {"a side past the range", {"chart", "@/c.png", "--size", "16385x8"}},
      {"a third side", {"chart", "@/c.png", "--size", "64x64x3"}},
      {"trailing text on a size", {"chart", "@/c.png", "--size", "64x64px"}},
      {"a size without its x", {"chart", "@/c.png", "--size", "64"}},
  };
  // The refused value is read back with args.back(), so a new row must end with it. The names here
  // are literals and need no place in the names vector.
  for (const auto& [what, args] : own)
    cases.push_back({what, args, 2, {"--size must be WIDTHxHEIGHT with sides from 1 to 16384 (like 1920x1080), not '" + args.back() + "'"}});
  // Text that isn't a number comes back in quotes, unlike a number outside the range. "1e400"
  // belongs here because it is too large for a double, whose limit is about 1.8e308.
  for (const char* amount : {"1e400", "50%", "0x10", "5,5", ""})
    cases.push_back({"--amount that is no number", {"hdr", "@/in.png", "@/out.png", "--amount", amount}, 2,
                     {"--amount must be a number from 0 to 100, not '" + std::string(amount) + "'"}});
  // These parse as numbers and lie just outside 0 to 100, so the message repeats them without
  // quotes, with the same digits as on the command line.
  for (const char* amount : {"-0.5", "100.001"})
    cases.push_back({"--amount past its range", {"hdr", "@/in.png", "@/out.png", "--amount", amount}, 2,
                     {"--amount must be a number from 0 to 100, not " + std::string(amount)}});
  // The list covers a bound too large for a double (1e400, 2^2000), trailing text, a single bound
  // and an empty middle part. The message is checked in two parts, so the wording between them is
  // free to change.
  for (const char* range : {"0,1e400", "0,1x", "2^2000,1", "1", "0,,1"})
    cases.push_back({"--range that is no range", {"lut", "@/out.cube", "--from", "working", "--to", "working", "--shaper", "log2", "--range", range}, 2,
                     {"--range expects MIN,MAX", std::string("not '") + range + "'"}});
  for (const char* level : {"zip:9.5", "zip:+9", "zip:-1", "zip:10", "zip:99999999999", "zip:9x", "zip:"})
    cases.push_back({"a compression level that is not one", {"hdr", "@/in.png", "@/out.tif", "--compression", level}, 2,
                     {"--compression for TIFF must be ", std::string("not '") + level + "'"}});
  // "1-5x0", "1-5x-1" and "1-5x" differ only in what follows the x of an otherwise plain range
  // 1-5: zero, a negative number and nothing are all refused.
  for (const char* frames : {"1.5", "1-2.5", "99999999999", "1-5x0", "1-5x-1", "1-5x", "+3"})
    cases.push_back({"--frames that is no frame list", {"hdr", "@/in.%04d.png", "@/out.%04d.png", "--frames", frames}, 2,
                     {std::string("--frames '") + frames + "' is not a frame list"}});
  ExpectErrors(cases);
  // The environment's number of threads is refused the same way.
  setenv("TINTWELL_THREADS", "2.5", 1);
  const RunResult threads = Run({"hdr", Path("in.png"), Path("out.png")});
  unsetenv("TINTWELL_THREADS");
  EXPECT_EQ(threads.status, 2);
  EXPECT_THAT(threads.err, HasSubstr("TINTWELL_THREADS must be a whole number from 1 to 1024, not '2.5'"));
  EXPECT_FALSE(fs::exists(Path("out.png")));
}

// A profile given by a file that the engine cannot use never leaves a half-written image, even when
// an output of that name existed before.
TEST_F(CliTest, FailedConversionKeepsThePreviousOutput) {
  WriteImageAtomic(Path("in.png"), MakeImage(16, 8, 3, SampleType::kU8));
  // The old output is three bytes of plain text, so any write to it, even of a valid image, shows
  // up in the comparison at the end.
  WriteBytes(Path("out.png"), {'o', 'l', 'd'});
  WriteBytes(Path("garbage.icc"), std::vector<uint8_t>(200, 1));
  const RunResult r = Run({"convert", Path("in.png"), Path("out.png"), "--from", Path("garbage.icc"), "--to", "working"});
  EXPECT_EQ(r.status, 2);   // a file named on the command line that is no profile
  EXPECT_EQ(ReadText(Path("out.png")), "old");
}

TEST_F(CliTest, DemoDefaultsToAFolderInTheCurrentDirectory) {
  // The command changes directory before it starts the tool, so a relative path to the executable
  // would no longer lead to it.
  const std::string exe = fs::absolute(TINTWELL_EXE).string();
  // Spawn has no way to set a working directory, hence the shell. The && makes a failed cd fail
  // the whole command, and with the output discarded the exit status is what tells success.
  const std::string command = "cd '" + dir_.string() + "' && '" + exe + "' demo --check-leaks >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(fs::exists(Path("tintwell-demo/contact-sheet.png")));
}

// `cmake --install` puts tintwell, the module and libcorvane in place; the installed tintwell finds
// its module next to itself, with no flag and no library path.
TEST_F(CliTest, InstalledToolFindsItsModule) {
  const fs::path prefix = Path("prefix");
  const std::string install = std::string("'") + TINTWELL_CMAKE_COMMAND + "' --install '" + TINTWELL_BINARY_DIR +
                              "' --prefix '" + prefix.string() + "' >'" + Path("install.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(install.c_str()), 0) << ReadText(Path("install.log"));
  const fs::path exe = prefix / "bin" / "tintwell";
  ASSERT_TRUE(fs::exists(exe));
  bool module_found = false;
  // The search covers the whole prefix because the library folder between it and tintwell/ isn't
  // fixed here; only the module's file name and its parent folder are.
  for (const auto& e : fs::recursive_directory_iterator(prefix))
    if (e.path().filename() == "Tintwell.so" && e.path().parent_path().filename() == "tintwell") module_found = true;
  EXPECT_TRUE(module_found);
  // The child inherits this environment, and either variable could lead it to libraries or a
  // module outside the prefix. They stay unset for the rest of this test process.
  unsetenv("LD_LIBRARY_PATH");
  unsetenv("TINTWELL_MODULE");
  // Run starts the built executable, so the installed one goes through Spawn directly and
  // --check-leaks has to be given by hand.
  const RunResult r = Wait(Spawn({"effects", "--check-leaks"}, dir_, exe.string()), dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("VRNT Tintwell"));
  EXPECT_THAT(r.out, HasSubstr("Module: " + prefix.string()));   // the installed module, not the build tree's
  // The pipeline's status is that of grep, which is 0 only when a line matches. The assertion
  // therefore shows that the tool links to corvane, and the check after it shows where the loader
  // found it.
  const std::string ldd = "ldd '" + exe.string() + "' | grep corvane >'" + Path("ldd.log").string() + "'";
  ASSERT_EQ(std::system(ldd.c_str()), 0);
  EXPECT_THAT(ReadText(Path("ldd.log")), HasSubstr(prefix.string()));
  // The image library it loads for a format OpenImageIO serves is the installed one too (the loader
  // names every file it opens).
  WriteImageAtomic(Path("in.png"), MakeImage(8, 8, 3, SampleType::kU8, 1));
  // With this setting the glibc loader writes its trace to stderr, which Wait collects in err.
  // That is why this run's stderr is searched for a library path instead of being expected to be
  // empty.
  ASSERT_EQ(setenv("LD_DEBUG", "files", 1), 0);
  const RunResult dpx = Wait(Spawn({"convert", Path("in.png").string(), Path("out.dpx").string(), "--from", "working", "--to", "working"},
                                   dir_, exe.string()),
                             dir_);
  // The variable is removed before the next ASSERT, which would leave the test on failure and pass
  // the loader's trace on to later runs.
  unsetenv("LD_DEBUG");
  ASSERT_EQ(dpx.status, 0) << dpx.err;
  EXPECT_THAT(dpx.err, HasSubstr("file=" + (prefix / "lib" / "libtintwell_images.so").string()));
}

// OpenImageIO is loaded only by the commands that read or write a file of a format it serves: with
// the image library missing, the others work (TIFF and PNG files, `formats`, `--version`), and a
// command on a DPX or JPEG file fails in one sentence naming the library file and why.
TEST_F(CliTest, OnlyImageCommandsLoadTheImageLibrary) {
  WriteImageAtomic(Path("in.png"), MakeImage(8, 8, 3, SampleType::kU8, 1));
  // The folder absent/ is never created, so any attempt to load the library must fail. A command
  // that succeeds under this setting therefore didn't try.
  const std::string missing = Path("absent/libtintwell_images.so").string();
  ASSERT_EQ(setenv("TINTWELL_IMAGE_LIBRARY", missing.c_str(), 1), 0);
  // The order matters: the first convert writes out.tif, which the second reads to produce
  // back.png.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--help"}, {"profiles", "--names"}, {"profiles"}, {"effects"}, {"about"}, {"--completion", "bash"},
           {"formats"}, {"formats", "--json"},
           {"convert", Path("in.png").string(), Path("out.tif").string(), "--from", "working", "--to", "working"},
           {"convert", Path("out.tif").string(), Path("back.png").string(), "--from", "working", "--to", "working"},
           {"chart", Path("chart.png").string()}}) {
    const RunResult r = RunRaw(args);
    EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
  }
  EXPECT_TRUE(fs::exists(Path("back.png")));
  const struct {
    std::vector<std::string> args;
  } image_commands[] = {{{"convert", Path("in.png").string(), Path("out.jpg").string(), "--from", "working", "--to", "working"}},
                        {{"chart", Path("chart.dpx").string()}}};
  for (const auto& c : image_commands) {
    const RunResult r = RunRaw(c.args);
    // The status is 1, as for a module that can't be loaded, because the command line itself is
    // valid.
    EXPECT_EQ(r.status, 1) << c.args.front();
    EXPECT_THAT(r.err, HasSubstr("tintwell: cannot load the image library '" + missing + "': "));
    EXPECT_THAT(r.err, HasSubstr("No such file or directory"));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // Between setting the variable and this line there are only EXPECT checks, which don't leave the
  // test, so a failed check still gets here. An ASSERT added in between could leave the setting in
  // place for later tests.
  unsetenv("TINTWELL_IMAGE_LIBRARY");
  EXPECT_FALSE(fs::exists(Path("out.jpg")));
  EXPECT_FALSE(fs::exists(Path("chart.dpx")));
}

}  // namespace
}  // namespace clitest
