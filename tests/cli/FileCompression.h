// Output compression in the tests: the options that ask for one, and what a written file says it has.
#pragma once

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tools/studio/images/Image.h"

namespace clitest {

// The file's compression as OpenImageIO reads it ("zip", "lzw", "none", "" where the format says none).
inline std::string FileCompression(const std::filesystem::path& path) {
  auto in = OIIO::ImageInput::open(path.string());
  if (!in) {
    ADD_FAILURE() << "OpenImageIO cannot open " << path << ": " << OIIO::geterror();
    return "<unreadable>";
  }
  return in->spec().get_string_attribute("compression");
}

inline tintwell::studio::WriteOptions Compressed(const std::string& name, std::optional<int> level = std::nullopt,
                                              std::optional<int> bits = std::nullopt) {
  tintwell::studio::WriteOptions options;
  options.compression = tintwell::studio::Compression{name, level};
  options.bits = bits;
  return options;
}

}  // namespace clitest
