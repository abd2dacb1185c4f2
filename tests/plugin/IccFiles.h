// A CMYK profile made with lcms2, for the profile folders of the catalogue tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plugin_test {

// A valid profile whose data color space is CMYK, with this description.
std::vector<uint8_t> CmykProfileBytes(const std::string& description);

}  // namespace plugin_test
