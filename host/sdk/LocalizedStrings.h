// The table of localized strings a module registers with the host (lstr_register).
#pragma once

#include <cstdint>

// One entry. The key is "$$$/<path>=<default text>"; the three words are the host's,
// set to 0 by the module and never touched again.
struct StringTableEntry {
  const char* key;              // null in the end entry
  uint64_t words[3];            // end entry: all ones, all ones, 0
};

// The table descriptor handed to the host by address.
struct StringTableDescriptor {
  const char* group;            // two-character group code, "FX"
  uint64_t count;               // number of entries, the end entry included
  StringTableEntry* entries;
  uint64_t reserved;            // 0
};

// The number passed to lstr_register with the table.
inline constexpr int32_t kLocalizedStringTableNumber = 4235;
