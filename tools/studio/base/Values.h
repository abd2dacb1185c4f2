// Values given as text (an option, an environment variable, a keyword argument), checked with one plain
// sentence each that names where the value came from; every refusal is a usage error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tintwell::studio {

// One of the words, any case; its index.
std::size_t ParseChoice(const std::string& option, const std::string& value, const std::vector<std::string>& words);
// A whole number from low to high.
int ParseWholeNumber(const std::string& option, const std::string& value, int low, int high);
// A finite number from low to high.
double ParseNumber(const std::string& option, const std::string& value, double low, double high);

}  // namespace tintwell::studio
