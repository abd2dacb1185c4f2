/*
 * Builds ICC profiles in memory with lcms2 and reads or writes 32-bit words inside byte vectors. A
 * description goes from UTF-8 to wide text, into a new RGB profile and out as bytes; an exact size
 * is reached by repeating this with a growing padding text. Other helpers reopen such bytes,
 * change them and save them again. Failures are thrown rather than returned, so a test does not
 * run on with a half-made profile.
 */
#include "tests/converter/IccFixtures.h"

#include <lcms2.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace tintwell_test {
namespace {

// Each lead byte gives its low bits and the number of continuation bytes, which add six bits each.
// The euro sign E2 82 AC starts as 0x02, becomes 0x82 and ends as 0x20AC. The text is taken to be
// well-formed UTF-8.
std::wstring WideFromUtf8(const std::string& text) {
  std::wstring wide;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    uint32_t code = byte;
    int extra = 0;
    if (byte >= 0xF0) {
      code = byte & 0x07;
      extra = 3;
    } else if (byte >= 0xE0) {
      code = byte & 0x0F;
      extra = 2;
    } else if (byte >= 0xC0) {
      code = byte & 0x1F;
      extra = 1;
    }
    ++i;
    // The check against the text's size ends a sequence cut off at the end of the string instead
    // of reading past it.
    for (int k = 0; k < extra && i < text.size(); ++k, ++i) code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    wide.push_back(static_cast<wchar_t>(code));
  }
  return wide;
}

// cmsWriteTag stores its own copy of the text, so the MLU is freed here whether or not the write
// succeeded.
bool SetText(cmsHPROFILE profile, cmsTagSignature tag, const std::wstring& text) {
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  const bool ok = mlu && cmsMLUsetWide(mlu, "en", "US", text.c_str()) && cmsWriteTag(profile, tag, mlu);
  cmsMLUfree(mlu);
  return ok;
}

std::vector<uint8_t> Serialise(const std::string& description, double gamma, std::size_t padding) {
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
  // One curve serves all three channels and the profile keeps its own copy, so it is freed once,
  // before the profile is checked.
  cmsFreeToneCurve(curve);
  if (!profile) throw std::runtime_error("lcms2 could not make a test profile.");
  bool ok = SetText(profile, cmsSigProfileDescriptionTag, WideFromUtf8(description));
  if (ok && padding > 0) ok = SetText(profile, cmsSigCopyrightTag, std::wstring(padding, L'x'));
  cmsUInt32Number size = 0;
  // The first save, without a buffer, only reports the size needed; the second fills a buffer of
  // that size.
  ok = ok && cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  ok = ok && cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  if (!ok) throw std::runtime_error("lcms2 could not serialise a test profile.");
  return bytes;
}

}  // namespace

std::vector<uint8_t> MakeRgbProfile(const std::string& description, std::size_t exact_size, double gamma) {
  std::vector<uint8_t> bytes = Serialise(description, gamma, 0);
  if (exact_size == 0) return bytes;
  // Each pass tests the bytes built by the pass before, starting with the unpadded profile, so the
  // check after the loop is needed for the last build. Tags are aligned to four bytes, so the size
  // grows in steps and not with every added character.
  for (std::size_t padding = 1; padding < 8192; ++padding) {
    if (bytes.size() == exact_size) return bytes;
    if (bytes.size() > exact_size + 8) break;
    bytes = Serialise(description, gamma, padding);
  }
  if (bytes.size() == exact_size) return bytes;
  throw std::runtime_error("A test profile of exactly " + std::to_string(exact_size) + " bytes could not be made.");
}

std::vector<uint8_t> WithComputedProfileId(const std::vector<uint8_t>& bytes) {
  cmsHPROFILE profile = cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
  if (!profile) throw std::runtime_error("lcms2 could not open a test profile.");
  cmsUInt32Number size = 0;
  // The ID has to be computed before the size query and the save, as it is written out with the
  // header.
  bool ok = cmsMD5computeID(profile) && cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> out(size);
  ok = ok && cmsSaveProfileToMem(profile, out.data(), &size);
  cmsCloseProfile(profile);
  if (!ok) throw std::runtime_error("lcms2 could not give a test profile its ID.");
  return out;
}

std::vector<uint8_t> EditedKeepingItsId(const std::vector<uint8_t>& original, double gamma) {
  cmsHPROFILE profile = cmsOpenProfileFromMem(original.data(), static_cast<cmsUInt32Number>(original.size()));
  if (!profile) throw std::runtime_error("lcms2 could not open a test profile.");
  cmsToneCurve* curve = cmsBuildGamma(nullptr, gamma);
  bool ok = curve && cmsWriteTag(profile, cmsSigRedTRCTag, curve) && cmsWriteTag(profile, cmsSigGreenTRCTag, curve) &&
            cmsWriteTag(profile, cmsSigBlueTRCTag, curve);
  cmsFreeToneCurve(curve);
  cmsUInt32Number size = 0;
  ok = ok && cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> out(size);
  ok = ok && cmsSaveProfileToMem(profile, out.data(), &size);
  cmsCloseProfile(profile);
  // The copy below touches bytes 84 to 99, the profile ID in the 128-byte ICC header, so both
  // vectors must hold a full header.
  if (!ok || out.size() < 128 || original.size() < 128) throw std::runtime_error("lcms2 could not edit a test profile.");
  // As an editor that keeps the ID it read leaves it (lcms2 does; the copy makes sure of it).
  std::memcpy(out.data() + 84, original.data() + 84, 16);
  return out;
}

// The process ID keeps parallel test processes apart, and the counter keeps folders within one
// process apart.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("tintwell-converter-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // A folder left by an earlier process that had the same ID is cleared, so the object starts with
  // an empty one.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

// The error_code overload does not report a failed removal by throwing, which would end the
// program if it left a destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One check covers the open as well, since a stream that failed to open stays in its failed
  // state through the write.
  if (!out) throw std::runtime_error("Could not write the test file " + file.string() + ".");
  return file;
}

uint32_t ReadBigEndian32(const std::vector<uint8_t>& bytes, std::size_t offset) {
  return (uint32_t(bytes.at(offset)) << 24) | (uint32_t(bytes.at(offset + 1)) << 16) |
         (uint32_t(bytes.at(offset + 2)) << 8) | uint32_t(bytes.at(offset + 3));
}

uint32_t ReadNative32(const std::vector<uint8_t>& bytes, std::size_t offset) {
  uint32_t value = 0;
  if (offset + 4 > bytes.size()) throw std::out_of_range("read past the record");
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// The highest offset is written first, so a word that does not fit throws before any byte has
// changed. The value 1 is stored as 00 00 00 01.
void WriteBigEndian32(std::vector<uint8_t>& bytes, std::size_t offset, uint32_t value) {
  bytes.at(offset + 3) = uint8_t(value);
  bytes.at(offset + 2) = uint8_t(value >> 8);
  bytes.at(offset + 1) = uint8_t(value >> 16);
  bytes.at(offset) = uint8_t(value >> 24);
}

// memcpy keeps the machine's byte order and works at an offset that is not aligned.
void WriteNative32(std::vector<uint8_t>& bytes, std::size_t offset, uint32_t value) {
  if (offset + 4 > bytes.size()) throw std::out_of_range("write past the record");
  std::memcpy(bytes.data() + offset, &value, 4);
}

}  // namespace tintwell_test
