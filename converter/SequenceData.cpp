#include "converter/SequenceData.h"

#include <cstring>
#include <limits>

#include "engine/KROEngine.h"
#include "host/OCH.h"
#include "host/Xo.h"
#include "plugin/GlobalData.h"

namespace {

constexpr const char kAllocationFailedMessage[] = "failed to allocate sequence data";
constexpr const char kDamagedRecordMessage[] =
    "The saved profile settings of this Color Profile Converter are damaged; "
    "the damaged profile choice was reset to Project Working Space.";

// The largest slot taken on its own word when the handle's size is unknown: no profile of an RGB
// conversion comes near it, and a damaged size field mostly lands far above it.
constexpr uint64_t kMaxUnvouchedSlotBytes = uint64_t(64) << 20;

// The handle's byte size, or kUnknownHandleSize when the host does not tell it (no size callback, or
// one that answers 0): then a slot is taken only where its ICC header vouches for its stored size.
std::size_t HandleSize(const PF_InData* in_data, const void* const* handle) noexcept {
  if (in_data && in_data->utility && in_data->utility->handle_size) {
    const uint64_t size = in_data->utility->handle_size(const_cast<HostHandle>(handle));
    if (size != 0) return static_cast<std::size_t>(size);
  }
  return kUnknownHandleSize;
}

void ReportToUser(const PF_InData* in_data, PF_OutData* out_data, const char* message) {
  out_data->reply_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
  if (in_data->utility && in_data->utility->text.format) {
    in_data->utility->text.format(out_data->message, "%s", message);
  } else {
    std::strncpy(out_data->message, message, sizeof out_data->message - 1);
    out_data->message[sizeof out_data->message - 1] = '\0';
  }
}

// A host handle made during a command, disposed of unless it was handed on.
class NewHandleScope {
 public:
  explicit NewHandleScope(const PF_InData* in_data) noexcept : in_data_(in_data) {}
  ~NewHandleScope() {
    if (handle_) in_data_->utility->dispose_handle(handle_);
  }
  NewHandleScope(const NewHandleScope&) = delete;
  NewHandleScope& operator=(const NewHandleScope&) = delete;
  HostHandle* place() noexcept { return &handle_; }
  HostHandle get() const noexcept { return handle_; }
  HostHandle release() noexcept {
    HostHandle handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  const PF_InData* in_data_;
  HostHandle handle_ = nullptr;
};

const ProfileCatalogueList* SideList(const GlobalDataBlock& global, bool input_side) noexcept {
  return input_side ? global.inputList : global.outputList;
}

// The engine profile a side's choice names, or none. `damaged` is set when the choice points outside
// the list. An embedded choice whose slot is empty names no profile: the code is kept as it is.
KROProfileScope MakeChoiceProfile(const GlobalDataBlock& global, const SequenceRecordView& view, ProfileChoice choice,
                                  bool input_side, bool& damaged) {
  KROProfileScope profile;
  damaged = false;
  if (choice >= 0) {
    const Pelkit::UTF16String* entry = CatalogueEntry(SideList(global, input_side), choice);
    if (!entry) {
      damaged = true;
    } else if (!entry->empty()) {
      KROStringScope description;
      OCH_KRO_UTF16StringToKroString(*entry, description.put());
      OCH_KRO_ETX(KRO_CALL(ProfileFromDescription, profile.put(), description.get()));
    }
  } else if (choice == kChoiceEmbeddedSlot1 || choice == kChoiceEmbeddedSlot2) {
    const std::span<const uint8_t> slot = view.Slot(choice == kChoiceEmbeddedSlot1 ? 1 : 2);
    if (!slot.empty()) {
      OCH_KRO_ETX(KRO_CALL(MakeBufferProfile, profile.put(), static_cast<const void*>(slot.data()),
                           static_cast<uint32_t>(slot.size())));
    }
  }
  return profile;
}

uint32_t ProfileByteSize(const KROProfileScope& profile) {
  uint32_t size = 0;
  if (profile) OCH_KRO_ETX(KRO_CALL(ProfileSize, profile.get(), &size));
  return size;
}

// Makes a record from elsewhere safe to use: slots that do not fit the handle are dropped, and a
// choice that names a missing slot or lies outside its list falls back to the working space.
// Returns true when something had to be mended.
bool MendRecord(ConverterSequenceData& record, std::size_t size, const GlobalDataBlock& global) noexcept {
  bool damaged = false;
  record.inputName[sizeof record.inputName - 1] = '\0';
  record.outputName[sizeof record.outputName - 1] = '\0';

  const SequenceRecordView view{&record, size};
  if (record.embeddedSize1 != 0 && view.Slot(1).empty()) {
    // Slot 2 starts after slot 1, so it cannot be found either.
    damaged = true;
    record.embeddedSize1 = 0;
    record.embeddedSize2 = 0;
  } else if (record.embeddedSize2 != 0 && view.Slot(2).empty()) {
    damaged = true;
    record.embeddedSize2 = 0;
  }

  auto mend_choice = [&](ProfileChoice& choice, bool input_side) {
    bool valid = true;
    if (choice >= 0) {
      valid = CatalogueEntry(SideList(global, input_side), choice) != nullptr;
    } else if (choice == kChoiceEmbeddedSlot1) {
      valid = record.embeddedSize1 != 0;
    } else if (choice == kChoiceEmbeddedSlot2) {
      valid = record.embeddedSize2 != 0;
    } else {
      valid = choice == kChoiceWorkingSpace;
    }
    if (!valid) {
      damaged = true;
      choice = kChoiceWorkingSpace;
    }
  };
  mend_choice(record.inputChoice, true);
  mend_choice(record.outputChoice, false);
  return damaged;
}

// Replaces a record too short to hold its header by a new one, so that the instance keeps working.
void ReplaceShortRecord(PF_InData* in_data, PF_OutData* out_data) {
  NewHandleScope fresh(in_data);
  if (PF_Err err = AllocateSequenceData(in_data, out_data, kNewSequenceDataSize, fresh.place())) throw err;
  in_data->utility->dispose_handle(in_data->sequence_data);
  in_data->sequence_data = fresh.get();
  out_data->sequence_data = fresh.release();
}

}  // namespace

namespace {

// Whether a slot whose handle's size is unknown may be read: its stored size must be the size the ICC
// header at its start gives (big-endian, its first four bytes), within the cap. Only those four bytes
// are read before the slot is trusted, and only for a size that can hold an ICC header.
bool SlotVouchesForItsSize(const uint8_t* start, uint64_t length) noexcept {
  constexpr uint64_t kIccHeaderBytes = 128;
  if (length < kIccHeaderBytes || length > kMaxUnvouchedSlotBytes) return false;
  const uint32_t icc_size = uint32_t(start[0]) << 24 | uint32_t(start[1]) << 16 | uint32_t(start[2]) << 8 | start[3];
  return icc_size == length;
}

}  // namespace

std::span<const uint8_t> SequenceRecordView::Slot(int slot) const noexcept {
  if (!record || (slot != 1 && slot != 2)) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(record);
  const uint64_t size1 = record->embeddedSize1;
  const uint64_t start = kSequenceHeaderSize + (slot == 1 ? 0 : size1);
  const uint64_t length = slot == 1 ? size1 : record->embeddedSize2;
  if (length == 0) return {};
  if (size == kUnknownHandleSize) {
    // Slot 2 is found only behind a slot 1 that is itself sound (or empty).
    if (slot == 2 && size1 != 0 && !SlotVouchesForItsSize(bytes + kSequenceHeaderSize, size1)) return {};
    if (!SlotVouchesForItsSize(bytes + start, length)) return {};
  } else if (start + length > size) {
    return {};
  }
  return {bytes + start, static_cast<std::size_t>(length)};
}

SequenceRecordView ViewSequenceData(const PF_InData* in_data, const void* const* handle) noexcept {
  SequenceRecordView view;
  if (!handle || !*handle) return view;
  view.size = HandleSize(in_data, handle);
  if (view.size >= kSequenceHeaderSize) view.record = static_cast<const ConverterSequenceData*>(*handle);
  return view;
}

ConverterSequenceData* EditSequenceData(const PF_InData* in_data, HostHandle handle) noexcept {
  const SequenceRecordView view = ViewSequenceData(in_data, handle);
  return view.InMemoryForm() ? const_cast<ConverterSequenceData*>(view.record) : nullptr;
}

PF_Err AllocateSequenceData(PF_InData* in_data, PF_OutData* out_data, uint32_t size, HostHandle* place) {
  *place = nullptr;
  if (size < kSequenceHeaderSize) return PF_Err_BAD_CALLBACK_PARAM;
  HostHandle handle = in_data->utility->new_handle(size);
  void* block = handle ? in_data->utility->lock_handle(handle) : nullptr;
  if (!block) {
    if (handle) in_data->utility->dispose_handle(handle);
    ReportToUser(in_data, out_data, kAllocationFailedMessage);
    return PF_Err_OUT_OF_MEMORY;
  }
  // Every byte is set, so that saved projects never carry leftovers of the host's memory.
  std::memset(block, 0, size);
  auto* record = static_cast<ConverterSequenceData*>(block);
  record->reserved = 0;
  record->flattened = 0;
  record->inputChoice = kChoiceWorkingSpace;
  record->outputChoice = kChoiceWorkingSpace;
  record->embeddedSize1 = 0;
  record->embeddedSize2 = 0;
  in_data->utility->unlock_handle(handle);
  *place = handle;
  return PF_Err_NONE;
}

PF_Err SequenceSetup(PF_InData* in_data, PF_OutData* out_data) {
  return AllocateSequenceData(in_data, out_data, kNewSequenceDataSize, &out_data->sequence_data);
}

void SwapSequenceHeader(ConverterSequenceData* record) noexcept {
  auto swap_signed = [](ProfileChoice value) {
    return static_cast<ProfileChoice>(Xo_LongSwap(static_cast<uint32_t>(value)));
  };
  record->reserved = Xo_LongSwap(record->reserved);
  record->flattened = Xo_LongSwap(record->flattened);
  record->inputChoice = swap_signed(record->inputChoice);
  record->outputChoice = swap_signed(record->outputChoice);
  record->embeddedSize1 = Xo_LongSwap(record->embeddedSize1);
  record->embeddedSize2 = Xo_LongSwap(record->embeddedSize2);
}

void SequenceFlatten(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_EffectWorld* /*output*/) {
  const GlobalDataBlock* global = GetCompleteGlobalData(in_data);
  if (!global) return;
  const SequenceRecordView view = ViewSequenceData(in_data, in_data->sequence_data);
  // A record already in stored form would have its sizes read in the wrong byte order.
  if (!view.InMemoryForm()) return;
  const ConverterSequenceData& memory = *view.record;

  bool input_damaged = false, output_damaged = false;
  const KROProfileScope input = MakeChoiceProfile(*global, view, memory.inputChoice, true, input_damaged);
  const uint32_t size1 = ProfileByteSize(input);
  const KROProfileScope output = MakeChoiceProfile(*global, view, memory.outputChoice, false, output_damaged);
  const uint32_t size2 = ProfileByteSize(output);
  if (size1 == 0 && size2 == 0) return;

  const uint64_t total = uint64_t(kSequenceHeaderSize) + size1 + size2;
  if (total > std::numeric_limits<uint32_t>::max()) {
    ReportToUser(in_data, out_data, kAllocationFailedMessage);
    throw PF_Err(PF_Err_OUT_OF_MEMORY);
  }
  NewHandleScope flat(in_data);
  if (PF_Err err = AllocateSequenceData(in_data, out_data, static_cast<uint32_t>(total), flat.place())) throw err;
  auto* stored = static_cast<ConverterSequenceData*>(*flat.get());
  auto* profile_area = reinterpret_cast<uint8_t*>(stored) + kSequenceHeaderSize;

  // A catalogue index beyond the list is saved as the working space rather than carried on; every
  // other code is kept as it is.
  stored->inputChoice = input_damaged ? kChoiceWorkingSpace : memory.inputChoice;
  stored->outputChoice = output_damaged ? kChoiceWorkingSpace : memory.outputChoice;
  if (size1 != 0) {
    OCH_KRO_ETX(KRO_CALL(ProfileData, input.get(), static_cast<void*>(profile_area)));
    stored->inputChoice = kChoiceEmbeddedSlot1;
  }
  if (size2 != 0) {
    OCH_KRO_ETX(KRO_CALL(ProfileData, output.get(), static_cast<void*>(profile_area + size1)));
    stored->outputChoice = kChoiceEmbeddedSlot2;
  }
  stored->embeddedSize1 = size1;
  stored->embeddedSize2 = size2;
  std::memcpy(stored->inputName, memory.inputName, sizeof stored->inputName);
  std::memcpy(stored->outputName, memory.outputName, sizeof stored->outputName);

  in_data->utility->dispose_handle(in_data->sequence_data);
  stored->flattened = 1;
  SwapSequenceHeader(stored);
  out_data->sequence_data = flat.release();
}

void SequenceResetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* /*params*/[], PF_EffectWorld* /*output*/) {
  const GlobalDataBlock* global = GetCompleteGlobalData(in_data);
  if (!global || !in_data->sequence_data || !*in_data->sequence_data) return;

  const SequenceRecordView view = ViewSequenceData(in_data, in_data->sequence_data);
  const std::size_t size = view.size;
  auto* record = const_cast<ConverterSequenceData*>(view.record);
  // A mended record leaves an instance that works: the command succeeds and the message is shown.
  if (!record) {
    ReplaceShortRecord(in_data, out_data);
    ReportToUser(in_data, out_data, kDamagedRecordMessage);
    return;
  }
  // A record in memory form is the instance's own and is left alone.
  if (record->flattened == 0) return;

  SwapSequenceHeader(record);
  record->flattened = 0;
  // Mended before the engine is asked, so that an engine error still leaves a record safe to render.
  if (MendRecord(*record, size, *global)) ReportToUser(in_data, out_data, kDamagedRecordMessage);

  {
    ProfileChoice a = kChoiceWorkingSpace, b = kChoiceWorkingSpace;
    KROProfileScope input, output;
    if (record->embeddedSize1 != 0) {
      const std::span<const uint8_t> slot = view.Slot(1);
      // An unreadable profile surfaces as the engine error of the description request.
      KRO_CALL(MakeBufferProfile, input.put(), static_cast<const void*>(slot.data()),
               static_cast<uint32_t>(slot.size()));
      a = FindCatalogueIndex(*global->inputList, input.get(), true);
    }
    if (record->embeddedSize2 != 0) {
      const std::span<const uint8_t> slot = view.Slot(2);
      KRO_CALL(MakeBufferProfile, output.put(), static_cast<const void*>(slot.data()),
               static_cast<uint32_t>(slot.size()));
      b = FindCatalogueIndex(*global->outputList, output.get(), false);
    }
    if (a >= 0) record->inputChoice = a;
    if (b >= 0) record->outputChoice = b;
  }
}
