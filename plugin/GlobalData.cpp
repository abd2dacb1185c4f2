/*
 * Finds the effect's block through the host's handle and gives null unless its tag marks it
 * complete.
 */
#include "plugin/GlobalData.h"

const GlobalDataBlock* GetCompleteGlobalData(const PF_InData* in_data) noexcept {
  if (in_data == nullptr || in_data->global_data == nullptr || *in_data->global_data == nullptr) return nullptr;
  const auto* block = static_cast<const GlobalDataBlock*>(*in_data->global_data);
  return block->tag == kGlobalDataTag ? block : nullptr;
}
