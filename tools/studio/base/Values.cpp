/*
 * Turns text into checked values. Each parser must consume the whole text, and throws a usage
 * error that repeats the option's name, what it accepts and the text given.
 */
#include "tools/studio/base/Values.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"

namespace tintwell::studio {
namespace {

// Three words a, b, c become "a, b or c".
std::string Alternatives(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i)
    text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return text;
}

}  // namespace

std::size_t ParseChoice(const std::string& option, const std::string& value, const std::vector<std::string>& words) {
  // Only the value is lowered, so the words must be given in lower case to match.
  for (std::size_t i = 0; i < words.size(); ++i)
    if (Lower(value) == words[i]) return i;
  throw UsageError(option + " must be " + Alternatives(words) + ", not '" + value + "'");
}

int ParseWholeNumber(const std::string& option, const std::string& value, int low, int high) {
  int number = 0;
  // from_chars skips no spaces and takes no plus sign, so " 4" and "+4" are refused, as is a
  // number too large for int.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || number < low || number > high)
    throw UsageError(option + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                     ", not '" + value + "'");
  return number;
}

double ParseNumber(const std::string& option, const std::string& value, double low, double high) {
  double number = 0;
  const char* begin = value.data();
  const char* end = begin + value.size();
  const auto [stop, ec] = std::from_chars(begin + (value.size() && value[0] == '+' ? 1 : 0), end, number);
  char range[96];
  std::snprintf(range, sizeof range, "a number from %g to %g", low, high);
  // from_chars accepts "inf" and "nan"; a NaN would pass both range comparisons below, so it must
  // be stopped here.
  if (value.empty() || ec != std::errc() || stop != end || !std::isfinite(number))
    throw UsageError(option + " must be " + range + ", not '" + value + "'");
  if (number < low || number > high) throw UsageError(option + " must be " + range + ", not " + value);
  return number;
}

}  // namespace tintwell::studio
