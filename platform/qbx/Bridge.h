// The host's interface bridge: a registry of procs looked up by (interface, method, proc), with the
// bridge's own core procs and its container, error, string and memory interfaces.
// Every bridge proc is a plain C function that works on the current bridge; objects made by a
// bridge that is gone are ignored rather than touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/QBX.h"

namespace corvane::qbx {

// Offset of an instance's primary part (QBXPrimaryInstance) from the instance address.
inline constexpr int32_t kPrimaryInstanceOffset = 24;

// Error IDs of the component "QBX".
enum : uint32_t {
  kQBXErrorID_Generic = 0,
  kQBXErrorID_NotFound = 2,      // no such interface, method or instance
  kQBXErrorID_BadArgument = 3,   // a null or foreign handle or name
};

class Bridge {
 public:
  // Registers the five core procs and the container, error, string and memory interfaces; becomes current.
  Bridge();
  // Stops being current and frees whatever callers still hold.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  static Bridge* Current() noexcept;

  // Registers (or replaces) one proc; a null fn removes that one proc without counting an unregistration.
  void RegisterProc(const char* interface_name, const char* method, const char* proc, QBXProc fn);
  // Removes the interface with all its procs and increments the unregister count (also when it was absent).
  void UnregisterInterface(const char* interface_name);
  QBXProc GetProc(const char* interface_name, const char* method, const char* proc) const;   // null when absent
  bool HasInterface(const char* interface_name) const;

  uint32_t UnregisterCount() const noexcept;
  const uint32_t* UnregisterCountAddress() const noexcept;

  // Plain C lookup entry dispatching to Current().
  static QBXGetProcEntry LookupEntry() noexcept;

  // Errors, atoms, containers, instances and memory blocks alive that callers hold
  // (the bridge's own core errors count only while someone holds a reference to them).
  std::size_t LiveObjects() const noexcept;
  std::string DescribeLive() const;

  // Texts passed to the core proc "QBXReportError", in order.
  std::vector<std::string> ReportedErrors() const;

  // Test hooks: fault injection for the bridge's own interfaces.
  struct Faults {
    bool core_errors_missing = false;     // GetCoreError gives null
    bool new_error_fails = false;         // NewError gives null (out of memory)
    bool null_unregister_count = false;   // QBXGetUnregisterCountAddr gives null
    bool alloc_fails = false;             // memory Alloc / Realloc give null
    std::set<std::string> hidden_interfaces;   // lookups of these give null; their procs stay registered
  };
  void SetFaults(const Faults& faults);
  Faults GetFaults() const;

  // Direct access for tests and for the platform: the same operations as the error and string interfaces.
  QBXError NewError(const char* message, const char* component, uint32_t id);   // a new reference
  void ReleaseError(QBXError error);
  uint32_t ErrorRefCount(QBXError error) const;   // 0 for an unknown handle
  uint32_t AtomRefCount(const char* text) const;  // 0 when no atom of that text is alive

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::qbx
