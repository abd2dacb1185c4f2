// What an input file says of its own color besides an ICC profile: OpenEXR chromaticities, which
// enter as a profile of their own, and the DPX header's transfer and colorimetric fields, which the
// tool compares with the input profile the user chose.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/studio/images/Image.h"

namespace tintwell::studio {

// An image without an ICC profile whose file has chromaticities gets the engine's profile of those
// primaries and white with linear curves as its embedded profile. Throws Error.
void AdoptChromaticities(Image& image, const std::filesystem::path& path);

// A one-line note when the DPX header's transfer or colorimetric field disagrees with the input
// profile of that description; empty when they agree or the header says nothing that is checked.
std::string ColorFieldsNote(const FileColorFields& fields, const std::string& profile_description,
                            const std::filesystem::path& path);

// What a DPX header says of an output in that profile: transfer and colorimetric "Printing density"
// for a printing-density log profile (a film scan's); empty (the writer's "Undefined") for others.
FileColorFields OutputColorFields(const std::vector<uint8_t>& icc);

}  // namespace tintwell::studio
