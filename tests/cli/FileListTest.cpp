// Many files in one run: `convert IN... --output-dir DIR` (and hdr, render) writes each input under its
// own name in DIR, the same bytes a run of that file alone writes, on the job's threads, with every
// output checked before the first is written.
#include <gtest/gtest.h>

#include "tests/cli/CliTestSupport.h"

namespace clitest {
namespace {

using ::testing::HasSubstr;
using tintwell::studio::WriteImageAtomic;
using tintwell::studio::WriteOptions;

// Runs the built tool on lists of inputs and looks at what lands in the output folder. Each test
// first calls MakeInputs, which writes five images into in/, creates out/ and alone/, and returns
// the full paths in a fixed order that the tests index. Runs that must work are judged by the
// names listed or by their bytes against a run of one file. Runs that must fail are followed by a
// listing that shows no name was added.
class FileListTest : public CliTest {
 protected:
  // Inputs of several formats, sizes and depths in in/.
  std::vector<std::string> MakeInputs() {
    fs::create_directories(Path("in"));
    fs::create_directories(Path("out"));
    fs::create_directories(Path("alone"));
    // The order matters: tests below take a.png, b.png and c.tif as inputs[0], inputs[1] and
    // inputs[2], so a new image belongs at the end.
    const struct {
      const char* name;
      int w, h, channels;
      SampleType type;
    } inputs[] = {{"a.png", 33, 17, 3, SampleType::kU8},  {"b.png", 64, 64, 4, SampleType::kU16}, {"c.tif", 70, 41, 3, SampleType::kU16},
                  {"d.tif", 12, 90, 4, SampleType::kF32}, {"e.exr", 40, 40, 3, SampleType::kF32}};
    std::vector<std::string> names;
    unsigned seed = 1;
    for (const auto& i : inputs) {
      WriteImageAtomic(Path("in") / i.name, MakeImage(i.w, i.h, i.channels, i.type, seed++));
      names.push_back((Path("in") / i.name).string());
    }
    return names;
  }
};

// Every input comes out under its name, in its format or the one --format names, as the bytes that one
// run per file writes, whether the options come before or after the names, with one job or many.
TEST_F(FileListTest, EachFileComesOutAsAloneWhereverTheOptionsStand) {
  const std::vector<std::string> inputs = MakeInputs();
  const std::vector<std::string> conversion = {"--from", "working", "--to", "Display P3"};
  const auto alone = [&](const std::string& in, const fs::path& out) {
    std::vector<std::string> args = {"convert", in, out.string()};
    args.insert(args.end(), conversion.begin(), conversion.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  struct Case {
    const char* name;
    bool options_first;
    std::vector<std::string> extra;
    const char* format;   // "" keeps each input's extension
  };
  // `.exr` and `exr` must mean the same format. The last field has no dot, since the loop puts one
  // before it to build the expected name: b.png becomes b.exr.
  const Case cases[] = {{"options after, own formats, 4 jobs", false, {"--jobs", "4"}, ""},
                        {"options first, as TIFF, 1 job", true, {"--jobs", "1", "--format", "tif"}, "tif"},
                        {"as OpenEXR with a dot", false, {"--format", ".exr"}, "exr"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the case before would upset the count at the end: its a.png, b.png and e.exr next
    // to the second case's five .tif names would make 8 instead of 5.
    fs::remove_all(Path("out"));
    fs::create_directories(Path("out"));
    std::vector<std::string> args = {"convert"};
    std::vector<std::string> options = conversion;
    options.insert(options.end(), {"--output-dir", Path("out").string()});
    options.insert(options.end(), c.extra.begin(), c.extra.end());
    if (c.options_first) args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    if (!c.options_first) args.insert(args.end(), options.begin(), options.end());
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The 5 is written out, so it has to change together with the list in MakeInputs.
    EXPECT_THAT(r.out, HasSubstr("Wrote 5 images into " + Path("out").string()));
    for (const std::string& in : inputs) {
      fs::path name = fs::path(in).filename();
      if (*c.format) name.replace_extension(std::string(".") + c.format);
      SCOPED_TRACE(name.string());
      ASSERT_TRUE(fs::exists(Path("out") / name));
      // The single run gets no --format and no --jobs: only the extension of OUT says that a.png
      // is to become a.tif, and equal bytes show that the number of jobs changes nothing. alone/
      // is not emptied between cases, so c.tif is written over in the second one.
      alone(in, Path("alone") / name);
      EXPECT_EQ(ReadBytes(Path("out") / name), ReadBytes(Path("alone") / name));
    }
    EXPECT_EQ(Listing(Path("out")).size(), inputs.size());
  }
}

// `find ... | xargs tintwell convert OPTIONS --output-dir DIR` converts every file found.
TEST_F(FileListTest, NamesFromXargs) {
  const std::vector<std::string> inputs = MakeInputs();
  // find lists names in no set order, hence the sort. With no action given it prints what either
  // -name matches; an added -print would bind to the second one only. xargs puts the names after
  // --no-progress and splits them at blanks, so the test folder's path must hold none. e.exr
  // matches neither pattern, which leaves four outputs.
  const std::string command = "find '" + Path("in").string() + "' -name '*.png' -o -name '*.tif' | sort | xargs '" +
                              std::string(TINTWELL_EXE) + "' convert --from working --to working --output-dir '" +
                              Path("out").string() + "' --no-progress";
  // A pipeline's status is that of its last command, here xargs, which returns non-zero if the
  // tool fails.
  const RunResult r = Wait(Spawn({"-c", command}, dir_, "/bin/sh"), dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing(Path("out")), (std::vector<std::string>{"a.png", "b.png", "c.tif", "d.tif"}));
}

// hdr and render take lists too.
TEST_F(FileListTest, HdrAndRenderTakeLists) {
  const std::vector<std::string> inputs = MakeInputs();
  const std::vector<std::string> two = {inputs[0], inputs[2]};
  std::vector<std::string> hdr = {"hdr", "--output-dir", Path("out").string(), "--amount", "50"};
  hdr.insert(hdr.end(), two.begin(), two.end());
  RunResult r = Run(hdr);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Listing(Path("out")), (std::vector<std::string>{"a.png", "c.tif"}));
  // The single run both writes one.png and saves its settings as a project. Rendering a.png
  // through that project in a list must then give the same bytes. c.tif has no single run to
  // compare with, so only its existence is tested.
  r = Run({"convert", inputs[0], Path("one.png").string(), "--from", "working", "--to", "Display P3", "--save-project",
           Path("p.tintwell").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  fs::create_directories(Path("rendered"));
  std::vector<std::string> render = {"render", Path("p.tintwell").string()};
  render.insert(render.end(), two.begin(), two.end());
  render.insert(render.end(), {"--output-dir", Path("rendered").string()});
  r = Run(render);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(Path("rendered") / "a.png"), ReadBytes(Path("one.png")));
  EXPECT_TRUE(fs::exists(Path("rendered") / "c.tif"));
}

// What cannot be done is refused in one sentence before any output is written: the folder is left as
// it was.
TEST_F(FileListTest, EveryOutputIsCheckedBeforeTheFirstIsWritten) {
  const std::vector<std::string> inputs = MakeInputs();
  WriteImageAtomic(Path("out") / "c.tif", MakeImage(4, 4, 3, SampleType::kU8, 1));   // exists
  fs::create_directories(Path("other"));
  WriteImageAtomic(Path("other") / "a.png", MakeImage(4, 4, 3, SampleType::kU8, 2));   // a second a.png
  const auto with = [&](std::vector<std::string> names, std::vector<std::string> options) {
    std::vector<std::string> args = {"convert"};
    args.insert(args.end(), names.begin(), names.end());
    args.insert(args.end(), {"--from", "working", "--to", "working"});
    args.insert(args.end(), options.begin(), options.end());
    return args;
  };
  const std::string out = Path("out").string();
  // In several cases a good input stands before the bad one. With a.png ahead of the missing
  // none.png, a tool that checked and wrote file by file would leave out/a.png behind before it
  // failed, and the last listing would show it.
  const std::vector<ErrorCase> cases = {
      {"an input missing", with({inputs[0], "@/in/none.png", inputs[1]}, {"--output-dir", out}), 1,
       {"cannot read '", "none.png': no such file"}},
      {"two inputs of one name", with({inputs[0], "@/other/a.png"}, {"--output-dir", out}), 2,
       {"two inputs would both be written to '", "a.png'"}},
      {"an output that is its input", with({inputs[0]}, {"--output-dir", "@/in"}), 2, {"would replace its own input"}},
      {"a format only read", with({inputs[0], inputs[1]}, {"--output-dir", out, "--format", "cin"}), 1,
       {"unsupported output format", "a.cin"}},
      {"an existing output kept", with({inputs[0], inputs[2]}, {"--output-dir", out, "--no-clobber"}), 1,
       {"c.tif' exists and --no-clobber keeps it"}},
      {"a folder missing", with({inputs[0]}, {"--output-dir", "@/none"}), 1, {"the folder '", "does not exist"}},
      {"a compression one output cannot take", with({inputs[0], inputs[2]}, {"--output-dir", out, "--compression", "lzw"}), 2,
       {"--compression for PNG must be"}},
      {"a frame pattern", with({"@/in/shot.%04d.png"}, {"--output-dir", out}), 2, {"is a frame pattern"}},
      {"frames", with({inputs[0]}, {"--output-dir", out, "--frames", "1-2"}), 2, {"--frames needs IN and OUT"}},
      {"three names without a folder", with({inputs[0], inputs[1], "@/x.png"}, {}), 2,
       {"give IN and OUT, or several inputs with --output-dir DIR (3 names were given)"}},
      {"--format without a folder", with({inputs[0], "@/x.png"}, {"--format", "tif"}), 2, {"--format needs --output-dir"}},
  };
  ExpectErrors(cases);
  // One listing after all the cases is enough, since none of them may add a name to out/. It
  // compares names, not the bytes of c.tif.
  EXPECT_EQ(Listing(Path("out")), std::vector<std::string>{"c.tif"});
}

}  // namespace
}  // namespace clitest
