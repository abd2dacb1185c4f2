/*
 * Works out which files a run reads and writes, and refuses bad requests while doing so. A name
 * with one frame number is split by FindPlace into a FramePattern, which formats names from frame
 * numbers and reads numbers back from names. PlanFrames takes a list of files, one plain pair, or
 * a pair of patterns whose frames come from a typed list or from the folder, then runs its checks
 * over the whole plan. Those checks only look at the disk, and frames marked to skip stay in the
 * plan.
 */
#include "tools/studio/session/Frames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>
#include <string_view>

#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/images/Image.h"

namespace tintwell::studio {
namespace {

namespace fs = std::filesystem;

// Nine digits fit in an int with either sign; FramePattern::Match accepts no more than nine
// either.
constexpr int kMaxFrame = 999999999;          // nine digits either way
constexpr std::size_t kMaxFrames = 1000000;

// The characters that '%' escapes: "%%", "%#" and "%@" stand for '%', '#' and '@' themselves.
bool IsEscaped(std::string_view text, std::size_t percent) {
  return text[percent] == '%' && percent + 1 < text.size() &&
         (text[percent + 1] == '%' || text[percent + 1] == '#' || text[percent + 1] == '@');
}

// Drops only the '%' of an escape pair and keeps the character after it: "100%%" becomes "100%"
// and "take%#2" becomes "take#2".
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsEscaped(text, i)) ++i;
    out += text[i];
  }
  return out;
}

// Where the one frame number of a name is: start, length and width; npos when there is none.
struct Place {
  std::size_t at = std::string::npos;
  std::size_t length = 0;
  int width = 0;
  bool printf_style = false;
};

// Scans twice, first for printf places and then for runs of '#' and '@', filling the same result,
// so one of each kind also counts as two places and throws. For "shot.%04d.exr" it gives start 5,
// length 4 and width 4.
Place FindPlace(const std::string& name) {
  Place found;
  const auto twice = [&] { return UsageError("the file name pattern '" + name + "' holds more than one frame number"); };
  // printf conversions, anywhere in the name.
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') continue;
    if (IsEscaped(name, i)) {
      // Steps over both characters, so the second '%' of "%%04d" does not start a frame number.
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int width = 0;
    if (j < name.size() && name[j] == '0') {
      ++j;
      // Stopping at 100 keeps a long row of digits from overflowing the width, which the next
      // check refuses anyway.
      while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j])) && width < 100)
        width = width * 10 + (name[j++] - '0');
      if (width == 0 || width > 12) throw UsageError("the file name pattern '" + name + "' has a bad frame width");
    } else if (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) {
      throw UsageError("the file name pattern '" + name + "' must pad frame numbers with zeros (%0Nd)");
    }
    if (j >= name.size() || name[j] != 'd')
      throw UsageError("the file name '" + name +
                       "' holds a '%' that is not a frame number (%d, %04d); write %% for a '%' of the name "
                       "(and %# or %@ for a '#' or '@')");
    if (found.at != std::string::npos) throw twice();
    found = {i, j + 1 - i, width, true};
    i = j;
  }
  // OpenImageIO-style runs of '#' (four digits each) and '@' (one digit each), in the file name only:
  // folders of other tools may hold them ("user@host").
  const std::size_t base = name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1;
  for (std::size_t i = base; i < name.size(); ++i) {
    if (IsEscaped(name, i)) {
      ++i;
      continue;
    }
    if (name[i] != '#' && name[i] != '@') continue;
    std::size_t j = i;
    // '#' and '@' may mix in one run: "#@@" is 4 + 1 + 1 = 6 digits wide. Three '#' reach the
    // limit of 12, so four are refused.
    int width = 0;
    while (j < name.size() && (name[j] == '#' || name[j] == '@')) width += name[j++] == '#' ? 4 : 1;
    if (found.at != std::string::npos) throw twice();
    if (width > 12) throw UsageError("the file name pattern '" + name + "' has a bad frame width");
    found = {i, j - i, width, false};
    // The loop's own increment then moves past the run; without this its rest would count as a
    // second frame number.
    i = j - 1;
  }
  return found;
}

}  // namespace

// The place is found in the raw name and the text on either side is unescaped afterwards; the
// other order would turn an escaped '#' into a frame number.
std::optional<FramePattern> FramePattern::Parse(const std::string& name) {
  const Place place = FindPlace(name);
  if (place.at == std::string::npos) return std::nullopt;
  FramePattern pattern;
  const std::string_view view(name);
  pattern.prefix = Unescape(view.substr(0, place.at));
  pattern.suffix = Unescape(view.substr(place.at + place.length));
  pattern.width = place.width;
  return pattern;
}

// The width counts the minus sign, as printf does: with width 4, frame 7 is "0007" and frame -7 is
// "-007". Longer numbers are written in full, never cut.
std::string FramePattern::Format(int frame) const {
  const int64_t magnitude = frame < 0 ? -int64_t(frame) : int64_t(frame);
  std::string digits = std::to_string(magnitude);
  const std::size_t room = std::size_t(std::max(0, width - (frame < 0 ? 1 : 0)));
  if (digits.size() < room) digits.insert(0, room - digits.size(), '0');
  return prefix + (frame < 0 ? "-" : "") + digits + suffix;
}

std::optional<int> FramePattern::Match(const std::string& name) const {
  // The strict comparison of sizes leaves at least one character for the number, so number.front()
  // below has something to read.
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  const std::string_view number(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
  std::size_t start = number.front() == '-' ? 1 : 0;
  if (number.size() == start || number.size() - start > 9) return std::nullopt;
  for (std::size_t i = start; i < number.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(number[i]))) return std::nullopt;
  int frame = 0;
  std::from_chars(number.data() + start, number.data() + number.size(), frame);
  // "-0" becomes 0 here, and Format then writes it without the sign, so such a name is refused.
  if (start) frame = -frame;
  // Only the exact name the pattern writes for that frame: "7" is not frame 7 of "%04d".
  if (Format(frame) != name) return std::nullopt;
  return frame;
}

bool IsFramePattern(const std::string& name) { return FindPlace(name).at != std::string::npos; }

std::string FormatFrame(const std::string& pattern, int frame) {
  const std::optional<FramePattern> parsed = FramePattern::Parse(pattern);
  return parsed ? parsed->Format(frame) : Unescape(pattern);
}

// Reads the list from left to right, with number() taking each number off the front of rest.
// Frames keep the order they were typed in and a repeated one keeps its first place: "5,1-3,2"
// gives 5, 1, 2, 3.
std::vector<int> ParseFrameList(const std::string& text, const std::string& option) {
  const auto bad = [&](const std::string& why) {
    return UsageError(option + " '" + text + "' is not a frame list: " + why +
                      " (write frames like 12, 1-100, 1-100x2 or 1,5,9-12)");
  };
  std::vector<int> frames;
  std::set<int> seen;
  std::string_view rest(text);
  // A minus sign in front belongs to the number, one after it opens a range: "-5--1" is read as
  // -5, then '-', then -1.
  const auto number = [&](std::string_view& s) {
    std::size_t n = s.size() && s.front() == '-' ? 1 : 0;
    while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data() + (s.size() && s.front() == '-' ? 1 : 0), s.data() + n, value);
    if (n == 0 || end != s.data() + n || ec != std::errc()) throw bad("'" + std::string(s) + "' does not start with a frame number");
    if (s.front() == '-') value = -value;
    if (value < -kMaxFrame || value > kMaxFrame) throw bad("frame numbers go from -999999999 to 999999999");
    s.remove_prefix(n);
    return int(value);
  };
  if (rest.empty()) throw bad("it is empty");
  while (true) {
    const int first = number(rest);
    int last = first, step = 1;
    if (!rest.empty() && rest.front() == '-') {
      rest.remove_prefix(1);
      last = number(rest);
      if (last < first) throw bad("the range " + std::to_string(first) + "-" + std::to_string(last) + " goes down");
      if (!rest.empty() && rest.front() == 'x') {
        rest.remove_prefix(1);
        step = number(rest);
        if (step < 1) throw bad("a step is a whole number from 1 on");
      }
    }
    for (int64_t f = first; f <= last; f += step) {
      if (seen.insert(int(f)).second) frames.push_back(int(f));
      // Tested inside the loop, so "1-999999999" stops just past the limit and does not fill
      // memory first.
      if (frames.size() > kMaxFrames) throw bad("it holds more than a million frames");
    }
    if (rest.empty()) break;
    if (rest.front() != ',') throw bad("'" + std::string(rest) + "' is not part of a frame list");
    rest.remove_prefix(1);
  }
  return frames;
}

// Writes the frames in their given order, in the notation ParseFrameList reads. 1, 3, 5, 9, 10
// becomes "1-5x2,9-10"; 1, 3, 5, 6, 7 becomes "1,3,5-7", because 5 starts a consecutive run and
// the stepped run may not take it.
std::string DescribeFrames(const std::vector<int>& frames) {
  // Runs of consecutive frames first ("9-12"), then runs of one larger step ("1-99x2") that do not
  // take the start of a consecutive run, else single frames.
  const auto consecutive = [&](std::size_t i) {
    std::size_t j = i + 1;
    while (j < frames.size() && int64_t(frames[j]) - frames[j - 1] == 1) ++j;
    return j - i;
  };
  std::string text;
  std::size_t i = 0;
  while (i < frames.size()) {
    if (!text.empty()) text += ",";
    if (const std::size_t run = consecutive(i); run >= 2) {
      text += std::to_string(frames[i]) + "-" + std::to_string(frames[i + run - 1]);
      i += run;
      continue;
    }
    std::size_t j = i + 1;
    // Zero after the last frame and negative for falling ones; the loop below extends steps above
    // 1 only.
    const int64_t step = j < frames.size() ? int64_t(frames[j]) - frames[i] : 0;
    while (j < frames.size() && step > 1 && int64_t(frames[j]) - frames[j - 1] == step && consecutive(j) < 2) ++j;
    // A stepped run needs three frames: for two, "1,3" is shorter than "1-3x2".
    if (j - i >= 3) {
      text += std::to_string(frames[i]) + "-" + std::to_string(frames[j - 1]) + "x" + std::to_string(step);
      i = j;
    } else {
      text += std::to_string(frames[i]);
      ++i;
    }
  }
  return text;
}

std::vector<int> FindFramesOnDisk(const std::string& pattern) {
  std::vector<int> frames;
  const std::optional<FramePattern> parsed = FramePattern::Parse(pattern);
  if (!parsed) return frames;
  const fs::path prefix(parsed->prefix);
  // The number must be in the file name: the folder is read as it stands.
  if (parsed->suffix.find('/') != std::string::npos) return frames;
  const std::string name_prefix = prefix.filename().string();
  // What is left of the prefix once the name's part is cut off: "shots/take.%04d.exr" is searched
  // in "shots/" for names starting with "take.".
  const std::string folder = parsed->prefix.substr(0, parsed->prefix.size() - name_prefix.size());
  FramePattern in_folder{name_prefix, parsed->suffix, parsed->width};
  std::error_code ec;
  // With the error code, a folder that is missing or cannot be opened ends the loop and yields no
  // frames instead of an exception.
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::optional<int> frame = in_folder.Match(it->path().filename().string());
    if (frame && it->is_regular_file(ec)) frames.push_back(*frame);
  }
  std::sort(frames.begin(), frames.end());
  return frames;
}

std::size_t FramePlan::ToRender() const noexcept {
  return std::size_t(std::count_if(frames.begin(), frames.end(), [](const PlannedFrame& f) { return !f.skip; }));
}

namespace {

// The folder of a destination exists, can be written, and the destination is no folder.
void CheckDestination(const fs::path& destination, const char* what) {
  std::error_code ec;
  const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  if (!fs::is_directory(folder, ec))
    throw Error("cannot write " + std::string(what) + Quoted(destination) + ": the folder " + Quoted(folder) +
                   " does not exist");
  // Creating a file in a folder takes both write and search permission on it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    throw Error("cannot write " + std::string(what) + Quoted(destination) + ": the folder " + Quoted(folder) +
                   " is not writable");
  if (fs::is_directory(destination, ec))
    throw Error("cannot write " + std::string(what) + Quoted(destination) + ": it is a folder");
}

// True when both paths name one file (the same device and inode, through any link or other path).
bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  // stat follows links, and fails for a path that is not there, so an output yet to be made is
  // never taken for its input.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool OutputExists(const fs::path& path) {
  std::error_code ec;
  // A zero-length file counts as no output, so an empty leftover is rendered again under
  // skip_existing and does not trip no_clobber.
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

namespace {

// The plan of many files, each with its own output.
FramePlan PlanFiles(const FrameRequest& request) {
  FramePlan plan;
  plan.files = true;
  plan.description = std::to_string(request.files.size()) + (request.files.size() == 1 ? " image" : " images");
  // Absolute, normalized paths, so "out/a.png" and "out/./a.png" count as one output.
  std::set<fs::path> outputs;
  std::error_code ec;
  for (const auto& [input, output] : request.files) {
    if (input.empty()) throw UsageError("an input name is empty");
    // A file that really bears a pattern-like name is accepted as a plain file.
    if (IsFramePattern(input) && !fs::exists(input, ec))
      throw UsageError(Quoted(input) + " is a frame pattern; --output-dir takes the names of files (a sequence takes IN and OUT patterns)");
    OutputFormatFromPath(output);   // an unsupported output format fails before any work
    const fs::path normal = fs::absolute(output, ec).lexically_normal();
    if (!outputs.insert(normal).second)
      throw UsageError("two inputs would both be written to " + Quoted(output) + "; give inputs of different names");
    // Both must exist before they are compared, as an output still to be made cannot be the input.
    // in_place is not consulted here, so with a file list this is refused either way.
    if (fs::exists(input, ec) && fs::exists(output, ec) && fs::equivalent(input, output, ec))
      throw UsageError(Quoted(output) + " would replace its own input; choose another --output-dir or --format");
    plan.frames.push_back({std::nullopt, input, output, false});
  }
  return plan;
}

}  // namespace

// Builds the list of frames first and then checks it as a whole, in an order that matters:
// destinations come first because that step sets the skip flags, which the checks on replaced and
// missing inputs look at.
FramePlan PlanFrames(const FrameRequest& request) {
  FramePlan plan;
  if (!request.files.empty()) {
    if (request.frames) throw UsageError("--frames needs IN and OUT as frame patterns, not --output-dir");
    plan = PlanFiles(request);
  }
  const Place in_place = plan.files ? Place{} : FindPlace(request.input);
  const Place out_place = plan.files ? Place{} : FindPlace(request.output);
  bool in_pattern = in_place.at != std::string::npos;
  bool out_pattern = out_place.at != std::string::npos;
  // Beside one plain file name, a name whose only frame place is a run of '#' or '@' is a plain name
  // too, on either side: files may be named so ("take#2.png"). A printf place (%d) never is.
  std::error_code ec;
  // With "take#2.png" and "out.png" the input stops being a pattern and both are plain names; with
  // "take.%d.png" and "out.png" the mismatch remains and is refused.
  if (in_pattern && !out_pattern && !in_place.printf_style) in_pattern = false;
  if (out_pattern && !in_pattern && !out_place.printf_style) out_pattern = false;
  if (in_pattern != out_pattern)
    throw UsageError("IN and OUT must both be frame patterns (like shot.%04d.exr or shot.#.exr), or both plain file names");
  if (plan.files) {
    // Planned above.
  } else if (!in_pattern) {
    if (request.frames) throw UsageError("--frames needs IN and OUT as frame patterns (like shot.%04d.exr)");
    plan.frames.push_back({std::nullopt, Unescape(request.input), Unescape(request.output), false});
    OutputFormatFromPath(plan.frames.back().output);   // an unsupported output format fails before any work
  } else {
    plan.sequence = true;
    OutputFormatFromPath(FormatFrame(request.output, 0));   // an unsupported output format fails before any work
    std::vector<int> numbers;
    if (request.frames) {
      numbers = ParseFrameList(*request.frames);
    } else {
      numbers = FindFramesOnDisk(request.input);
      if (numbers.empty())
        throw UsageError("no frames of '" + request.input + "' are on disk; give the frames with --frames (like 1-100)");
      plan.frames_found_on_disk = true;
    }
    for (int f : numbers) plan.frames.push_back({f, FormatFrame(request.input, f), FormatFrame(request.output, f), false});
    plan.description = "frames " + DescribeFrames(numbers);
  }

  // Every destination, before anything is written.
  for (PlannedFrame& frame : plan.frames) {
    CheckDestination(frame.output, "");
    if (!OutputExists(frame.output)) continue;
    // skip_existing is asked first, so it wins when no_clobber is set as well.
    if (request.skip_existing) frame.skip = true;
    else if (request.no_clobber)
      throw Error(Quoted(frame.output) + " exists and --no-clobber keeps it; nothing was written");
  }
  if (request.project) {
    CheckDestination(*request.project, "the project ");
    if (request.no_clobber && fs::exists(*request.project, ec))
      throw Error("the project " + Quoted(*request.project) + " exists and --no-clobber keeps it; nothing was written");
  }
  // An output that is its own input would replace the source: only when asked.
  if (!request.in_place) {
    for (const PlannedFrame& frame : plan.frames) {
      // A skipped frame is not written, so it cannot replace its source.
      if (frame.skip || !SameFile(frame.input, frame.output)) continue;
      const std::string which = frame.number ? "frame " + std::to_string(*frame.number) + ": " : std::string();
      throw UsageError(which + "the output " + Quoted(frame.output) + " is the input file " + Quoted(frame.input) +
                       " itself; give --in-place to replace it");
    }
  }
  // A sequence stops before its first frame when a frame to render has no input (unless each frame
  // is to fail alone).
  if ((plan.sequence || plan.files) && !request.keep_going) {
    // A lone pair of plain names is not covered here, only sequences and file lists. Skipped
    // frames need no input.
    for (const PlannedFrame& frame : plan.frames)
      if (!frame.skip && !fs::exists(frame.input, ec))
        throw Error((frame.number ? "frame " + std::to_string(*frame.number) + ": " : std::string()) + "cannot read " +
                       Quoted(frame.input) + ": no such file");
  }
  return plan;
}

}  // namespace tintwell::studio
