// Frame-number patterns (printf and OpenImageIO style), frame lists and frames found on disk: the
// parser the sequence options of tintwell rest on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "tools/studio/base/Status.h"
#include "tools/studio/session/Frames.h"

namespace {

using namespace tintwell::studio;

// Checks frame patterns and frame lists against tables of texts and expected results. Patterns go
// both ways: a frame is formatted into a name, and the name is matched back to its frame. Lists
// are parsed into frames and described as text again. Malformed input has to throw an Error with
// the usage exit code. The last test applies patterns to a real folder, where the file names give
// the frames.
struct FormatCase {
  const char* pattern;
  int frame;
  const char* name;
};

TEST(FramePatterns, FormatLikePrintfAndOpenImageIo) {
  const FormatCase cases[] = {
      {"shot.%04d.exr", 7, "shot.0007.exr"},
      {"f%d.png", 12, "f12.png"},
      {"100%%.%03d.tif", 5, "100%.005.tif"},
      {"plain.png", 5, "plain.png"},
      {"shot.#.exr", 7, "shot.0007.exr"},          // '#' is four digits
      {"shot.##.exr", 7, "shot.00000007.exr"},
      {"shot.@@@.exr", 7, "shot.007.exr"},         // '@' is one digit
      {"shot.#@.exr", 7, "shot.00007.exr"},
      {"shot.%04d.exr", 12345, "shot.12345.exr"},  // wider numbers are not cut
      {"shot.%04d.exr", -5, "shot.-005.exr"},      // as printf: the sign takes a place
      {"shot.#.exr", -123, "shot.-123.exr"},
      {"f%d.png", -3, "f-3.png"},
      {"user@host/shot.#.exr", 1, "user@host/shot.0001.exr"},   // '@' in a folder is no frame number
      {"take%#2.%04d.png", 3, "take#2.0003.png"},                // %#, %@ and %% are the character itself
      {"a%@b.#.png", 1, "a@b.0001.png"},
      {"50%%.@@.png", 4, "50%.04.png"},
      {"take%#2.png", 1, "take#2.png"},
      {"%%%#%@.png", 1, "%#@.png"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(FormatFrame(c.pattern, c.frame), c.name);
    const auto pattern = FramePattern::Parse(c.pattern);
    // A name without a frame number, such as plain.png, yields no pattern to match with, so only
    // its formatting is tested.
    if (!pattern) continue;
    // Every name a pattern writes is read back as its frame, and only that name.
    EXPECT_EQ(pattern->Match(std::filesystem::path(c.name).string()), c.frame);
  }
  EXPECT_FALSE(IsFramePattern("100%%.png"));
  EXPECT_FALSE(IsFramePattern("take%#2.png"));
  EXPECT_FALSE(IsFramePattern("a%@%#%%.png"));
  EXPECT_FALSE(IsFramePattern("user@host/plain.png"));
  const auto four = FramePattern::Parse("shot.%04d.exr");
  // Near misses for %04d: too few digits, one zero more than the width asks for, another
  // extension, a letter, no digits, and -0005 where frame -5 is written -005.
  for (const char* other : {"shot.7.exr", "shot.00007.exr", "shot.0007.tif", "shot.00a7.exr", "shot..exr", "shot.-0005.exr"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(four->Match(other));
  }
  // These must throw rather than pass for plain names: five # would be 20 digits, %%% leaves a
  // lone % after the escaped one, and in the last an escaped # does not count but the two %d do.
  for (const char* bad : {"a%s.png", "a%d%d.png", "a%4d.png", "a%", "a%x.png", "a.%04d.#.png", "a.#####.png", "a%%%.png", "a%#%d%d.png"}) {
    SCOPED_TRACE(bad);
    try {
      IsFramePattern(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.exit_code(), kExitUsage);
    }
  }
}

// The description need not repeat the text: 7-7 comes back as 7, and 3,1-4 as 3,1-2,4, since 3 is
// already listed when the range reaches it.
struct ListCase {
  const char* text;
  std::vector<int> frames;
  const char* described;
};

TEST(FrameLists, RangesStepsListsAndNegativeFrames) {
  const ListCase cases[] = {
      {"5", {5}, "5"},
      {"1-8", {1, 2, 3, 4, 5, 6, 7, 8}, "1-8"},
      {"1-10x3", {1, 4, 7, 10}, "1-10x3"},
      {"1-9x4", {1, 5, 9}, "1-9x4"},
      {"1,5,9-12", {1, 5, 9, 10, 11, 12}, "1,5,9-12"},
      {"-3", {-3}, "-3"},
      {"-3-1", {-3, -2, -1, 0, 1}, "-3-1"},
      {"-10--8", {-10, -9, -8}, "-10--8"},
      {"3,1-4", {3, 1, 2, 4}, "3,1-2,4"},   // each frame once, in the order given
      {"7-7", {7}, "7"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFrameList(c.text), c.frames);
    EXPECT_EQ(DescribeFrames(c.frames), c.described);
  }
  // Some have a readable form but no usable meaning: 8-1 runs backwards, a step of 0 would never
  // advance, and 1x2 has a step without a range.
  for (const char* bad : {"", "8-1", "a-b", "1-", "1-2-3", "3 ", "1,,2", "1-5x0", "1-5x", "1x2", "1000000000", "0-2000000"}) {
    SCOPED_TRACE(bad);
    try {
      ParseFrameList(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.exit_code(), kExitUsage);
      EXPECT_NE(std::string(e.what()).find("--frames '"), std::string::npos) << e.what();
    }
  }
}

TEST(FrameLists, FramesOnDiskAreThoseThePatternWrites) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tintwell-frames-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const char* name : {"s.0003.exr", "s.0001.exr", "s.-002.exr", "s.12.exr", "s.0004.png", ".s.0005.exr.tmp-x", "s.0006.exr"})
    std::ofstream(dir / name) << "x";
  std::filesystem::create_directories(dir / "s.0007.exr");   // a folder is no frame
  // The result is in ascending order although 0003 was created first. s.12.exr is left out because
  // %04d would write 12 as 0012.
  EXPECT_EQ(FindFramesOnDisk((dir / "s.%04d.exr").string()), (std::vector<int>{-2, 1, 3, 6}));
  EXPECT_EQ(FindFramesOnDisk((dir / "s.#.exr").string()), (std::vector<int>{-2, 1, 3, 6}));
  // %d writes no padding, so frame 3 would be s.3.exr and only s.12.exr matches.
  EXPECT_EQ(FindFramesOnDisk((dir / "s.%d.exr").string()), (std::vector<int>{12}));
  EXPECT_TRUE(FindFramesOnDisk((dir / "none.%04d.exr").string()).empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
