#include "tests/plugin/IccFiles.h"

#include <lcms2.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace plugin_test {
namespace {

void SetDescription(cmsHPROFILE profile, const std::string& description) {
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(mlu, "en", "US", description.c_str());
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
}

std::vector<uint8_t> Save(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(profile, nullptr, &size)) throw std::runtime_error("cannot size the profile");
  std::vector<uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) throw std::runtime_error("cannot save the profile");
  cmsCloseProfile(profile);
  return bytes;
}

}  // namespace

std::vector<uint8_t> RgbProfileBytes(const std::string& description, uint32_t technology) {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  if (profile == nullptr) throw std::runtime_error("cannot make an RGB profile");
  SetDescription(profile, description);
  if (technology != 0) {
    cmsTechnologySignature signature = static_cast<cmsTechnologySignature>(technology);
    cmsWriteTag(profile, cmsSigTechnologyTag, &signature);
  }
  return Save(profile);
}

std::vector<uint8_t> CmykProfileBytes(const std::string& description) {
  cmsToneCurve* identity = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[4] = {identity, identity, identity, identity};
  cmsHPROFILE profile = cmsCreateLinearizationDeviceLink(cmsSigCmykData, curves);
  cmsFreeToneCurve(identity);
  if (profile == nullptr) throw std::runtime_error("cannot make a CMYK profile");
  SetDescription(profile, description);
  return Save(profile);
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tintwell-plugin-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace plugin_test
