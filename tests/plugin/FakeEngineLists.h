// A test engine for profile lists: replaces the list procs of "KROInterface2" in the bridge (before the
// module binds them) with lists the test sets. Descriptions are real engine strings, so the host's
// color library can read them; every list and string handed out is counted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/KRO.h"

namespace corvane::qbx {
class Bridge;
}

namespace plugin_test {

struct FakeEngineLists {
  // Descriptions of each selector; a selector without an entry gives an empty list.
  std::map<uint32_t, std::vector<std::u16string>> lists;
  // Failures: MakeProfileList of a selector, ProfileListCount of a selector, the item description
  // of (selector, index).
  std::map<uint32_t, KRO_Error> make_errors;
  std::map<uint32_t, KRO_Error> count_errors;
  std::map<std::pair<uint32_t, uint32_t>, KRO_Error> item_errors;

  // What the module asked for, in order.
  std::vector<uint32_t> made;
  int lists_alive = 0;
  int lists_released = 0;

  // Replaces MakeProfileList, ProfileListCount, ProfileListItemDescription and UnReferenceProfileList
  // of the bridge's "KROInterface2"; becomes the current fake.
  void Install(corvane::qbx::Bridge& bridge);
  ~FakeEngineLists();
};

// "rStd" and the other selectors as text, for messages.
std::string SelectorName(uint32_t selector);

}  // namespace plugin_test
