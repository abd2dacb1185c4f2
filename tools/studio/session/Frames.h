// Frames and sequences: file-name patterns with a frame number, frame lists, and the plan of a job
// (which input goes to which output, which frames are already done, whether every destination can be
// written). Patterns: printf style (shot.%04d.exr, f%d.png) or OpenImageIO style in the file name
// (shot.#.exr: four digits a '#'; shot.@@@.exr: one digit an '@'). One escape serves every name, in
// and out, pattern or plain: "%%", "%#" and "%@" are a '%', '#' and '@' of the name itself.
// Frame lists: 12, 1-100, 1-100x2 (every second frame), 1,5,9-12, negative frames (-10--1).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tintwell::studio {

// One frame-number place in a file name.
struct FramePattern {
  std::string prefix;   // the name before the number, as written to disk
  std::string suffix;   // the name after it
  int width = 0;        // zero-padded width; 0: as many digits as the number has

  // The pattern of a name, or none when the name holds no frame number. Throws a usage error for a
  // '%' that is no frame number or for more than one frame number.
  static std::optional<FramePattern> Parse(const std::string& name);
  // As printf formats it: -5 with width 4 is "-005".
  std::string Format(int frame) const;
  // The frame of a name this pattern gives, if it gives it.
  std::optional<int> Match(const std::string& name) const;
};

// True when the name holds one frame number. Throws Error for a bad pattern.
bool IsFramePattern(const std::string& name);
// The name with the frame number put in; names without one are returned with their escapes ("%%",
// "%#", "%@") undone.
std::string FormatFrame(const std::string& pattern, int frame);

// The frames of a frame list, in the order given, each once. Throws a usage error naming the option.
std::vector<int> ParseFrameList(const std::string& text, const std::string& option = "--frames");
// A list as short text: "1-8", "1-99x2", "1, 5, 9-12".
std::string DescribeFrames(const std::vector<int>& frames);

// The frames of the pattern that exist on disk (its folder is read, not searched), ascending.
std::vector<int> FindFramesOnDisk(const std::string& pattern);

// What a job asks for, straight from the command line.
struct FrameRequest {
  std::string input;                       // a file or a pattern
  std::string output;
  std::optional<std::string> frames;       // a frame list; optional when the input frames are on disk
  bool skip_existing = false;              // leave frames whose output exists
  bool no_clobber = false;                 // refuse to replace any existing output
  bool keep_going = false;                 // a frame without input fails alone when it is rendered
  bool in_place = false;                   // an output may be its own input file (--in-place)
  std::optional<std::filesystem::path> project;   // --save-project: one more destination
  // Many files in one run (--output-dir): each input with its output, in place of input and output.
  std::vector<std::pair<std::string, std::string>> files;
};

struct PlannedFrame {
  std::optional<int> number;               // none for a single image
  std::filesystem::path input, output;
  bool skip = false;                       // its output exists and --skip-existing is given
};

struct FramePlan {
  std::vector<PlannedFrame> frames;
  bool sequence = false;
  bool files = false;                      // many files, each with its own output (--output-dir)
  std::string description;                 // "frames 1-48", "12 images" for messages; empty for a single image
  bool frames_found_on_disk = false;       // no --frames: the input frames found were taken
  std::size_t ToRender() const noexcept;   // frames not skipped
};

// A complete earlier output: outputs are renamed into place only once whole, so a file under the final
// name is complete; an empty one is not taken as done.
bool OutputExists(const std::filesystem::path& path);

// Checks the request and every destination before anything is read or written: patterns on both sides
// or neither, the frame list, output folders that exist and can be written, outputs that are no
// folders, --no-clobber, (for sequences and lists of files) that every input to render exists, and
// that no output is the file of an input (the same file by any name: a link, another path) unless
// in_place is set; a list of files has no frame patterns and no two of its outputs the same.
// Usage errors exit with status 2, unusable destinations with 1.
FramePlan PlanFrames(const FrameRequest& request);

}  // namespace tintwell::studio
