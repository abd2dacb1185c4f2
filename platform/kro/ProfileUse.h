// What an RGB profile can do in a conversion, read from its class and its tags without building a
// transform: building one costs lcms2 milliseconds (it inverts every curve and optimizes the
// pipeline), and the engine asks this of every installed profile at start.
#pragma once

#include <lcms2.h>

namespace corvane::kro {

struct ProfileUse {
  // Listed as a source / destination: relative colorimetric is supported in that direction, as
  // cmsIsIntentSupported answers it (a device-to-PCS table for the intent, A2B1, or the matrix-shaper
  // tags; PCS-to-device: B2A1 or the matrix-shaper tags), and the tags lcms2 reads for it read.
  bool as_source = false;
  bool as_destination = false;
  // lcms2 builds a relative colorimetric transform from it in that direction: the tags it reads for
  // one (a float table, else the intent's table, else the perceptual one, else the matrix-shaper
  // tags) read, with three channels on each side and an invertible matrix towards the device.
  bool converts_from = false;
  bool converts_to = false;
};

// For a device, display, output or color-space profile of RGB data (other classes can do neither).
ProfileUse ReadProfileUse(cmsHPROFILE h);

}  // namespace corvane::kro
