// CQBXError: one counted reference to a bridge error, released through the error interface.
#include "engine/QBXError.h"

#include <cstring>
#include <typeinfo>
#include <utility>

#include "engine/QBXCore.h"

namespace QBX_T_MT {

using namespace qbx_client;

// Keeps the reference to the newly made error in error_, which holds either one counted reference
// or null. While the error table is unbound it stays null, and what() then returns its fixed text.
CQBXError::CQBXError(const char* message, const char* component, uint32_t id, void* reserved1,
                     void* reserved2) noexcept {
  if (auto new_error = Error_NewError()) error_ = new_error(message, component, id, reserved1, reserved2);
}

// The bridge error is tested first so that its own message and component survive. Shared errors
// get an added reference, as CoreError only lends its result. Anything else becomes a new "ZRT"
// error with id 0, which QBXRaiseIfError does not turn into QBXBadAlloc.
CQBXError::CQBXError(const std::exception& e) noexcept {
  if (const auto* bridge_error = dynamic_cast<const CQBXError*>(&e)) {
    error_ = bridge_error->error_;
    ErrorAddRef(error_);
  } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
    error_ = CoreError(1);
    ErrorAddRef(error_);
  } else if (auto new_error = Error_NewError()) {
    error_ = new_error(e.what(), "ZRT", 0, nullptr, nullptr);
  }
}

CQBXError::CQBXError(const CQBXError& other) noexcept : std::exception(other), error_(other.error_) {
  ErrorAddRef(error_);
}

CQBXError::CQBXError(CQBXError&& other) noexcept : std::exception(other), error_(std::exchange(other.error_, nullptr)) {}

CQBXError& CQBXError::operator=(const CQBXError& other) noexcept {
  QBXError old = error_;
  ErrorAddRef(other.error_);   // first, so that self-assignment keeps the error alive
  error_ = other.error_;
  ErrorRelease(old);
  return *this;
}

CQBXError& CQBXError::operator=(CQBXError&& other) noexcept {
  if (this != &other) {
    // Empties other before the old error is released, so the reference has one owner throughout.
    QBXError old = std::exchange(error_, std::exchange(other.error_, nullptr));
    ErrorRelease(old);
  }
  return *this;
}

CQBXError::~CQBXError() { ErrorRelease(error_); }

const char* CQBXError::what() const noexcept {
  auto get_message = Error_GetErrorMessage();
  auto get_text = String_GetCString();
  if (!error_ || !get_message || !get_text) return "Invalid CQBXError";
  const char* text = get_text(get_message(error_));
  return text ? text : "";
}

// The caller takes over the reference; the destructor then has nothing to release.
QBXError CQBXError::Detach() noexcept { return std::exchange(error_, nullptr); }

}  // namespace QBX_T_MT

// Consumes the caller's reference: it is released here or handed to the thrown CQBXError. Null
// returns normally.
void QBXRaiseIfError(QBXError error) {
  using namespace qbx_client;
  if (!error) return;
  const char* component = "";
  if (auto get_component = Error_GetComponent(); get_component) {
    if (auto get_text = String_GetCString(); get_text) {
      const char* text = get_text(get_component(error));
      if (text) component = text;
    }
  }
  auto get_id = Error_GetID();
  // Both must match: id 1 from another component stays an ordinary bridge error.
  if (std::strcmp(component, "ZRT") == 0 && get_id && get_id(error) == 1) {
    ErrorRelease(error);
    throw QBXBadAlloc();
  }
  throw QBX_T_MT::CQBXError(error);
}
