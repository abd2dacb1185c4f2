// Small text helpers every part of the command line uses for its messages and name matching.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

namespace tintwell::studio {

// A path or a name as messages show it: in single quotes.
inline std::string Quoted(const std::string& text) { return "'" + text + "'"; }
inline std::string Quoted(const std::filesystem::path& path) { return Quoted(path.string()); }

// ASCII lower case, for names matched in any case.
inline std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

}  // namespace tintwell::studio
