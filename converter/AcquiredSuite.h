// A host suite acquired with KXFX_AcquireSuite (reporting its failure to the user) and released with
// KXFX_ReleaseSuite when the scope ends. Unlike SuiteScope it does not throw: the caller reads error().
#pragma once

#include <string>
#include <utility>

#include "host/sdk/PF_Records.h"
#include "plugin/Suites.h"

class AcquiredSuite {
 public:
  AcquiredSuite(PF_InData* in_data, PF_OutData* out_data, const char* name, A_long version,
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
  PF_InData* in_data_;
  PF_OutData* out_data_;
  const char* name_;
  A_long version_;
  std::string release_message_;
  const void* suite_ = nullptr;
  PF_Err error_ = PF_Err_NONE;
};
