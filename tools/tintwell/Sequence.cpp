/*
 * Expands and parses the frame notation of image sequences. The pattern functions share one
 * scanner, which finds the single frame-number conversion and throws CliError for malformed
 * patterns. A pattern is therefore checked whenever it is tested or formatted, and the text around
 * the number is unescaped only after that check has passed. Frame ranges are parsed separately and
 * accept nothing but plain decimal numbers.
 */
#include "tools/tintwell/Sequence.h"

#include <cctype>
#include <charconv>
#include <string_view>

#include "tools/tintwell/Image.h"

namespace tintwell::cli {
namespace {

// Position and form of the one conversion: start offset, length, zero-padded width.
struct Conversion {
  std::size_t at = std::string::npos;
  std::size_t length = 0;
  int width = 0;
};

// For "shot.%04d.exr" this gives at 5, length 4 and width 4; for "%d" the width is 0, meaning no
// padding. A name without a conversion leaves at as npos, which callers must test before using the
// offsets.
Conversion FindConversion(const std::string& name) {
  Conversion found;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') continue;
    if (i + 1 < name.size() && name[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int width = 0;
    if (j < name.size() && name[j] == '0') {
      ++j;
      // Stopping once width reaches 100 keeps a long run of digits from overflowing the int; the
      // range check below then rejects it.
      while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j])) && width < 100)
        width = width * 10 + (name[j++] - '0');
      if (width == 0 || width > 12) throw CliError("the file name pattern '" + name + "' has a bad frame width");
    } else if (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) {
      throw CliError("the file name pattern '" + name + "' must pad frame numbers with zeros (%0Nd)");
    }
    if (j >= name.size() || name[j] != 'd')
      throw CliError("the file name '" + name + "' holds a '%' that is not a frame number (%d, %04d) or '%%'");
    if (found.at != std::string::npos)
      throw CliError("the file name pattern '" + name + "' holds more than one frame number");
    found.at = i;
    found.length = j + 1 - i;
    found.width = width;
    i = j;
  }
  return found;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

}  // namespace

bool IsFramePattern(const std::string& name) { return FindConversion(name).at != std::string::npos; }

std::string FormatFrame(const std::string& pattern, int frame) {
  const Conversion c = FindConversion(pattern);
  if (c.at == std::string::npos) return Unescape(pattern);
  // Widened to 64 bits before negating, because the lowest int has no positive counterpart.
  const std::string digits = std::to_string(frame < 0 ? -int64_t(frame) : int64_t(frame));
  std::string out = Unescape(pattern.substr(0, c.at));
  // The sign comes before the zeros and does not count towards the width: frame -7 with %04d
  // becomes "-0007".
  if (frame < 0) out.push_back('-');
  if (int(digits.size()) < c.width) out.append(std::size_t(c.width) - digits.size(), '0');
  out.append(digits).append(Unescape(pattern.substr(c.at + c.length)));
  return out;
}

FrameRange ParseFrameRange(const std::string& text) {
  const auto bad = [&] { return CliError("--frames expects A-B or A with frame numbers from 0 on, not '" + text + "'"); };
  const auto number = [&](std::string_view part) {
    int value = 0;
    // from_chars stops at the first character it cannot use, so the end test rejects leftovers
    // such as the "2-3" in "1-2-3". In "-5" the part before the dash is empty and is rejected too.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value < 0) throw bad();
    return value;
  };
  FrameRange range;
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) {
    range.first = range.last = number(text);
  } else {
    range.first = number(std::string_view(text).substr(0, dash));
    range.last = number(std::string_view(text).substr(dash + 1));
  }
  if (range.last < range.first) throw bad();
  if (range.count() > 1000000) throw bad();
  return range;
}

}  // namespace tintwell::cli
