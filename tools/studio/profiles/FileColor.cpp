/*
 * Relates what an image file says of its color to ICC profiles. On the way in, chromaticities are
 * turned into an embedded profile, and DPX header fields are sorted into a Kind whose telltale
 * words are then sought in the input profile's description. On the way out, the same word test on
 * the output profile's description decides which DPX fields to write. Matching works on lowercased
 * text alone; no curves or primaries are compared.
 */
#include "tools/studio/profiles/FileColor.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "tools/studio/base/Text.h"
#include "tools/studio/profiles/Engine.h"

namespace tintwell::studio {
namespace {

bool HasAny(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return text.find(w) != std::string::npos; });
}

// Words of a profile's description that agree with a header field's value; null when the tool has no
// view on that value (user defined, unspecified, depth channels, ...).
enum class Kind { kNone, kLog, kLinear, kBt709, kBt601_625, kBt601_525, kBt2020 };

// The order of the tests decides: log words win for either field, and "linear" counts only as the
// whole value of a transfer field. A 601 value without "system m" is taken as the 625-line kind.
Kind KindOfField(const std::string& field, bool transfer) {
  const std::string f = Lower(field);
  if (HasAny(f, {"printing density", "logarithmic", "adx"})) return Kind::kLog;
  if (transfer && f == "linear") return Kind::kLinear;
  if (HasAny(f, {"709", "274m"})) return Kind::kBt709;
  if (f.find("601") != std::string::npos) return f.find("system m") != std::string::npos ? Kind::kBt601_525 : Kind::kBt601_625;
  if (f.find("2020") != std::string::npos) return Kind::kBt2020;
  return Kind::kNone;
}

bool Agrees(Kind kind, bool transfer, const std::string& description) {
  const std::string d = Lower(description);
  switch (kind) {
    case Kind::kLog: return HasAny(d, {"log", "film scan", "cineon", "density", "adx"});
    case Kind::kLinear: return HasAny(d, {"linear", "acescg", "aces2065"});
    // The colorimetry of BT.709 is that of sRGB too; its transfer is the camera curve alone.
    case Kind::kBt709: return transfer ? d.find("709") != std::string::npos : HasAny(d, {"709", "srgb"});
    case Kind::kBt601_625: return d.find("601 625") != std::string::npos;
    case Kind::kBt601_525: return d.find("601 525") != std::string::npos;
    case Kind::kBt2020: return d.find("2020") != std::string::npos;
    default: return true;
  }
}

}  // namespace

void AdoptChromaticities(Image& image, const std::filesystem::path& path) {
  // An embedded ICC profile takes precedence over chromaticities, and the test also guards the
  // dereference below.
  if (!image.icc.empty() || !image.chromaticities) return;
  const std::string name = path.filename().string();
  image.icc = ProfileBytes(ProfileFromChromaticities(*image.chromaticities, "Chromaticities of " + name + " (Linear)",
                                                     "'" + path.string() + "'"));
}

std::string ColorFieldsNote(const FileColorFields& fields, const std::string& profile_description,
                            const std::filesystem::path& path) {
  std::string says;
  const auto check = [&](const std::string& value, bool transfer, const char* what) {
    // A value without a Kind is passed over, so an unknown or empty field never causes a note. The
    // value is quoted in its original case, and a second conflict is joined to the first with
    // "and".
    const Kind kind = KindOfField(value, transfer);
    if (kind == Kind::kNone || Agrees(kind, transfer, profile_description)) return;
    says += (says.empty() ? "" : " and ") + std::string(what) + " \"" + value + "\"";
  };
  check(fields.transfer, true, "transfer");
  check(fields.colorimetric, false, "colorimetric");
  if (says.empty()) return {};
  return "the DPX header of '" + path.string() + "' gives " + says + ", but the input profile is '" +
         profile_description + "'";
}

FileColorFields OutputColorFields(const std::vector<uint8_t>& icc) {
  if (icc.empty()) return {};
  std::string description;
  // The description is only needed to choose header fields, so a profile that cannot be read or
  // described leaves them empty instead of stopping the output.
  try {
    description = ProfileDescription(ProfileFromBytes(icc, "the output profile"));
  } catch (const Error&) {
    return {};
  }
  // Uses the words that make an input profile agree with a log header, so a description with
  // "Cineon" gets both fields. Read back with that same description, they are of kind kLog and
  // raise no note.
  if (!Agrees(Kind::kLog, true, description)) return {};
  return {"Printing density", "Printing density"};
}

}  // namespace tintwell::studio
