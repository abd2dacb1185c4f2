/*
 * Builds small ICC profiles in memory with lcms2 and writes them to disk for tests. A spec
 * describes an RGB profile; it is turned into an lcms2 profile, tagged with its description and
 * serialized to bytes, which a test can embed in a record or store as a file. A profile that
 * cannot be made, saved or written throws std::runtime_error, so a test does not go on with a
 * broken one.
 */
#include "tests/support/Icc.h"

#include <lcms2.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace tintwell::test {
namespace {

// cmsHPROFILE is a void pointer, so a unique_ptr to void can own it and close the profile on the
// throwing paths too.
struct ProfileDeleter {
  void operator()(void* p) const { cmsCloseProfile(static_cast<cmsHPROFILE>(p)); }
};
using ProfilePtr = std::unique_ptr<void, ProfileDeleter>;

void SetDescription(cmsHPROFILE profile, const std::string& description) {
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(mlu, "en", "US", description.c_str());
  // lcms2 stores its own copy of the tag, so the text must still be freed here.
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
}

std::vector<uint8_t> Save(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  // With a null buffer the call only reports the size needed; the second call fills a buffer of
  // that size.
  if (!cmsSaveProfileToMem(profile, nullptr, &size)) throw std::runtime_error("lcms2 cannot size the profile");
  std::vector<uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) throw std::runtime_error("lcms2 cannot save the profile");
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::vector<uint8_t> MakeRGBProfile(const RGBProfileSpec& spec) {
  cmsCIExyY white{spec.white.x, spec.white.y, 1.0};
  cmsCIExyYTRIPLE primaries{{spec.red.x, spec.red.y, 1.0}, {spec.green.x, spec.green.y, 1.0},
                            {spec.blue.x, spec.blue.y, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, spec.gamma);
  // One curve serves all three channels, so it is freed once. That happens before the null check,
  // so the throw does not leak it.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  ProfilePtr profile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  if (!profile) throw std::runtime_error("lcms2 cannot make the RGB profile");
  cmsSetDeviceClass(profile.get(), cmsProfileClassSignature(spec.device_class));
  SetDescription(profile.get(), spec.description);
  // Zero means that the profile gets no technology tag.
  if (spec.technology != 0) {
    cmsTechnologySignature technology = cmsTechnologySignature(spec.technology);
    cmsWriteTag(profile.get(), cmsSigTechnologyTag, &technology);
  }
  return Save(profile.get());
}

std::vector<uint8_t> MakeGrayProfile(const std::string& description) {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  ProfilePtr profile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  if (!profile) throw std::runtime_error("lcms2 cannot make the gray profile");
  SetDescription(profile.get(), description);
  return Save(profile.get());
}

std::filesystem::path WriteFile(const std::filesystem::path& dir, const std::string& name,
                                const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers both the open
  // and the write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::filesystem::path WriteRGBProfile(const std::filesystem::path& dir, const std::string& name,
                                      const RGBProfileSpec& spec) {
  return WriteFile(dir, name, MakeRGBProfile(spec));
}

RGBProfileSpec OpRgbLike(std::string description) {
  RGBProfileSpec spec;
  spec.description = std::move(description);
  spec.red = {0.64, 0.33};
  spec.green = {0.21, 0.71};
  spec.blue = {0.15, 0.06};
  // 2.19921875; fields not set here keep the defaults of RGBProfileSpec.
  spec.gamma = 563.0 / 256.0;
  return spec;
}

RGBProfileSpec WideGamutLike(std::string description) {
  RGBProfileSpec spec;
  spec.description = std::move(description);
  spec.red = {0.708, 0.292};
  spec.green = {0.170, 0.797};
  spec.blue = {0.131, 0.046};
  spec.gamma = 2.4;
  return spec;
}

}  // namespace tintwell::test
