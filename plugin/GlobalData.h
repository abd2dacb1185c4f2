// Each effect's global data: the string-table context and the profile catalogue.
#pragma once

#include <cstdint>

#include "converter/ProfileCatalogue.h"
#include "host/sdk/Records.h"

// 0x43504367: the bytes "gCPC" in memory order, once global setup has completed.
inline constexpr uint32_t kGlobalDataTag = 0x43504367;

struct GlobalDataBlock {
  uint32_t tag;                     // kGlobalDataTag when complete; 0 before and after
  uint64_t stringTable;             // string-table context from lstr_register
  ProfileCatalogueList* inputList;  // owned by the block
  ProfileCatalogueList* outputList; // owned by the block
};

// The effect's block when the handle is set and the block carries its tag; null otherwise.
const GlobalDataBlock* GetCompleteGlobalData(const PF_InData* in_data) noexcept;
