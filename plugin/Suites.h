// Host suites by name and version, with the module's failure reporting.
#pragma once

#include "host/sdk/PF_Records.h"

// Acquires a suite into *suite. Success is a non-null pointer, whatever the basic suite returned.
// On failure: 516, PF_OutFlag_DISPLAY_ERROR_MESSAGE and the failure message (or
// "Not able to acquire KXFX Suite." when null) written as plain text into out_data->return_msg.
PF_Err KXFX_AcquireSuite(const PF_InData* in_data, PF_OutData* out_data, const char* name, A_long version,
                         const char* failure_message, const void** suite);

// Releases a suite. Without a basic suite: 516 with the failure message (or
// "Not able to release KXFX Suite."); otherwise 0, whatever the basic suite returned.
PF_Err KXFX_ReleaseSuite(const PF_InData* in_data, PF_OutData* out_data, const char* name, A_long version,
                         const char* failure_message);

// A suite held for one operation. Making it throws the integer PF_Err_SUITE_MISSING (13) when the basic
// suite reports an error, after reporting "Not able to acquire KXFX Suite." when out_data is given.
class SuiteScope {
 public:
  SuiteScope(const PF_InData* in_data, const char* name, A_long version, PF_OutData* out_data = nullptr);
  ~SuiteScope();
  SuiteScope(const SuiteScope&) = delete;
  SuiteScope& operator=(const SuiteScope&) = delete;

  template <class Suite>
  const Suite* get() const noexcept {
    return static_cast<const Suite*>(suite_);
  }

 private:
  const void* suite_ = nullptr;
  SPBasicSuite* basic_;
  const char* name_;
  A_long version_;
};
