// The module's access to the color engine: binding "KROInterface2" on first use, calling its procs,
// and scope objects that give every engine handle back exactly once.
#pragma once

#include <exception>
#include <utility>

#include "engine/KROInterface.h"

// Thrown when the engine's table cannot be bound (the bridge client is not started, or a proc is missing
// before the client's core is ready).
class ZRTException : public std::exception {
 public:
  explicit ZRTException(const char* message) noexcept : message_(message) {}
  const char* what() const noexcept override { return message_; }

 private:
  const char* message_;   // static text
};

// Binds the engine's table on first use and returns true; throws ZRTException("couldn't init CKRO")
// when it cannot be bound, or a CQBXError when a proc is missing after the client has started.
bool EnsureKROInterface();

// The bound table (only after EnsureKROInterface returned true).
const QBXProc* KROProcTable() noexcept;

// Calls the proc of one slot with its signature: ensure, call, and return the engine's result unchecked.
template <class ProcPtr, class... Args>
KRO_Error KROInvoke(KROSlot slot, Args... args) {
  EnsureKROInterface();
  return reinterpret_cast<ProcPtr>(KROProcTable()[slot])(args...);
}

// KRO_CALL(MakeProfileList, &list, selector): the raw result. Pass it to OCH_KRO_ETX to check it.
#define KRO_CALL(method, ...) KROInvoke<KRO_##method##Proc2Ptr>(kKROSlot_##method, __VA_ARGS__)

// Owns one engine reference and gives it back with the matching UnReference proc, whose result is
// not looked at. Never throws on release.
template <class Handle, KROSlot UnReferenceSlot>
class KROHandleScope {
 public:
  KROHandleScope() noexcept = default;
  explicit KROHandleScope(Handle handle) noexcept : handle_(handle) {}
  ~KROHandleScope() { reset(); }
  KROHandleScope(const KROHandleScope&) = delete;
  KROHandleScope& operator=(const KROHandleScope&) = delete;
  KROHandleScope(KROHandleScope&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  KROHandleScope& operator=(KROHandleScope&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }

  Handle get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  // The place for an engine out-parameter; releases what was held first.
  Handle* put() noexcept {
    reset();
    return &handle_;
  }
  Handle release() noexcept { return std::exchange(handle_, nullptr); }
  void reset() noexcept {
    if (Handle h = std::exchange(handle_, nullptr)) {
      reinterpret_cast<KRO_Error (*)(Handle)>(KROProcTable()[UnReferenceSlot])(h);
    }
  }

 private:
  Handle handle_ = nullptr;
};

using KROProfileScope = KROHandleScope<KROProfile, kKROSlot_UnReferenceProfile>;
using KROStringScope = KROHandleScope<KROString, kKROSlot_UnReferenceString>;
using KROTransformScope = KROHandleScope<KROTransform, kKROSlot_UnReferenceTransform>;
using KROProfileListScope = KROHandleScope<KROProfileList, kKROSlot_UnReferenceProfileList>;
