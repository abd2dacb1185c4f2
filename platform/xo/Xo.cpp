// The host's utility library: exception translation, localized keys, UTF-16 text, byte swap.
#include "host/Xo.h"

#include <new>

#include "platform/host/Host.h"

// A bad_alloc, or a type derived from it, gives the out-of-memory code; all other exceptions share
// one internal error. Reporting the text cannot change the code, which is settled before the try.
PF_Err Xo_TranslateAndReportException(const std::exception& exception) noexcept {
  const bool out_of_memory = dynamic_cast<const std::bad_alloc*>(&exception) != nullptr;
  try {
    const char* what = exception.what();
    corvane::Host::ReportError(what != nullptr && *what != '\0' ? what : "An unexpected error occurred.");
  } catch (...) {
    // Reporting must never make matters worse: the code below is still returned.
  }
  return out_of_memory ? PF_Err_OUT_OF_MEMORY : PF_Err_INTERNAL_STRUCT_DAMAGED;
}

// Only text starting with "$$$/" and holding a '=' is unpacked: "$$$/Menu/Open=Open#{cr}File"
// gives "Open", a newline and "File". Other text comes back whole, with its "#{cr}" marks left in;
// null gives an empty string.
std::string Xo_ZStringToMBString(const char* zstring) {
  if (zstring == nullptr) return std::string();
  std::string_view text(zstring);
  if (!text.starts_with("$$$/")) return std::string(text);
  // The first '=' ends the key, so later ones stay in the value.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(equals + 1);
  std::string result;
  result.reserve(rest.size());
  static constexpr std::string_view kLineBreak = "#{cr}";
  while (!rest.empty()) {
    const std::size_t mark = rest.find(kLineBreak);
    if (mark == std::string_view::npos) {
      result.append(rest);
      break;
    }
    result.append(rest.substr(0, mark));
    result.push_back('\n');
    rest.remove_prefix(mark + kLineBreak.size());
  }
  return result;
}

// Reverses the four bytes: 0x11223344 becomes 0x44332211, and a second call restores it.
uint32_t Xo_LongSwap(uint32_t value) noexcept {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

namespace {
// Does not check for surrogate codes; the caller has to replace those first. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void AppendUTF8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(char(code));
  } else if (code < 0x800) {
    out.push_back(char(0xC0 | (code >> 6)));
    out.push_back(char(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(char(0xE0 | (code >> 12)));
    out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(char(0x80 | (code & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (code >> 18)));
    out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(char(0x80 | (code & 0x3F)));
  }
}
bool IsHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
}  // namespace

std::string Xo_UTF16ToMBString(const Pelkit::UTF16String& text, bool with_bom) {
  std::string out;
  out.reserve(text.size() + (with_bom ? 3 : 0));
  if (with_bom) out.append("\xEF\xBB\xBF");
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (IsHigh(unit) && i + 1 < text.size() && IsLow(text[i + 1])) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      const char32_t code = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      AppendUTF8(out, code);
      ++i;
    } else if (IsHigh(unit) || IsLow(unit)) {
      // A half without its partner becomes one replacement character, and the next unit is still
      // read on its own.
      AppendUTF8(out, 0xFFFD);
    } else {
      AppendUTF8(out, unit);
    }
  }
  return out;
}

// The limit counts UTF-16 units, not characters. One letter followed by a pair, cut to 2, keeps
// just the letter.
void Xo_TruncateStringToNumChars(Pelkit::UTF16String& text, std::size_t max_chars) {
  if (text.size() <= max_chars) return;
  std::size_t cut = max_chars;
  // Never keep the first half of a pair without its second half.
  if (cut > 0 && IsHigh(text[cut - 1]) && IsLow(text[cut])) --cut;
  text.resize(cut);
}
