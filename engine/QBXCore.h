// The bridge client's core tables (container, error, string, memory), bound at start. Typed accessors
// give a proc that does nothing for the release and add-ref slots while they are not bound, so that
// holders of errors and containers can be destroyed before start or after a failed one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/QBX.h"

namespace qbx_client {

#define QBX_CLIENT_COUNT(slot, method, proc, sig) +1
inline constexpr std::size_t kContainerProcCount = 0 QBX_CONTAINER_PROCS(QBX_CLIENT_COUNT);
inline constexpr std::size_t kErrorProcCount = 0 QBX_ERROR_PROCS(QBX_CLIENT_COUNT);
inline constexpr std::size_t kStringProcCount = 0 QBX_STRING_PROCS(QBX_CLIENT_COUNT);
inline constexpr std::size_t kMemoryProcCount = 0 QBX_MEMORY_PROCS(QBX_CLIENT_COUNT);
#undef QBX_CLIENT_COUNT

extern QBXProc g_container_table[kContainerProcCount];
extern QBXProc g_error_table[kErrorProcCount];
extern QBXProc g_string_table[kStringProcCount];
extern QBXProc g_memory_table[kMemoryProcCount];

// The primary-instance offset read at start.
int32_t PrimaryInstanceOffset() noexcept;
// True once start has bound all four core tables.
bool CoreReady() noexcept;
// Core error 0 (generic) or 1 (out of memory) held since start; borrowed, null while stopped.
QBXError CoreError(uint32_t index) noexcept;

// Container_<method>(), Error_<method>() ...: the bound proc, or null when unbound.
#define QBX_CLIENT_ACCESSOR(prefix, table, slot, method, proc, sig) \
  inline sig prefix##method() noexcept { return reinterpret_cast<sig>(table[slot]); }
#define QBX_CLIENT_CONTAINER(slot, method, proc, sig) QBX_CLIENT_ACCESSOR(Container_, g_container_table, slot, method, proc, sig)
#define QBX_CLIENT_ERROR(slot, method, proc, sig) QBX_CLIENT_ACCESSOR(Error_, g_error_table, slot, method, proc, sig)
#define QBX_CLIENT_STRING(slot, method, proc, sig) QBX_CLIENT_ACCESSOR(String_, g_string_table, slot, method, proc, sig)
#define QBX_CLIENT_MEMORY(slot, method, proc, sig) QBX_CLIENT_ACCESSOR(Memory_, g_memory_table, slot, method, proc, sig)
QBX_CONTAINER_PROCS(QBX_CLIENT_CONTAINER)
QBX_ERROR_PROCS(QBX_CLIENT_ERROR)
QBX_STRING_PROCS(QBX_CLIENT_STRING)
QBX_MEMORY_PROCS(QBX_CLIENT_MEMORY)
#undef QBX_CLIENT_CONTAINER
#undef QBX_CLIENT_ERROR
#undef QBX_CLIENT_STRING
#undef QBX_CLIENT_MEMORY
#undef QBX_CLIENT_ACCESSOR

// Release and add-ref slots that never call a null proc.
inline void ErrorAddRef(QBXError error) noexcept {
  if (auto fn = Error_AddRef(); fn && error) fn(error);
}
inline void ErrorRelease(QBXError error) noexcept {
  if (auto fn = Error_Release(); fn && error) fn(error);
}
inline void ContainerRelease(QBXContainer container) noexcept {
  if (auto fn = Container_Release(); fn && container) fn(container);
}

// Owns one string atom; deletes it with the string interface.
class StringAtomScope {
 public:
  explicit StringAtomScope(QBXStringAtom atom) noexcept : atom_(atom) {}
  ~StringAtomScope() {
    if (auto fn = String_DeleteStringAtom(); fn && atom_) fn(atom_);
  }
  StringAtomScope(const StringAtomScope&) = delete;
  StringAtomScope& operator=(const StringAtomScope&) = delete;
  QBXStringAtom get() const noexcept { return atom_; }

 private:
  QBXStringAtom atom_;
};

}  // namespace qbx_client
