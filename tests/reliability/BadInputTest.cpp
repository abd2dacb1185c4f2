// Bad input, case by case: damaged and truncated projects, damaged records, choices past their menu,
// invalid and non-RGB ICC files, empty and huge images, unknown formats, hostile profile folders,
// cancelling, a full disk; and, inside the module, missing suites, failing host callbacks, unknown
// pixel formats and a cancel mid-render. Each case must give its one clear message, and nothing that
// was there before may be lost or changed: the folder holds exactly the files it held, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lcms2.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "converter/ConverterParams.h"
#include "converter/SequenceData.h"
#include "host/Xo.h"
#include "tests/support/HostFixture.h"
#include "tests/support/Icc.h"
#include "tests/support/Worlds.h"
#include "tools/studio/images/Image.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using tintwell::studio::Image;
using tintwell::studio::SampleType;

// Binary mode keeps the bytes exact for comparisons. A file that is missing or cannot be opened
// reads as an empty string, not as an error, so a caller that must tell the two apart has to check
// separately.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates whatever the file held before. Binary mode stops line ends from being translated, so
// byte counts in the cases stay true, such as the 29 bytes of the bad.icc text.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Replaces every occurrence in place. The search resumes behind the inserted text, because to may
// contain from: ProjectRecordNotBase64 replaces a text with the same text plus an asterisk, and
// resuming at the match itself would never end. For the same reason from must not be empty.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Whether text is expected, where "{*}" in expected stands for any run of characters.
bool MatchesWithWildcards(const std::string& text, const std::string& expected) {
  // at is how much of text has been matched so far, from is how much of expected has been used up.
  std::size_t at = 0, from = 0;
  bool first = true;
  while (true) {
    const std::size_t star = expected.find("{*}", from);
    const std::string piece = expected.substr(from, star == std::string::npos ? std::string::npos : star - from);
    // Without another wildcard this is the last piece. If it is also the first, expected holds no
    // wildcard at all and the two strings must be equal.
    if (star == std::string::npos) {
      // The last piece ends the text.
      if (first) return text == piece;
      // The size check keeps the last piece from overlapping text that is already matched, and
      // keeps the subtraction from wrapping. Text "ab" against "ab{*}b" gives at = 2 and a piece
      // of length 1, and 2 >= 3 fails, so there is no match. An empty last piece, when expected
      // ends in a wildcard, fits any rest.
      return text.size() >= at + piece.size() && text.compare(text.size() - piece.size(), piece.size(), piece) == 0;
    }
    if (first) {
      // The first piece is tied to the start of the text. A text shorter than the piece compares
      // unequal, so it needs no length check of its own.
      if (text.compare(0, piece.size(), piece) != 0) return false;
      at = piece.size();
    } else {
      // Taking the leftmost match of a middle piece is enough: it leaves the most text for the
      // pieces that follow, so a later match could not succeed where this one fails.
      const std::size_t found = text.find(piece, at);
      if (found == std::string::npos) return false;
      at = found + piece.size();
    }
    first = false;
    // Steps over the three characters of the wildcard itself.
    from = star + 3;
  }
}

// Every file under a folder (symlinks as their target's name, not followed), with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // The map is sorted by path, so two snapshots compare equal whatever order the directory
  // iteration returns.
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    // RunTintwell writes these two capture files anew on every run, so they would differ between
    // the snapshots before and after.
    if (rel == ".stdout" || rel == ".stderr") continue;
    // Links must be tested first, because is_regular_file and is_directory look through a link to
    // its target. Storing the target text also covers a link whose target does not exist.
    if (it->is_symlink()) {
      files[rel.string()] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      // The 1 GiB sparse profile is compared by size only.
      files[rel.string()] = it->file_size() > (16u << 20) ? "size " + std::to_string(it->file_size()) : ReadText(it->path());
    } else {
      // A FIFO lands here as "<special>" and is never opened, since reading one without a writer
      // would block the test.
      files[rel.string()] = it->is_directory() ? "<folder>" : "<special>";
    }
  }
  return files;
}

// status stays -1 when the child could not be started or waited for. Otherwise it is the exit
// code, or 128 plus the signal number for a child that was killed: signal 11 gives 139.
struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs tintwell in dir with stdout and stderr in files; limits, when given, apply to the child only.
RunResult RunTintwell(const fs::path& dir, std::vector<std::string> args, rlim_t file_size_limit = RLIM_INFINITY) {
  // args is a copy, so the extra flag never reaches the argument lists in the case table.
  args.push_back("--check-leaks");
  // dir has to be an absolute path: the child opens these files after its chdir, while the parent
  // reads them from its own working directory.
  const std::string out = (dir / ".stdout").string(), err = (dir / ".stderr").string();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves with _exit on failure, so it does not run the test program's exit handlers
    // or flush its inherited stdio buffers a second time. The codes 120 and 121 tell a failed
    // chdir from a failed execv.
    if (chdir(dir.c_str()) != 0) _exit(120);
    // With stdin at /dev/null the program cannot wait for input or take it from the terminal of
    // the test run.
    freopen("/dev/null", "r", stdin);
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    if (file_size_limit != RLIM_INFINITY) {
      // A full disk: writes past the limit fail (EFBIG) instead of raising SIGXFSZ.
      signal(SIGXFSZ, SIG_IGN);
      // The limit and the ignored signal both survive execv, so they hold inside tintwell. The
      // limit counts for every file the child writes, .stderr included, so it must leave room for
      // the message: the one for out.png is 49 bytes long, under that case's limit of 64.
      rlimit limit{file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    std::string exe = TINTWELL_EXE;
    argv.push_back(exe.data());
    // argv only points into exe and args, so both must stay unchanged from here until execv. execv
    // also needs the null pointer at the end of the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv failed, since on success it does not return.
    _exit(121);
  }
  RunResult run;
  int status = 0;
  // Waiting comes before reading the two files, because only after the child has ended is its
  // output complete.
  if (pid > 0 && waitpid(pid, &status, 0) == pid)
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = ReadText(out);
  run.err = ReadText(err);
  return run;
}

// A 6x4 image with four channels and a fixed byte pattern, so each run starts from the same
// pixels. The factor 37 is odd, so the values do not repeat within 256 elements, and the cast
// wraps: element 7 is 259, stored as 3. The fill ignores the sample type, so float samples are
// simply whatever those bytes make.
Image SmallImage(SampleType type = SampleType::kU16) {
  Image image;
  image.width = 6;
  image.height = 4;
  image.channels = 4;
  image.type = type;
  image.Allocate();
  for (std::size_t i = 0; i < image.data.size(); ++i) image.data[i] = uint8_t(i * 37);
  return image;
}

// Appends one PNG chunk: data length, four-character type, data and checksum, with both numbers
// most significant byte first. A 13-byte header gets the length bytes 00 00 00 0D. type must have
// at least four characters, because exactly four are copied.
void PutChunk(Bytes& b, const char* type, const Bytes& data) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(data.size() >> (8 * i)));
  // Marks where the checksum starts: the length field before this point is not part of it.
  const std::size_t start = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  uint32_t crc = 0xFFFFFFFFu;   // over the chunk type and data, as PNG readers check it
  for (std::size_t i = start; i < b.size(); ++i) {
    crc ^= b[i];
    // One step per bit, without a table. The term 0u - (crc & 1u) is all ones when the low bit is
    // set and zero otherwise, so the polynomial is mixed in only for a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // PNG stores the inverted remainder, and readers reject the chunk without this step.
  crc ^= 0xFFFFFFFFu;
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(crc >> (8 * i)));
}

// A PNG whose header claims a size, with an empty data chunk: readers get as far as the size.
Bytes PngHeader(uint32_t width, uint32_t height) {
  // The eight-byte signature every PNG file starts with. A reader that misses it reports "not a
  // PNG file" and never gets to the header under test.
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  for (uint32_t v : {width, height})
    for (int i = 3; i >= 0; --i) header.push_back(uint8_t(v >> (8 * i)));
  // Bit depth 8, color type 6 (RGB with alpha), then the standard compression, filter and
  // interlace methods, all 0. With the two sizes this makes the 13 bytes an IHDR chunk must have.
  for (uint8_t v : {8, 6, 0, 0, 0}) header.push_back(v);
  PutChunk(b, "IHDR", header);
  PutChunk(b, "IDAT", {});
  PutChunk(b, "IEND", {});
  return b;
}

// The folder every command-line case starts from: a profile folder, an input image, a previous good
// output and a previous good project (made by a good run).
class CliBadInput : public ::testing::Test {
 public:
  // Runs before every case, so each one has a folder of its own and cannot spoil the next. The
  // good output and project come from a real run of the program, not from stored files, so the
  // cases that edit the project always start from the format the program writes now.
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "profiles");
    // This profile lies in the profile folder and is chosen by its description, "Tintwell Test
    // RGB". gray.icc and wide.icc lie outside that folder and are named by their path.
    tintwell::test::WriteRGBProfile(dir_ / "profiles", "test.icc", tintwell::test::WideGamutLike("Tintwell Test RGB"));
    tintwell::studio::WriteImageAtomic(dir_ / "in.png", SmallImage());
    tintwell::studio::WriteImageAtomic(dir_ / "in.exr", SmallImage(SampleType::kF32));
    tintwell::test::WriteFile(dir_, "gray.icc", tintwell::test::MakeGrayProfile("Gray Test"));
    tintwell::test::WriteFile(dir_, "wide.icc", tintwell::test::MakeRGBProfile(tintwell::test::OpRgbLike("Wide From File")));
    const RunResult good = RunTintwell(dir_, {"convert", "in.png", "out.png", "--from", "wide.icc", "--to", "Tintwell Test RGB",
                                        "--profile-dir", "profiles", "--save-project", "good.tintwell", "--no-progress"});
    // A fatal failure in SetUp makes the test framework skip the case, so no case runs without its
    // good output and project.
    ASSERT_EQ(good.status, 0) << good.err;
    good_project_ = ReadText(dir_ / "good.tintwell");
  }

  // The good project with one text replaced.
  void WriteProject(const std::string& name, const std::string& from, const std::string& to) {
    std::string text = good_project_;
    // If the text to replace no longer occurs, the "bad" project would be an unchanged good one.
    // This stops before writing it and names the text that was looked for.
    ASSERT_NE(text.find(from), std::string::npos) << from;
    Replace(text, from, to);
    WriteText(dir_ / name, text);
  }
  // The good project with its converter's stored record changed by edit.
  void WriteProjectWithRecord(const std::string& name, const std::function<void(Bytes&)>& edit);

  // These fields are public because the prepare functions in the case table are free lambdas that
  // receive the fixture by reference.
  tintwell::test::TempDir tmp_;
  fs::path dir_;
  // The text of good.tintwell as SetUp read it: the source of every damaged project, and what the
  // file is compared with at the end of a case.
  std::string good_project_;
};

// Base64 as the project file holds it.
std::string Base64(const Bytes& bytes) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters of six bits, highest bits first: 4D 61
  // 6E gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int s : {18, 12, 6, 0}) out += k[(v >> s) & 63];
  }
  // One byte left over gives two characters and two pad signs. The byte FF becomes FF0000, whose
  // top six bits are 63 and the next six 48, so the result is "/w==". The first index needs no
  // mask, because v is below 2^24.
  if (bytes.size() - i == 1) {
    const uint32_t v = uint32_t(bytes[i]) << 16;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    // Two bytes left over fill three characters, the last of them with two zero bits at its end,
    // and one pad sign completes the group.
    const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
    for (int s : {18, 12, 6}) out += k[(v >> s) & 63];
    out += '=';
  }
  return out;
}

// The reverse of Base64, for records the program itself wrote. It does not check its input: a
// character that is no letter, digit or plus counts as a slash, and a last group of fewer than
// four characters is dropped.
Bytes FromBase64(const std::string& text) {
  auto value = [](char c) -> uint32_t {
    if (c >= 'A' && c <= 'Z') return uint32_t(c - 'A');
    if (c >= 'a' && c <= 'z') return uint32_t(c - 'a' + 26);
    if (c >= '0' && c <= '9') return uint32_t(c - '0' + 52);
    return c == '+' ? 62u : 63u;
  };
  Bytes bytes;
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + std::size_t(k)];
      // A pad sign adds six zero bits, so the bytes in front of it keep their place in the 24-bit
      // group.
      v = v << 6 | (c == '=' ? 0 : value(c));
      pad += c == '=';
    }
    bytes.push_back(uint8_t(v >> 16));
    // Each pad sign takes one byte off the group: "/w==" has two, so only the top byte FF comes
    // out, and with one pad sign two bytes do.
    if (pad < 2) bytes.push_back(uint8_t(v >> 8));
    if (pad < 1) bytes.push_back(uint8_t(v));
  }
  return bytes;
}

// Overwrites four bytes in place, most significant first, which is the order of a flattened
// record: 0x7FFFFFF0 becomes 7F FF FF F0. The bytes from at to at + 3 must already exist, because
// the vector is not grown.
void Put32BE(Bytes& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// Cuts the base64 text out of the good project, decodes it, lets edit change the bytes and puts
// the new text in the same place. The file therefore stays well formed and only the record inside
// it is damaged.
void CliBadInput::WriteProjectWithRecord(const std::string& name, const std::function<void(Bytes&)>& edit) {
  // Has to match the project file's own spelling, including the space after the colon. The first
  // record in the file is the one that gets edited.
  const std::string key = "\"sequence_data\": \"";
  const std::size_t start = good_project_.find(key) + key.size();
  const std::size_t end = good_project_.find('"', start);
  Bytes record = FromBase64(good_project_.substr(start, end - start));
  // There must be data behind the header, since the spoiled-profile case writes there.
  ASSERT_GT(record.size(), kSequenceHeaderSize);
  edit(record);
  std::string text = good_project_;
  // The old length is replaced, not the new one, because edit may resize the record, as the case
  // that cuts it to 300 bytes does.
  text.replace(start, end - start, Base64(record));
  WriteText(dir_ / name, text);
}

// One row of the table below. Rows are brace-initialized in field order, so a new field belongs at
// the end with a default, like file_size_limit, or every row has to change.
struct CliCase {
  const char* name;
  // May be null, when the folder made by SetUp and the arguments are enough for the case.
  std::function<void(CliBadInput&)> prepare;   // writes the bad input into the folder
  std::vector<std::string> args;
  // In the table, 1 stands for projects, images and failed writes, 2 for profiles, folders and
  // options that cannot be used, 130 for a cancelled run, and 0 for the one record that still
  // opens.
  int status;
  std::string message;                         // the whole of stderr; {dir} is the case's folder
  rlim_t file_size_limit = RLIM_INFINITY;
};

// The test framework finds this by the argument's type and prints the case's name in a failure,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CliBadInputTest : public CliBadInput, public ::testing::WithParamInterface<CliCase> {};

TEST_P(CliBadInputTest, OneClearErrorAndNothingLost) {
  const CliCase& c = GetParam();
  // The bad input is written before the first snapshot, so it counts as part of what the run must
  // leave as it was.
  if (c.prepare) c.prepare(*this);
  const auto before = Snapshot(dir_);
  const RunResult run = RunTintwell(dir_, c.args, c.file_size_limit);
  // The case's folder gets its name only at run time, so its path is filled in here.
  std::string expected = c.message;
  Replace(expected, "{dir}", dir_.string());
  EXPECT_EQ(run.status, c.status) << run.err;
  // The whole of stderr has to match, so a second message or a stray warning fails the case as
  // much as a wrong text does.
  EXPECT_TRUE(MatchesWithWildcards(run.err, expected)) << "stderr:   " << run.err << "expected: " << expected;
  // Nothing written, nothing half-written left behind, the previous output and project untouched.
  EXPECT_EQ(Snapshot(dir_), before);
  // The snapshot was taken after prepare, so this check goes back further, to the project as SetUp
  // read it.
  EXPECT_EQ(ReadText(dir_ / "good.tintwell"), good_project_);
}

// The conversion SetUp ran, without saving a project. It must be defined above kCliCases, which
// copies it: objects in one source file are initialized in the order of their definitions.
const std::vector<std::string> kConvert = {"convert", "in.png", "out.png", "--from", "wide.icc", "--to",
                                           "Tintwell Test RGB", "--profile-dir", "profiles", "--no-progress"};
// args is taken by value, so appending to it leaves a shared list such as kConvert unchanged.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}
// The output is the out.png that SetUp already made, so a run that fails has an existing file to
// leave alone.
std::vector<std::string> RenderArgs(const std::string& project, const std::string& in = "in.png") {
  return {"render", project, in, "out.png", "--profile-dir", "profiles", "--no-progress"};
}

// Every prepare works in its own case's folder, so rows can reuse names such as bad.tintwell.
const CliCase kCliCases[] = {
    // Projects.
    {"ProjectNotJson", [](CliBadInput& t) { WriteText(t.dir_ / "bad.tintwell", "this is not a project"); },
     RenderArgs("bad.tintwell"), 1, "tintwell: cannot open the project 'bad.tintwell': The project file \"bad.tintwell\" is damaged: it cannot be read past line 1, column 2.\n"},
    {"ProjectTruncated",
     [](CliBadInput& t) { WriteText(t.dir_ / "bad.tintwell", t.good_project_.substr(0, t.good_project_.size() / 2)); },
     RenderArgs("bad.tintwell"), 1, "tintwell: cannot open the project 'bad.tintwell': The project file \"bad.tintwell\" is damaged: it cannot be read past line {*}, column {*}.\n"},
    {"ProjectEmptyFile", [](CliBadInput& t) { WriteText(t.dir_ / "bad.tintwell", ""); }, RenderArgs("bad.tintwell"), 1,
     "tintwell: cannot open the project 'bad.tintwell': The project file \"bad.tintwell\" is damaged: it is empty.\n"},
    {"ProjectOtherFormat",
     [](CliBadInput& t) { t.WriteProject("bad.tintwell", "\"corvane-project\"", "\"photo-album\""); },
     RenderArgs("bad.tintwell"), 1, "tintwell: cannot open the project 'bad.tintwell': The project file \"bad.tintwell\" is damaged: it is not a project file.\n"},
    {"ProjectNewerVersion", [](CliBadInput& t) { t.WriteProject("bad.tintwell", "\"version\": 1", "\"version\": 7"); },
     RenderArgs("bad.tintwell"), 1, "tintwell: cannot open the project 'bad.tintwell': The project file \"bad.tintwell\" was saved by a newer version (7) and cannot be opened.\n"},
    {"ProjectMissing", nullptr, RenderArgs("nowhere.tintwell"), 1, "tintwell: cannot open the project 'nowhere.tintwell': no such file\n"},
    {"ProjectUnknownEffect", [](CliBadInput& t) { t.WriteProject("bad.tintwell", "VRNT Tintwell", "VRNT Sharpen"); },
     RenderArgs("bad.tintwell"), 1, "tintwell: cannot open the project 'bad.tintwell': The project file \"bad.tintwell\" uses the effect \"VRNT Sharpen\", which is not installed.\n"},
    {"ProjectMenuItemZero",
     [](CliBadInput& t) {
       // Index, type and value are matched together, with the project file's exact line breaks and
       // indentation, because the value line alone could belong to another parameter. Menu items
       // count from 1, so 0 names no item.
       t.WriteProject("bad.tintwell", "\"index\": 5,\n                  \"type\": \"popup\",\n                  \"value\": 3",
                      "\"index\": 5,\n                  \"type\": \"popup\",\n                  \"value\": 0");
     },
     RenderArgs("bad.tintwell"), 1, "tintwell: cannot open the project 'bad.tintwell': The project file \"bad.tintwell\" is damaged: parameter 5 of effect 1 of layer 1 of composition 1 holds a menu item that does not exist.\n"},
    {"ProjectCheckboxNeitherOnNorOff",
     [](CliBadInput& t) {
       // A checkbox holds 0 or 1, so 2 is the smallest number above its range.
       t.WriteProject("bad.tintwell", "\"index\": 6,\n                  \"type\": \"checkbox\",\n                  \"value\": 1",
                      "\"index\": 6,\n                  \"type\": \"checkbox\",\n                  \"value\": 2");
     },
     RenderArgs("bad.tintwell"), 1, "tintwell: cannot open the project 'bad.tintwell': The project file \"bad.tintwell\" is damaged: parameter 6 of effect 1 of layer 1 of composition 1 is neither on nor off.\n"},
    {"ProjectRecordNotBase64", [](CliBadInput& t) { t.WriteProject("bad.tintwell", "\"sequence_data\": \"", "\"sequence_data\": \"*"); },
     RenderArgs("bad.tintwell"), 1, "tintwell: cannot open the project 'bad.tintwell': The project file \"bad.tintwell\" is damaged: the stored settings of effect 1 of layer 1 of composition 1 are not valid base64.\n"},
    {"RecordSizesPastItsEnd",
     [](CliBadInput& t) { t.WriteProjectWithRecord("bad.tintwell", [](Bytes& r) { Put32BE(r, 528, 0x7FFFFFF0); }); },
     RenderArgs("bad.tintwell"), 1, "tintwell: cannot open the project 'bad.tintwell': The saved profile settings of this Color Profile Converter are damaged; the damaged profile choice was reset to Project Working Space.\n"},
    {"RecordTruncatedInsideItsHeader",
     [](CliBadInput& t) { t.WriteProjectWithRecord("bad.tintwell", [](Bytes& r) { r.resize(300); }); },
     RenderArgs("bad.tintwell"), 1, "tintwell: cannot open the project 'bad.tintwell': The saved profile settings of this Color Profile Converter are damaged; the damaged profile choice was reset to Project Working Space.\n"},
    {"RecordWithSpoiledProfile",
     [](CliBadInput& t) {
       // Overwrites the first 128 bytes behind the record's header, as many as an ICC header has.
       // The record's own header is untouched, so the expected message is not the one for a
       // damaged record but the color engine's error.
       t.WriteProjectWithRecord("bad.tintwell", [](Bytes& r) { std::memset(r.data() + kSequenceHeaderSize, 0x5A, 128); });
     },
     RenderArgs("bad.tintwell"), 1, "tintwell: cannot open the project 'bad.tintwell': The color engine reported an error: a parameter was missing or out of range (parm). The effect \"Color Profile Converter\" on layer \"Layer 1\" could not restore its settings (error 512).\n"},
    {"RecordChoicePastItsList",
     [](CliBadInput& t) {
       // An unflattened record (native order) whose output choice lies far beyond the menu.
       t.WriteProjectWithRecord("bad.tintwell", [](Bytes& r) {
         // The order matters: the first 16 bytes are cleared, and only then are the two choices
         // copied into bytes 8 to 15. Clearing afterwards would wipe them out.
         r.resize(kNewSequenceDataSize);
         std::memset(r.data(), 0, 16);
         const int32_t choices[2] = {-1, 5000};
         // Copied in the machine's own byte order, as a record in memory has it, where Put32BE
         // would give the stored form.
         std::memcpy(r.data() + 8, choices, sizeof choices);
         // Offset 528 is where RecordSizesPastItsEnd plants its oversized number. It is zeroed
         // here, so the choice 5000 is the only thing out of range.
         std::memset(r.data() + 528, 0, 16);
       });
     },
     // Not in stored form: re-setup leaves it to the readers, which keep within the list.
     {"info", "bad.tintwell", "--profile-dir", "profiles"}, 0, ""},
    // ICC files.
    {"IccNotAProfile", [](CliBadInput& t) { WriteText(t.dir_ / "bad.icc", "acsp but not a profile at all"); },
     With({"convert", "in.png", "out.png", "--from", "bad.icc", "--to", "working"}, {"--profile-dir", "profiles", "--no-progress"}),
     2, "tintwell: 'bad.icc' is not a valid ICC profile: it is 29 bytes long, shorter than an ICC header\n"},
    {"IccEmpty", [](CliBadInput& t) { WriteText(t.dir_ / "empty.icc", ""); },
     With({"convert", "in.png", "out.png", "--from", "working", "--to", "empty.icc"}, {"--profile-dir", "profiles", "--no-progress"}),
     2, "tintwell: 'empty.icc' is not a valid ICC profile: it is empty\n"},
    {"IccNotRgb", nullptr,
     With({"convert", "in.png", "out.png", "--from", "gray.icc", "--to", "working"}, {"--profile-dir", "profiles", "--no-progress"}),
     2, "tintwell: 'gray.icc' is not an RGB ICC profile: only RGB profiles can convert these images\n"},
    {"IccTruncated",
     [](CliBadInput& t) {
       // Half the file still has the ICC header with the full size in it, so the damage shows only
       // when that size is compared with the real length.
       const std::string icc = ReadText(t.dir_ / "wide.icc");
       WriteText(t.dir_ / "half.icc", icc.substr(0, icc.size() / 2));
     },
     With({"convert", "in.png", "out.png", "--from", "half.icc", "--to", "working"}, {"--profile-dir", "profiles", "--no-progress"}),
     2, "tintwell: 'half.icc' is not a valid ICC profile: it is cut short (its header promises {*} bytes)\n"},
    {"IccWithUnknownConnectionSpace",
     [](CliBadInput& t) {
       std::string icc = ReadText(t.dir_ / "wide.icc");
       // Four bytes replace four, so the file keeps the length its header promises and the check
       // for a short file does not answer first.
       icc.replace(20, 4, "\x8A\x5A\x5A\x20");   // the profile connection space: no known signature
       WriteText(t.dir_ / "pcs.icc", icc);
     },
     With({"convert", "in.png", "out.png", "--from", "working", "--to", "pcs.icc"}, {"--profile-dir", "profiles", "--no-progress"}),
     2, "tintwell: 'pcs.icc' is not a valid ICC profile: its header or tags are damaged\n"},
    {"UnknownMenuProfile", nullptr,
     With({"convert", "in.png", "out.png", "--from", "Tintwell Tset RGB", "--to", "working"}, {"--profile-dir", "profiles", "--no-progress"}),
     2, "tintwell: unknown input profile 'Tintwell Tset RGB'; closest menu entries: 'Tintwell Test RGB', 'ROMM RGB', 'sRGB IEC61966-2.1' (see 'tintwell profiles')\n"},
    // Images.
    {"ImageEmptyFile", [](CliBadInput& t) { WriteText(t.dir_ / "empty.png", ""); },
     With({"convert", "empty.png", "out.png", "--from", "working", "--to", "working"}, {"--profile-dir", "profiles", "--no-progress"}),
     1, "tintwell: cannot read 'empty.png': not a PNG file\n"},
    {"ImageNoPixels",
     [](CliBadInput& t) {
       // The bytes go through iterators because they contain zeros, at which a string made from a
       // plain character pointer would end.
       const Bytes b = PngHeader(0, 0);
       WriteText(t.dir_ / "none.png", std::string(b.begin(), b.end()));
     },
     With({"convert", "none.png", "out.png", "--from", "working", "--to", "working"}, {"--profile-dir", "profiles", "--no-progress"}),
     1, "tintwell: cannot read 'none.png': PNG read error: Invalid IHDR data\n"},
    {"ImageHuge",
     [](CliBadInput& t) {
       // A file of a few dozen bytes that claims 10^12 pixels. The reader has to refuse on the
       // header alone, before it reserves memory for them.
       const Bytes b = PngHeader(1000000, 1000000);
       WriteText(t.dir_ / "huge.png", std::string(b.begin(), b.end()));
     },
     With({"convert", "huge.png", "out.png", "--from", "working", "--to", "working"}, {"--profile-dir", "profiles", "--no-progress"}),
     1, "tintwell: cannot read 'huge.png': the image is too large (1000000x1000000)\n"},
    {"ImageTruncated",
     [](CliBadInput& t) {
       const std::string png = ReadText(t.dir_ / "in.png");
       // The closing IEND chunk takes 12 bytes, so a cut of 40 also removes 28 bytes of what
       // stands before it.
       WriteText(t.dir_ / "cut.png", png.substr(0, png.size() - 40));
     },
     With({"convert", "cut.png", "out.png", "--from", "working", "--to", "working"}, {"--profile-dir", "profiles", "--no-progress"}),
     1, "tintwell: cannot read 'cut.png': the file ends before its pixels do\n"},
    {"ImageUnknownFormat", [](CliBadInput& t) { WriteText(t.dir_ / "in.xyz", "XYZ not supported"); },
     With({"convert", "in.xyz", "out.png", "--from", "working", "--to", "working"}, {"--profile-dir", "profiles", "--no-progress"}),
     1, "tintwell: unsupported format: 'in.xyz' (see 'tintwell formats' for the extensions this build reads and writes)\n"},
    {"ImageDamagedBmp", [](CliBadInput& t) { WriteText(t.dir_ / "in.bmp", "BM not supported"); },
     With({"convert", "in.bmp", "out.png", "--from", "working", "--to", "working"}, {"--profile-dir", "profiles", "--no-progress"}),
     1, "tintwell: cannot read 'in.bmp': wrong bitmap header size\n"},
    {"OutputUnknownFormat", nullptr,
     With({"convert", "in.png", "out.xyz", "--from", "working", "--to", "working"}, {"--profile-dir", "profiles", "--no-progress"}),
     1, "tintwell: unsupported format: 'out.xyz' (see 'tintwell formats' for the extensions this build reads and writes)\n"},
    // Profile folders.
    {"ProfileFolderMissing", nullptr,
     With({"convert", "in.png", "out.png", "--from", "working", "--to", "working"}, {"--profile-dir", "absent", "--no-progress"}),
     2, "tintwell: the profile folder 'absent' does not exist\n"},
    {"ProfileFolderWithUnreadableEntries",
     [](CliBadInput& t) {
       // The misspelled --from makes the program name the closest menu entries. The message is the
       // same as in UnknownMenuProfile, which shows that test.icc still reached the menu and that
       // none of the entries below stopped the scan.
       const fs::path p = t.dir_ / "profiles";
       ASSERT_EQ(mkfifo((p / "pipe.icc").c_str(), 0644), 0);                // opening it would block
       // The target is never created, so following this link fails.
       fs::create_symlink(p / "gone.icc", p / "dangling.icc");
       fs::create_directories(p / "folder.icc");
       WriteText(p / "locked.icc", std::string(ReadText(p / "test.icc")));
       // Permissions go last, because the file could not be filled without them. Snapshot copes
       // with it: a file that cannot be opened reads as empty both before and after the run.
       fs::permissions(p / "locked.icc", fs::perms::none);
       WriteText(p / "junk.icm", "junk");
     },
     {"convert", "in.png", "out.png", "--from", "Tintwell Tset RGB", "--to", "working", "--profile-dir", "profiles", "--no-progress"},
     2, "tintwell: unknown input profile 'Tintwell Tset RGB'; closest menu entries: 'Tintwell Test RGB', 'ROMM RGB', 'sRGB IEC61966-2.1' (see 'tintwell profiles')\n"},
    {"ProfileFolderSymlinkLoopAndHugeFile",
     [](CliBadInput& t) {
       const fs::path p = t.dir_ / "profiles";
       // The link points to the folder that holds it, so a scan that follows links without
       // remembering where it has been would never end.
       fs::create_directory_symlink(p, p / "loop");
       // The target is relative to the link, so it leads to the case's own folder, which contains
       // profiles again: a second loop, by way of the parent.
       fs::create_directory_symlink("..", p / "up");
       // resize_file needs an existing file, so an empty one is made first.
       std::ofstream(p / "huge.icc").close();
       fs::resize_file(p / "huge.icc", std::uintmax_t(1) << 30);   // sparse: 1 GiB
     },
     {"convert", "in.png", "out.png", "--from", "Tintwell Tset RGB", "--to", "working", "--profile-dir", "profiles", "--no-progress"},
     2, "tintwell: unknown input profile 'Tintwell Tset RGB'; closest menu entries: 'Tintwell Test RGB', 'ROMM RGB', 'sRGB IEC61966-2.1' (see 'tintwell profiles')\n"},
    // Work that stops part way.
    {"CancelMidRender", nullptr, With(kConvert, {"--interrupt-at-row", "2"}), 130, "tintwell: cancelled; 0 of 1 images written, no partial file left\n"},
    {"DiskFullOnImage", nullptr, kConvert, 1, "tintwell: cannot write 'out.png': File too large\n", 64},
    {"DiskFullOnProject", nullptr, With(kConvert, {"--save-project", "good.tintwell"}), 1, "tintwell: cannot save the project 'good.tintwell': The project could not be saved: cannot write 'good.tintwell': File too large.\n", 1400},
    {"BadFrameRange", nullptr,
     {"convert", "in.%d.png", "out.%d.png", "--frames", "9-3", "--from", "working", "--to", "working", "--profile-dir",
      "profiles", "--no-progress"},
     2, "tintwell: --frames '9-3' is not a frame list: the range 9-3 goes down (write frames like 12, 1-100, 1-100x2 or 1,5,9-12)\n"},
    {"UnknownWorkingSpace", nullptr,
     With({"hdr", "in.exr", "out.exr", "--working-space", "No Such Space"}, {"--profile-dir", "profiles", "--no-progress"}), 2,
     "tintwell: unknown working space 'No Such Space'; closest menu entries: 'ACEScg', 'Display P3', 'DCI-P3'\n"},
};

// The row's name becomes the end of the test's name, as in
// Cli/CliBadInputTest.OneClearErrorAndNothingLost/IccEmpty. The test framework therefore needs it
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cli, CliBadInputTest, ::testing::ValuesIn(kCliCases),
                         [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.name); });

// ---- Inside the module: the loaded module driven by the test host, with host faults switched on. ----

enum class Step { kRender, kRenderHdr, kPickEmbedded, kNewInstance, kFlatten, kResetup, kHdrParamsSetup, kGlobalSetup };

// One step of the module under one host fault, with the error and message expected from it. Rows
// that damage a record leave fault null and fill in record.
struct ModuleCase {
  const char* name;
  std::function<void(corvane::Host&)> fault;   // switched on before the step, off after it
  Step step;
  PF_Err err;
  std::string message;                         // the return message the module left
  // Must be set in every kResetup row, because the test calls it there without a check.
  std::function<void(Bytes&)> record = nullptr;   // kResetup: how the good flattened record is damaged
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

// A converter and an HDR effect driven through the built module, on 8x4 frames.
class ModuleHarness : public tintwell::test::HostTest {
 protected:
  void PrepareProfiles(const fs::path& dir) override {
    tintwell::test::WriteRGBProfile(dir, "wide.icc", tintwell::test::WideGamutLike("Module Wide"));
  }
  corvane::World Input(int depth) {
    corvane::World world = host().NewWorld(8, 4, corvane::PixelFormatForDepth(depth));
    auto* bytes = static_cast<uint8_t*>(world->data);
    // Bytes below 128 keep a 16-bit sample at or under 0x7F7F, which is 32639. They also keep
    // every float finite and not negative, as the sign bit and the lowest exponent bit are both 0.
    // The pattern wraps: byte 5 is 145, stored as 17.
    for (int32_t i = 0; i < world->rowbytes * world->height; ++i) bytes[i] = uint8_t(i * 29 % 128);
    return world;
  }
  // Renders the same input each time, so two results can be compared byte for byte, row padding
  // included. A failed render is reported, but the bytes are still returned.
  Bytes Rendered(corvane::EffectInstance& fx, int depth) {
    corvane::World in = Input(depth), out = host().NewWorld(8, 4, corvane::PixelFormatForDepth(depth));
    EXPECT_EQ(fx.Render(*in, *out), PF_Err_NONE) << fx.LastMessage();
    const auto* data = static_cast<const uint8_t*>(out->data);
    // The pixels are copied out before the output world goes out of scope.
    return Bytes(data, data + out->rowbytes * out->height);
  }
  // A converter from the installed profile to a built-in one.
  corvane::EffectInstance& PickedConverter() {
    corvane::EffectInstance& fx = NewConverter();
    // Position 4 relies on the menu that PrepareProfiles leads to with its single profile.
    // Installing another one there can shift it.
    EXPECT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, 4), PF_Err_NONE);
    // Items count from 1, so in a menu of 12 this picks item 10, the third from the end.
    EXPECT_EQ(fx.PickPopup(PARAM_OUTPUT_PROFILE, fx.Param(PARAM_OUTPUT_PROFILE).popup.item_count - 2), PF_Err_NONE);
    return fx;
  }
};

class ModuleBadInputTest : public ModuleHarness, public ::testing::WithParamInterface<ModuleCase> {};

TEST_P(ModuleBadInputTest, OneClearErrorAndNothingLost) {
  const ModuleCase& c = GetParam();
  corvane::EffectInstance& fx = PickedConverter();
  corvane::EffectInstance& hdr = NewToneMap();
  hdr.SetFloat(1, 60.0);
  // The reference frames are made while the host still works. Every case compares with them at the
  // end, whichever of the two effects its fault was aimed at.
  const Bytes good_frame = Rendered(fx, 16), good_hdr = Rendered(hdr, 32);
  PF_Err flatten_err = PF_Err_NONE;
  const Bytes flat = fx.Flatten(&flatten_err);
  ASSERT_EQ(flatten_err, PF_Err_NONE);
  // Read after Flatten, so it is the record exactly as it stands when the fault is switched on.
  const Bytes record = fx.SequenceBytes();
  // Entries from the preparation must not count, since any entry left in this log fails the case
  // further down.
  host().ClearErrorLog();

  // Switched on only now, because the steps above need a host without faults.
  if (c.fault) c.fault(host());
  PF_Err err = PF_Err_NONE;
  std::string message;
  bool record_kept = true;
  switch (c.step) {
    case Step::kRender:
    case Step::kRenderHdr: {
      corvane::EffectInstance& target = c.step == Step::kRender ? fx : hdr;
      // Both effects get 16-bit frames in this step, although the HDR effect's reference frame is
      // 32-bit.
      corvane::World in = Input(16), out = host().NewWorld(8, 4, PixelFormat_ARGB16);
      corvane::RenderResult result;
      err = target.Render(*in, *out, &result);
      message = result.message();
      break;
    }
    case Step::kPickEmbedded:
      // The last item of the menu is the embedded choice, so the item count is also its position.
      err = fx.PickPopup(PARAM_INPUT_PROFILE, fx.Param(PARAM_INPUT_PROFILE).popup.item_count);
      message = fx.LastMessage();
      break;
    case Step::kNewInstance: {
      corvane::EffectInstance& other = NewConverter();
      err = other.LastErr();
      message = other.LastMessage();
      // An instance that could not be set up must not hold on to a half-made record.
      EXPECT_EQ(other.SequenceData(), nullptr);
      break;
    }
    case Step::kFlatten:
      fx.Flatten(&err, false);
      message = fx.LastMessage();
      break;
    case Step::kResetup: {
      // A copy, so that edits such as clear or resize leave the good record alone.
      Bytes damaged = flat;
      c.record(damaged);
      err = fx.Resetup(damaged);
      message = fx.OutOf(PF_Cmd_SEQUENCE_RESETUP).message;
      record_kept = false;   // the host handed over other bytes on purpose
      break;
    }
    case Step::kHdrParamsSetup:
      err = tonemap().ParamsSetup();
      message = tonemap().global_setup_out.message;
      break;
    case Step::kGlobalSetup:
      // The fixture has already set the effect up, so it is taken down first and the set-up under
      // test starts from nothing.
      tonemap().GlobalSetdown();
      err = tonemap().GlobalSetup();
      message = tonemap().global_setup_out.message;
      break;
  }
  // The faults go off before the checks, because the renders below need a working host to show
  // that the instances came through.
  host().ResetFaults();
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(message, c.message);
  // A case with the right error and message still fails if the host logged an error of its own.
  // Only the first entry is shown.
  if (!host().ErrorLog().empty()) ADD_FAILURE() << "host error log: " << host().ErrorLog().front();

  // Nothing lost: the instance keeps its settings and renders the frame it rendered before.
  if (record_kept) {
    // A failed step may not change even one byte of the stored settings, and the frame after it
    // shows that they still work.
    EXPECT_EQ(fx.SequenceBytes(), record);
    EXPECT_EQ(Rendered(fx, 16), good_frame);
  } else {
    // A damaged record falls back on the working space on the damaged side, and still renders.
    corvane::World in = Input(16), out = host().NewWorld(8, 4, PixelFormat_ARGB16);
    EXPECT_EQ(fx.Render(*in, *out), PF_Err_NONE);
  }
  // These two steps leave the HDR effect only partly set up, so it is set up afresh, global data
  // before parameters, or the last render below could not be relied on. The asserts stop the case
  // if that fails.
  if (c.step == Step::kGlobalSetup || c.step == Step::kHdrParamsSetup) {
    tonemap().GlobalSetdown();
    ASSERT_EQ(tonemap().GlobalSetup(), PF_Err_NONE);
    ASSERT_EQ(tonemap().ParamsSetup(), PF_Err_NONE);
  }
  EXPECT_EQ(Rendered(hdr, 32), good_hdr);
}

// What re-setup reports for a stored record that does not hold together.
const char kDamaged[] =
    "The saved profile settings of this Color Profile Converter are damaged; the damaged profile choice was "
    "reset to Project Working Space.";

// Where a fault makes the host answer 517, the row expects 517 back: the module passes the host's
// error on and does not replace it with its own. SuiteErrorWithPointer goes the other way: the
// host reports an error but hands over the suite, and the render must succeed.
const ModuleCase kModuleCases[] = {
    {"MissingWorldSuite", [](corvane::Host& h) { h.faults().missing_suites = {kWorldSuiteName}; }, Step::kRender, PF_Err_BAD_CALLBACK_PARAM, "Not able to acquire KXFX Suite."},
    {"MissingSequenceDataSuite", [](corvane::Host& h) { h.faults().missing_suites = {kSequenceDataSuiteName}; },
     Step::kRender, PF_Err_BAD_CALLBACK_PARAM, "Not able to acquire KXFX Suite."},
    {"MissingColorSettingsSuite", [](corvane::Host& h) { h.faults().missing_suites = {kColorSettingsSuiteName}; },
     Step::kRenderHdr, 13, ""},
    {"MissingBasicSuite", [](corvane::Host& h) { h.faults().no_basic_suite = true; }, Step::kRender, PF_Err_BAD_CALLBACK_PARAM, "Not able to acquire KXFX Suite."},
    {"SuiteErrorWithPointer", [](corvane::Host& h) { h.faults().suite_error_with_pointer[kWorldSuiteName] = 7; },
     Step::kRender, PF_Err_NONE, ""},
    {"UnknownPixelFormat", [](corvane::Host& h) { h.faults().pixel_format_override = PixelFormat(0x12345678); },
     Step::kRender, PF_Err_BAD_CALLBACK_PARAM, "Unexpected pixel format in KXFX_GetEffectWorldRGBDepth()"},
    {"UnknownPixelFormatHdr", [](corvane::Host& h) { h.faults().pixel_format_override = PixelFormat(0x12345678); },
     Step::kRenderHdr, PF_Err_BAD_CALLBACK_PARAM, "Unexpected pixel format in KXFX_GetEffectWorldRGBDepth()"},
    {"InputCheckoutFails", [](corvane::Host& h) { h.faults().layer_pixels_checkout_error = PF_Err_OUT_OF_MEMORY; },
     Step::kRender, PF_Err_OUT_OF_MEMORY, ""},
    {"OutputCheckoutFails", [](corvane::Host& h) { h.faults().output_checkout_error = 517; }, Step::kRenderHdr, 517,
     ""},
    {"ColorSettingsFail", [](corvane::Host& h) { h.faults().color_settings_error = 517; }, Step::kRenderHdr, 517, ""},
    {"TemporaryWorldFails", [](corvane::Host& h) { h.faults().new_world_error = PF_Err_OUT_OF_MEMORY; }, Step::kRenderHdr,
     PF_Err_OUT_OF_MEMORY, ""},
    {"CancelMidRender",
     [](corvane::Host& h) {
       // A cancel comes back as Err_Cancelled with an empty message. The test then renders the
       // same instance again, so nothing of the frame that was broken off may remain in it.
       h.faults().progress_by = corvane::HostFaults::ProgressBy::Total;
       h.faults().progress_at = 2;
     },
     Step::kRender, Err_Cancelled, ""},
    {"CancelMidRenderHdr",
     [](corvane::Host& h) {
       h.faults().progress_by = corvane::HostFaults::ProgressBy::Total;
       h.faults().progress_at = 2;
     },
     Step::kRenderHdr, Err_Cancelled, ""},
    {"MissingParamUtilsSuite", [](corvane::Host& h) { h.faults().missing_suites = {kParamUtilsSuiteName}; },
     Step::kPickEmbedded, PF_Err_BAD_CALLBACK_PARAM, ""},
    {"PopupUpdateFails", [](corvane::Host& h) { h.faults().update_param_ui_error = 517; }, Step::kPickEmbedded, 517, ""},
    {"NoMemoryForSequenceData", [](corvane::Host& h) { h.faults().new_handle_always_fails = true; }, Step::kNewInstance, PF_Err_OUT_OF_MEMORY,
     "failed to allocate sequence data"},
    {"NoMemoryForFlatten", [](corvane::Host& h) { h.faults().new_handle_always_fails = true; }, Step::kFlatten, PF_Err_OUT_OF_MEMORY, "failed to allocate sequence data"},
    {"LockFailsForSequenceData", [](corvane::Host& h) { h.faults().lock_handle_fails_after = 0; }, Step::kNewInstance,
     PF_Err_OUT_OF_MEMORY, "failed to allocate sequence data"},
    {"LockFailsForFlatten", [](corvane::Host& h) { h.faults().lock_handle_fails_after = 0; }, Step::kFlatten,
     PF_Err_OUT_OF_MEMORY, "failed to allocate sequence data"},
    {"TemporaryWorldWithoutPixels", [](corvane::Host& h) { h.faults().new_world_without_pixels = true; },
     Step::kRenderHdr, PF_Err_OUT_OF_MEMORY, ""},
    {"AddParameterFails", [](corvane::Host& h) { h.faults().add_param_fail_at = 1; }, Step::kHdrParamsSetup, PF_Err_OUT_OF_MEMORY, ""},
    {"StringTableFails", [](corvane::Host& h) { h.faults().lstr_register_error = 517; }, Step::kGlobalSetup, 517, "Tintwell could not be initialized."},
    // A mended record leaves a working instance: success, with the message shown.
    {"RecordSizesPastItsEnd", nullptr, Step::kResetup, PF_Err_NONE, kDamaged, [](Bytes& r) { Put32BE(r, 528, 0x7FFFFFF0); }},
    {"RecordSecondSlotPastItsEnd", nullptr, Step::kResetup, PF_Err_NONE, kDamaged,
     [](Bytes& r) { Put32BE(r, 532, uint32_t(r.size())); }},
    // A stored record whose input choice lies far beyond the menu (one in memory form is left as it is).
    {"RecordChoicePastItsList", nullptr, Step::kResetup, PF_Err_NONE, kDamaged, [](Bytes& r) { Put32BE(r, 8, 100000); }},
    {"RecordEmpty", nullptr, Step::kResetup, PF_Err_NONE, "", [](Bytes& r) { r.clear(); }},
    {"RecordShorterThanItsHeader", nullptr, Step::kResetup, PF_Err_NONE, kDamaged, [](Bytes& r) { r.resize(100); }},
};

// A host that cannot tell the size of a handle (no handle_size callback, or one that answers 0): every
// command of the converter either fails with an error or gives what it gives with the size known, and
// nothing is left alive.
class HandleSizeUnknownTest : public ModuleHarness, public ::testing::WithParamInterface<bool> {};

// Takes reference results with the handle size known, then repeats render, dialog, save and open
// without it. An error is accepted and counted, but a command that reports success must give the
// reference result.
TEST_P(HandleSizeUnknownTest, ErrorOrTheSameResult) {
  const bool missing = GetParam();
  corvane::EffectInstance& fx = PickedConverter();
  const Bytes good_frame = Rendered(fx, 16);
  const std::string good_info = fx.DoDialog();
  PF_Err err = PF_Err_NONE;
  const Bytes flat = fx.Flatten(&err);
  ASSERT_EQ(err, PF_Err_NONE);

  // Two ways of not knowing the size: the host offers no callback, or it has one whose answer is
  // 0.
  if (missing) {
    host().faults().handle_size_missing = true;
  } else {
    host().faults().handle_size_answer = 0;
  }
  int errors = 0;
  // Like Rendered, but an error only adds to the count, and the frame is compared when there was
  // none. The label tells in a failure message which of the renders it was.
  const auto render_or_error = [&](const char* after) {
    SCOPED_TRACE(after);
    corvane::World in = Input(16), out = host().NewWorld(8, 4, PixelFormat_ARGB16);
    const PF_Err render_err = fx.Render(*in, *out);
    errors += render_err != PF_Err_NONE;
    if (render_err == PF_Err_NONE) {
      const auto* data = static_cast<const uint8_t*>(out->data);
      EXPECT_EQ(Bytes(data, data + out->rowbytes * out->height), good_frame);
    }
  };
  render_or_error("a render");
  const std::string info = fx.DoDialog(&err);
  // Text returned along with an error is not compared, because only a success promises the same
  // result.
  if (err == PF_Err_NONE) {
    EXPECT_EQ(info, good_info);
  }
  errors += err != PF_Err_NONE;
  const Bytes flat_again = fx.Flatten(&err);   // a save: flatten, then re-setup of the flattened record
  if (err == PF_Err_NONE) {
    EXPECT_EQ(flat_again, flat);
  }
  errors += err != PF_Err_NONE;
  render_or_error("a render after a save");
  err = fx.Resetup(flat);                      // an open
  errors += err != PF_Err_NONE;
  // This render runs only after an open that succeeded, so the open and its render add at most one
  // error between them. The count therefore never exceeds the 5 printed below.
  if (err == PF_Err_NONE) render_or_error("a render after an open");
  // Restores the host before the fixture takes the instances down.
  host().ResetFaults();
  std::printf("%s: %d of 5 commands failed, the others gave what they give with the size known\n",
              missing ? "no handle_size callback" : "handle_size answers 0", errors);
}

// Bool gives false and true, and the function below turns them into names that say which kind of
// host was tested.
INSTANTIATE_TEST_SUITE_P(Module, HandleSizeUnknownTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "CallbackMissing" : "AnswersZero");
                         });

// Numbers in a project file do not follow the locale: a project saved while the program's locale writes
// decimal commas opens with the same values, and the file holds a decimal point.
struct DecimalComma : std::numpunct<char> {
  // Under this facet 37.25 is written as 37,25.
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The grouping string holds the number 3, not a digit, and means groups of three: 1234567 is
  // written as 1.234.567. Whole numbers in the file would therefore change as well, not only
  // fractions.
  std::string do_grouping() const override { return "\3"; }
};

class ProjectLocaleTest : public tintwell::test::HostTest {};

TEST_F(ProjectLocaleTest, NumbersAreWrittenAndReadTheSameUnderADecimalCommaLocale) {
  corvane::EffectInstance& hdr = NewToneMap();
  // 37.25 has an exact binary form, so the value read back can be compared for equality without a
  // tolerance.
  hdr.SetFloat(1, 37.25);
  const fs::path file = scratch_dir() / "amount.tintwell";
  // The global locale is copied by each stream when it is made, so it has to be set before the
  // project is saved. The new locale owns the facet and deletes it, so there is no matching delete
  // here. The call returns the locale to restore.
  const std::locale before = std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
  std::string text;
  double reopened = 0;
  try {
    host().SaveProject(hdr.layer().composition().project(), file);
    text = ReadText(file);
    corvane::Project& project = host().OpenProject(file);
    reopened = project.Instances().at(0)->FloatValue(1);
  } catch (...) {
    std::locale::global(before);
    throw;
  }
  std::locale::global(before);
  // Checked after the locale is restored, so a failure message prints its numbers in the usual
  // form.
  EXPECT_EQ(reopened, 37.25);
  // A round trip alone would also succeed if both sides used a comma, so the text of the file is
  // checked for the decimal point.
  EXPECT_NE(text.find("37.25"), std::string::npos) << text;
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos) << "the file carries its version";
}

// One test per row of kModuleCases, each with a fixture of its own, so a fault left behind in one
// cannot reach the next through the fixture's members.
INSTANTIATE_TEST_SUITE_P(Module, ModuleBadInputTest, ::testing::ValuesIn(kModuleCases),
                         [](const ::testing::TestParamInfo<ModuleCase>& info) { return std::string(info.param.name); });

}  // namespace
