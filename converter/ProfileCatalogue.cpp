#include "converter/ProfileCatalogue.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <limits>

#include "engine/KROEngine.h"
#include "host/OCH.h"
#include "host/Xo.h"
#include "plugin/CommandGuard.h"

namespace {

// The name of the generic film-scan profile, which stands in for an empty motion-picture group.
Pelkit::UTF16String GenericFilmScanName() {
  KROProfileScope engine_profile;
  OCH_KRO_ETX(KRO_CALL(MakeDPX, engine_profile.put(), kKRO_DPX_GenericInput));
  // The shared profile object takes the engine reference over and gives it back when dropped.
  OCH_KRO_ProfilePtr profile = boost::make_shared<OCH_KRO_Profile>(engine_profile.get());
  engine_profile.release();
  return profile->GetName();
}

}  // namespace

void BuildProfileCatalogueList(ProfileCatalogueList& list, bool input_side) {
  AppendEngineProfileList(kKRO_List_Standard, list);
  list.emplace_back();

  const std::size_t group_start = list.size();
  if (input_side) {
    AppendEngineProfileList(kKRO_List_FilmScannerInput, list);
    AppendEngineProfileList(kKRO_List_CameraInput, list);
    AppendEngineProfileList(kKRO_List_FilmRecorderInput, list);
  } else {
    AppendEngineProfileList(kKRO_List_FilmScannerOutput, list);
    AppendEngineProfileList(kKRO_List_ProjectorOutput, list);
  }
  if (list.size() == group_start) list.push_back(GenericFilmScanName());
  list.emplace_back();

  AppendEngineProfileList(input_side ? kKRO_List_Input : kKRO_List_Output, list);
}

void AppendEngineProfileList(uint32_t selector, ProfileCatalogueList& list) {
  KROProfileListScope engine_list;
  OCH_KRO_ETX(KRO_CALL(MakeProfileList, engine_list.put(), selector));
  uint32_t count = 0;
  OCH_KRO_ETX(KRO_CALL(ProfileListCount, engine_list.get(), &count));
  for (uint32_t i = 0; i < count; ++i) {
    KROStringScope description;
    OCH_KRO_ETX(KRO_CALL(ProfileListItemDescription, engine_list.get(), i, description.put()));
    Pelkit::UTF16String text = OCH_KROStringToUTF16String(description.get());
    description.reset();
    list.push_back(std::move(text));
  }
}

ProfileChoice FindCatalogueIndex(const ProfileCatalogueList& list, KROProfile profile, bool input_side) {
  const ProfileChoice embedded = EmbeddedChoiceForSide(input_side);
  KROStringScope engine_description;
  OCH_KRO_ETX(KRO_CALL(ProfileDescription, profile, engine_description.put()));
  const Pelkit::UTF16String description = OCH_KROStringToUTF16String(engine_description.get());
  // A profile without a description is no catalogue profile (an empty entry stands for none), so it
  // keeps its own bytes without a lookup.
  if (description.empty()) return embedded;

  // Exact comparison of the code units; only the first equal entry is considered.
  const std::size_t limit = std::min<std::size_t>(list.size(), std::numeric_limits<ProfileChoice>::max());
  for (std::size_t i = 0; i < limit; ++i) {
    if (list[i] == description) {
      return IsSameAsInstalled(description, profile) ? static_cast<ProfileChoice>(i) : embedded;
    }
  }
  return embedded;
}

bool IsDescriptionResolvable(const Pelkit::UTF16String& description) {
  return GuardCommand([&] { OCH_KRO_GetProfileFromDescription(description, OCH_KRO_ProfilePoolPtr(), false); }) ==
         PF_Err_NONE;
}

bool IsSameAsInstalled(const Pelkit::UTF16String& description, KROProfile profile) {
  bool same = false;
  const PF_Err err = GuardCommand([&] {
    const OCH_KRO_ProfilePtr installed =
        OCH_KRO_GetProfileFromDescription(description, OCH_KRO_ProfilePoolPtr(), false);
    OCH_KRO_ETX(KRO_CALL(ReferenceProfile, profile));
    const OCH_KRO_Profile stored(profile);   // takes the reference just added
    same = installed && OCH_EqualKROIDs(installed->GetID(), stored.GetID());
  });
  return err == PF_Err_NONE && same;
}

const Pelkit::UTF16String* CatalogueEntry(const ProfileCatalogueList* list, ProfileChoice choice) noexcept {
  if (list == nullptr || choice < 0 || static_cast<std::size_t>(choice) >= list->size()) return nullptr;
  return &(*list)[static_cast<std::size_t>(choice)];
}

int32_t ChoiceToPopupValue(ProfileChoice choice, std::size_t list_size, bool /*input_side*/) {
  const auto embedded_item = static_cast<int32_t>(list_size + 4);
  if (choice >= 0) {
    // A choice beyond the list (a damaged record) shows as the working space rather than another item.
    return static_cast<std::size_t>(choice) < list_size ? choice + 3 : 1;
  }
  if (choice == kChoiceWorkingSpace) return 1;
  return embedded_item;   // either embedded code
}

ProfileChoice PopupValueToChoice(int32_t value, std::size_t list_size, ProfileChoice current) {
  if (value == 1) return kChoiceWorkingSpace;
  // Item 2 is the separator under the working space; the entries are items 3 .. list_size + 2. The
  // separator above "Embedded", "Embedded" itself and values outside the menu keep the current choice.
  if (value >= 2 && static_cast<std::size_t>(value) <= list_size + 2) return value - 3;
  return current;
}
