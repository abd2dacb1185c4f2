// Host suites by name and version, with the module's failure reporting.
#pragma once

#include <string>
#include <utility>

#include "host/sdk/Records.h"

// Acquires a suite into *suite. Success is a non-null pointer, whatever the basic suite returned.
// On failure: 516, PF_OutFlag_DISPLAY_ERROR_MESSAGE and the failure message (or
// "Not able to acquire KXFX Suite." when null) written as plain text into out_data->message.
PF_Err KXFX_AcquireSuite(const PF_InData* in_data, PF_OutData* out_data, const char* name, int32_t version,
                         const char* failure_message, const void** suite);

// Releases a suite. Without a basic suite: 516 with the failure message (or
// "Not able to release KXFX Suite."); otherwise 0, whatever the basic suite returned.
PF_Err KXFX_ReleaseSuite(const PF_InData* in_data, PF_OutData* out_data, const char* name, int32_t version,
                         const char* failure_message);

// A suite held for one operation. Making it throws the integer Err_SuiteMissing (13) when the basic
// suite reports an error, after reporting "Not able to acquire KXFX Suite." when out_data is given.
class SuiteScope {
 public:
  SuiteScope(const PF_InData* in_data, const char* name, int32_t version, PF_OutData* out_data = nullptr);
  ~SuiteScope();
  SuiteScope(const SuiteScope&) = delete;
  SuiteScope& operator=(const SuiteScope&) = delete;

  template <class Suite>
  const Suite* get() const noexcept {
    return static_cast<const Suite*>(suite_);
  }

 private:
  const void* suite_ = nullptr;
  BasicSuite* basic_;
  const char* name_;
  int32_t version_;
};

// A suite acquired with KXFX_AcquireSuite (its failure reported to the user) and released with
// KXFX_ReleaseSuite when the scope ends. Unlike SuiteScope it does not throw: the caller reads error().
class AcquiredSuite {
 public:
  AcquiredSuite(const PF_InData* in_data, PF_OutData* out_data, const char* name, int32_t version,
                const char* acquire_message, std::string release_message = {})
      : in_data_(in_data), out_data_(out_data), name_(name), version_(version),
        release_message_(std::move(release_message)) {
    error_ = KXFX_AcquireSuite(in_data, out_data, name, version, acquire_message, &suite_);
  }
  ~AcquiredSuite() {
    if (!error_) KXFX_ReleaseSuite(in_data_, out_data_, name_, version_, release_message_.c_str());
  }
  AcquiredSuite(const AcquiredSuite&) = delete;
  AcquiredSuite& operator=(const AcquiredSuite&) = delete;

  PF_Err error() const noexcept { return error_; }
  template <class Suite>
  const Suite& get() const noexcept {
    return *static_cast<const Suite*>(suite_);
  }

 private:
  const PF_InData* in_data_;
  PF_OutData* out_data_;
  const char* name_;
  int32_t version_;
  std::string release_message_;
  const void* suite_ = nullptr;
  PF_Err error_ = PF_Err_NONE;
};
