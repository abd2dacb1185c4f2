// The converter instance's sequence data: its record in memory and in the flattened form saved
// inside projects. The flattened bytes are a file format: the layout below never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "converter/ProfileCatalogue.h"
#include "host/sdk/Records.h"

struct ConverterSequenceData {
  uint32_t reserved;             // 0 in a new record
  uint32_t flattened;            // 0 in memory, 1 when flattened (stored big-endian)
  ProfileChoice inputChoice;
  ProfileChoice outputChoice;
  char inputName[256];           // menu text of the input choice, zero-terminated
  char outputName[256];          // menu text of the output choice, zero-terminated
  uint32_t embeddedSize1;        // ICC bytes in slot 1
  uint32_t embeddedSize2;        // ICC bytes in slot 2
  uint8_t reserved2[8];
  uint8_t embeddedProfiles[4];   // slot 1, then slot 2 right after it; a flattened record is longer
};
static_assert(offsetof(ConverterSequenceData, inputChoice) == 8);
static_assert(offsetof(ConverterSequenceData, inputName) == 16);
static_assert(offsetof(ConverterSequenceData, outputName) == 272);
static_assert(offsetof(ConverterSequenceData, embeddedSize1) == 528);
static_assert(offsetof(ConverterSequenceData, embeddedProfiles) == 544);
static_assert(sizeof(ConverterSequenceData) == 548);

inline constexpr std::size_t kSequenceHeaderSize = 544;
inline constexpr std::size_t kNewSequenceDataSize = 548;
// The size of a handle whose host does not tell it: a slot is then trusted only where the ICC size field
// at its start agrees with its stored size, under a cap (see SequenceRecordView::Slot).
inline constexpr std::size_t kUnknownHandleSize = static_cast<std::size_t>(-1);

// A record as found behind a handle, with the handle's byte size, so that nothing past the handle
// is ever read (kUnknownHandleSize when the host does not tell it).
struct SequenceRecordView {
  const ConverterSequenceData* record = nullptr;   // null when missing or shorter than the header
  std::size_t size = 0;                            // bytes in the handle
  // The bytes of embedded slot 1 or 2 (in memory byte order of the sizes), or an empty span when the
  // slot does not lie inside the record (for a handle of unknown size: when the slot's ICC size field
  // does not agree with its stored size, or the size passes 64 MiB).
  std::span<const uint8_t> Slot(int slot) const noexcept;
  // True for a record in memory form; a stored (flattened) record's header is byte-reversed.
  bool InMemoryForm() const noexcept { return record != nullptr && record->flattened == 0; }
};
SequenceRecordView ViewSequenceData(const PF_InData* in_data, const void* const* handle) noexcept;
// The record behind a handle for changing it, or null when the handle is missing, shorter than the header
// or not in memory form.
ConverterSequenceData* EditSequenceData(const PF_InData* in_data, HostHandle handle) noexcept;

// A handle of `size` bytes holding a new record (both choices on the working space) in *place,
// or null with "failed to allocate sequence data" and PF_Err_OUT_OF_MEMORY.
PF_Err AllocateSequenceData(PF_InData* in_data, PF_OutData* out_data, uint32_t size, HostHandle* place);
PF_Err SequenceSetup(PF_InData* in_data, PF_OutData* out_data);
// Both throw: an integer PF_Err, or a standard exception.
void SequenceFlatten(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EffectWorld* output);
void SequenceResetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_EffectWorld* output);
// Byte-reverses the six 32-bit header fields: native to stored form and back.
void SwapSequenceHeader(ConverterSequenceData* record) noexcept;
