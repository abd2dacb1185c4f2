// The profile catalogue: the two ordered lists of profile descriptions the profile menus offer, and
// ProfileChoice, the code that records one side's choice.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/KRO.h"
#include "host/Pelkit.h"

// One list of UTF-16 descriptions; an empty entry is a separator between groups.
using ProfileCatalogueList = Pelkit::UTF16StringList;

// One side's choice: an index into that side's list, or one of the codes below.
typedef int32_t ProfileChoice;
enum : ProfileChoice {
  kChoiceWorkingSpace = -1,    // "Project Working Space"
  kChoiceEmbeddedSlot1 = -2,   // the ICC bytes in embedded slot 1 (the input side's)
  kChoiceEmbeddedSlot2 = -3,   // the ICC bytes in embedded slot 2 (the output side's)
};

// The embedded code of a side: -2 for the input side, -3 for the output side.
constexpr ProfileChoice EmbeddedChoiceForSide(bool input_side) { return (input_side ? 1 : 0) - 3; }

// Fills an empty list: built-in profiles, separator, the motion-picture group (or the generic film
// scan profile when it is empty), separator, installed profiles of that side. Throws on engine errors.
void BuildProfileCatalogueList(ProfileCatalogueList& list, bool input_side);

// Appends the description of every profile of one engine list. Throws on engine errors.
void AppendEngineProfileList(uint32_t selector, ProfileCatalogueList& list);

// The index of the profile's description in the list when the host's color library resolves that
// description to the same profile (the same identity: the ICC profile ID, else a digest of the content),
// else the side's embedded code. Throws on engine errors.
ProfileChoice FindCatalogueIndex(const ProfileCatalogueList& list, KROProfile profile, bool input_side);

// True when the host's color library can make a profile from the description.
bool IsDescriptionResolvable(const Pelkit::UTF16String& description);
// True when the host's color library makes a profile from the description whose identity is the
// profile's.
bool IsSameAsInstalled(const Pelkit::UTF16String& description, KROProfile profile);

// The entry a choice of 0 or more names, or null when the list is missing or the choice lies beyond
// its end (only a damaged record can hold such a choice).
const Pelkit::UTF16String* CatalogueEntry(const ProfileCatalogueList* list, ProfileChoice choice) noexcept;

// Popup values of a profile menu with list_size entries: 1 "Project Working Space", 2 separator,
// 3 .. list_size + 2 the entries, list_size + 3 separator, list_size + 4 "Embedded".
// c >= 0 gives c + 3 (1 when c lies beyond the list), -1 gives 1, an embedded code list_size + 4.
int32_t ChoiceToPopupValue(ProfileChoice choice, std::size_t list_size, bool input_side);
// v = 1 gives -1; v = 2 .. list_size + 2 gives v - 3; "Embedded", the separator above it and values
// outside the menu keep current, so that no choice ever lies beyond the list.
ProfileChoice PopupValueToChoice(int32_t value, std::size_t list_size, ProfileChoice current);
