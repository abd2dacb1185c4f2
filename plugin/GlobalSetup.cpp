/*
 * Builds and tears down an effect's global data. GlobalSetup acquires the string table, the block,
 * the bridge client and the two catalogue lists in that order, and a failure on the way gives back
 * the table and the block at once. The bridge attach is instead kept until a setdown returns it
 * through DetachBridge. The tag is written after both lists are stored, and GlobalSetdown frees
 * only a block that carries it. Both effects share one atomic attach count, so the first attach
 * starts the client and the last detach stops it.
 */
#include "plugin/GlobalSetup.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "converter/ProfileCatalogue.h"
#include "engine/QBXClient.h"
#include "host/sdk/Suites.h"
#include "plugin/CommandGuard.h"
#include "plugin/GlobalData.h"
#include "plugin/LocalizedStrings.h"
#include "plugin/Suites.h"

namespace {

// Global setups attached to the bridge client and not yet detached, shared by both effects.
std::atomic<uint32_t> g_bridge_attach_count{0};

constexpr const char* kInitFailed = "Tintwell could not be initialized.";

constexpr OutFlags kConverterOutFlags =
    PF_OutFlag_SEND_UPDATE_PARAMS_UI | PF_OutFlag_I_DO_DIALOG | PF_OutFlag_SEQUENCE_DATA_NEEDS_FLATTENING;
constexpr OutFlags kCommonOutFlags =
    PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_PIX_INDEPENDENT | PF_OutFlag_USE_OUTPUT_EXTENT;
constexpr OutFlags2 kCommonOutFlags2 = PF_OutFlag2_SUPPORTS_THREADED_RENDERING | PF_OutFlag2_FLOAT_COLOR_AWARE |
                                          PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_DOESNT_NEED_EMPTY_PIXELS |
                                          PF_OutFlag2_PARAM_GROUP_START_COLLAPSED_FLAG;
// Version 1.0, release stage, build 1.
constexpr uint32_t kPackedVersion = 0x80601;

// Ties the combined masks to fixed numbers, so a changed flag stops the build until the number is
// changed too.
static_assert(kConverterOutFlags == 0x4000030 && kCommonOutFlags == 0x2000440 && kCommonOutFlags2 == 0x8001448);

GlobalDataBlock* BlockOf(HostHandle handle) noexcept {
  return handle != nullptr ? static_cast<GlobalDataBlock*>(*handle) : nullptr;
}

// Only fills in the message and the display flag; the caller still has to return the error code.
void ReportInitFailure(const PF_InData* in_data, PF_OutData* out_data) {
  out_data->reply_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
  if (in_data->utility != nullptr && in_data->utility->text.copy != nullptr) {
    in_data->utility->text.copy(out_data->message, kInitFailed);
  } else {
    std::strncpy(out_data->message, kInitFailed, sizeof out_data->message - 1);
  }
}

void ReleaseStringTable(const PF_InData* in_data, uint64_t context) {
  // The host gets the address of this function's own copy, so callers clear the block's field
  // themselves.
  if (context != 0 && in_data->interact.lstr_release != nullptr) in_data->interact.lstr_release(&context);
}

// Gives back a block that never became complete (its lists were never stored): the string-table
// context, then the handle; both global-data fields end up null.
void DiscardIncompleteBlock(PF_InData* in_data, PF_OutData* out_data, HostHandle handle) {
  if (GlobalDataBlock* block = BlockOf(handle)) {
    ReleaseStringTable(in_data, block->stringTable);
    block->stringTable = 0;
  }
  if (in_data->utility != nullptr && in_data->utility->dispose_handle != nullptr) {
    in_data->utility->dispose_handle(handle);
  }
  out_data->global_data = nullptr;
  in_data->global_data = nullptr;
}

}  // namespace

PF_Err AttachBridge(PF_InData* in_data, PF_OutData* out_data) {
  // fetch_add gives the old value, so only the step from 0 to 1 goes on to start the client.
  if (g_bridge_attach_count.fetch_add(1) != 0) return PF_Err_NONE;
  // The count stays taken when starting fails: the matching setdown gives it back.
  return GuardCommand([&]() -> PF_Err {
    SuiteScope suite(in_data, kTextQBXSuiteName, kTextQBXSuiteVersion, out_data);
    const auto* text_qbx = suite.get<TextQBXSuiteV1>();
    // A suite without a bridge entry passes null on to QBXClientStart, whose result decides
    // between success and the error.
    QBXGetProcEntry entry = text_qbx->bridge_entry != nullptr ? text_qbx->bridge_entry() : nullptr;
    return QBXClientStart(entry) ? PF_Err_NONE : PF_Err_INTERNAL_STRUCT_DAMAGED;
  });
}

PF_Err DetachBridge() {
  // Never below zero: a setdown without a matching attach changes nothing.
  uint32_t count = g_bridge_attach_count.load();
  // A failed exchange reloads count, so the zero test is repeated on the fresh value before each
  // try.
  do {
    if (count == 0) return PF_Err_NONE;
  } while (!g_bridge_attach_count.compare_exchange_weak(count, count - 1));
  // Here count is the value before the decrement. With two attaches, the first detach sees 2 and
  // returns; the second sees 1 and stops the client.
  if (count != 1) return PF_Err_NONE;
  return GuardCommand([] { QBXClientStop(); });
}

PF_Err SetOptionsButtonName(PF_InData* in_data, PF_OutData* out_data, const char* name) {
  return GuardCommand([&]() -> PF_Err {
    SuiteScope suite(in_data, kEffectUISuiteName, kEffectUISuiteVersion, out_data);
    const auto* effect_ui = suite.get<EffectUISuiteV1>();
    // The suite can be present without this function, which is reported as a missing callback
    // rather than called.
    if (effect_ui->PF_SetOptionsButtonName == nullptr) return Err_CallbackMissing;
    return effect_ui->PF_SetOptionsButtonName(in_data->effect, name);
  });
}

PF_Err GlobalSetup(bool converter, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef*[], PF_EffectWorld*) {
  if (in_data == nullptr || out_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;

  // 1. The string table; the variable holds the table's address going in and the context coming out.
  uint64_t string_table = reinterpret_cast<uintptr_t>(LocalizedStringTable());
  PF_Err err = in_data->interact.lstr_register != nullptr
                   ? in_data->interact.lstr_register(&string_table, kLocalizedStringTableNumber)
                   : Err_CallbackMissing;
  if (err != PF_Err_NONE) {
    // Nothing was registered, so nothing is released.
    ReportInitFailure(in_data, out_data);
    return err;
  }

  // 2. and 3. The block, cleared, holding the context; both records see the handle.
  HostHandle handle = in_data->utility != nullptr && in_data->utility->new_handle != nullptr
                         ? in_data->utility->new_handle(sizeof(GlobalDataBlock))
                         : nullptr;
  if (handle == nullptr || *handle == nullptr) {
    // A handle that points to nothing still belongs to the host and is disposed of. The
    // global-data fields are not set yet, so only the string table is left to release.
    if (handle != nullptr && in_data->utility->dispose_handle != nullptr) in_data->utility->dispose_handle(handle);
    ReleaseStringTable(in_data, string_table);
    ReportInitFailure(in_data, out_data);
    return PF_Err_OUT_OF_MEMORY;
  }
  GlobalDataBlock* block = BlockOf(handle);
  // Zeroing makes the tag 0 and both list pointers null, so the block counts as incomplete until
  // the end of step 6.
  std::memset(block, 0, sizeof *block);
  block->stringTable = string_table;
  out_data->global_data = handle;
  in_data->global_data = handle;

  // 4. The bridge client.
  err = AttachBridge(in_data, out_data);
  if (err != PF_Err_NONE) {
    // The attach count is not lowered here. The fields are null afterwards, so the later
    // GlobalSetdown finds no block and only detaches.
    DiscardIncompleteBlock(in_data, out_data, handle);
    return err;
  }

  // 5. and 6. The catalogue; the block takes the lists, and its tag, only when both are complete.
  std::unique_ptr<ProfileCatalogueList> input_list;
  std::unique_ptr<ProfileCatalogueList> output_list;
  // The builders may throw; the guard turns that into a code, so the cleanup below runs instead of
  // the exception leaving GlobalSetup.
  err = GuardCommand([&] {
    input_list = std::make_unique<ProfileCatalogueList>();
    output_list = std::make_unique<ProfileCatalogueList>();
    BuildProfileCatalogueList(*input_list, true);
    BuildProfileCatalogueList(*output_list, false);
  });
  if (err != PF_Err_NONE) {
    input_list.reset();
    output_list.reset();
    DiscardIncompleteBlock(in_data, out_data, handle);
    return err;
  }
  // Ownership passes from the unique_ptrs to the block's raw pointers. Nothing between here and
  // the tag can fail, so a tagged block holds both lists.
  block->inputList = input_list.release();
  block->outputList = output_list.release();
  block->tag = kGlobalDataTag;

  // 7. The converter's options button.
  if (converter) {
    out_data->reply_flags |= kConverterOutFlags;
    err = SetOptionsButtonName(in_data, out_data, GetLocalizedString(in_data, kStr_InfoButton));
    // The block is already complete and stays in place on this error, so GlobalSetdown is what
    // frees it.
    if (err != PF_Err_NONE) return err;
  }

  // 8. Version and capabilities.
  out_data->reply_flags |= kCommonOutFlags;
  out_data->reply_flags2 |= kCommonOutFlags2;
  out_data->effect_version = kPackedVersion;
  return PF_Err_NONE;
}

PF_Err GlobalSetdown(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef*[], PF_EffectWorld*) {
  if (in_data == nullptr) return DetachBridge();
  HostHandle handle = in_data->global_data;
  GlobalDataBlock* block = BlockOf(handle);
  // Without a complete block there are no lists to free, but the attach may still be counted, so
  // the detach runs on this path too.
  if (block == nullptr || block->tag != kGlobalDataTag) return DetachBridge();

  // The lists and the string table go before the handle, because the block holding their pointers
  // lives in the handle's memory.
  delete block->inputList;
  block->inputList = nullptr;
  delete block->outputList;
  block->outputList = nullptr;
  block->tag = 0;
  ReleaseStringTable(in_data, block->stringTable);
  block->stringTable = 0;
  if (in_data->utility != nullptr && in_data->utility->dispose_handle != nullptr) {
    in_data->utility->dispose_handle(handle);
  }
  if (out_data != nullptr) out_data->global_data = nullptr;
  in_data->global_data = nullptr;
  return DetachBridge();
}
