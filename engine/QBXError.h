// Bridge errors as exceptions: CQBXError holds one counted reference to a bridge error.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "host/QBX.h"

namespace QBX_T_MT {

class CQBXError : public std::exception {
 public:
  CQBXError() noexcept = default;
  // Adopts a reference returned by a bridge proc (null allowed).
  explicit CQBXError(QBXError adopted) noexcept : error_(adopted) {}
  // A new bridge error; reserved1 and reserved2 are passed through to NewError.
  CQBXError(const char* message, const char* component, uint32_t id, void* reserved1, void* reserved2) noexcept;
  // Hands a failure back to the bridge: a CQBXError shares its error, std::bad_alloc becomes the
  // out-of-memory core error, anything else a new "ZRT" error with its what() text.
  explicit CQBXError(const std::exception& e) noexcept;
  CQBXError(const CQBXError& other) noexcept;
  CQBXError(CQBXError&& other) noexcept;
  CQBXError& operator=(const CQBXError& other) noexcept;
  CQBXError& operator=(CQBXError&& other) noexcept;
  ~CQBXError() override;

  // The error's message; "Invalid CQBXError" without an error. Valid while this object lives.
  const char* what() const noexcept override;

  QBXError Get() const noexcept { return error_; }
  // Gives the reference to the caller (for returning it to the bridge).
  QBXError Detach() noexcept;

 private:
  QBXError error_ = nullptr;
};

}  // namespace QBX_T_MT

// std::bad_alloc raised for the bridge's out-of-memory error, with the bridge's text.
class QBXBadAlloc : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};

// Raises a failed bridge result: null returns; "ZRT" with ID 1 throws QBXBadAlloc (releasing the error);
// anything else throws a CQBXError that adopts it.
void QBXRaiseIfError(QBXError error);
