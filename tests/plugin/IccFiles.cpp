/*
 * Builds a small CMYK device link in memory with lcms2, gives it a description and returns its
 * serialized bytes, throwing if it cannot be made or saved.
 */
#include "tests/plugin/IccFiles.h"

#include <lcms2.h>

#include <stdexcept>

namespace plugin_test {

std::vector<uint8_t> CmykProfileBytes(const std::string& description) {
  cmsToneCurve* identity = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[4] = {identity, identity, identity, identity};
  cmsHPROFILE profile = cmsCreateLinearizationDeviceLink(cmsSigCmykData, curves);
  // The profile holds its own copies of the curve, and the four array slots share this one, so it
  // is freed once.
  cmsFreeToneCurve(identity);
  if (profile == nullptr) throw std::runtime_error("cannot make a CMYK profile");
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(mlu, "en", "US", description.c_str());
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
  cmsUInt32Number size = 0;
  std::vector<uint8_t> bytes;
  // The call without a buffer only reports the size needed.
  if (cmsSaveProfileToMem(profile, nullptr, &size)) {
    bytes.resize(size);
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
  }
  cmsCloseProfile(profile);
  if (bytes.empty()) throw std::runtime_error("cannot save a CMYK profile");
  return bytes;
}

}  // namespace plugin_test
