/*
 * Acquires and releases host suites through the basic suite, and puts failures into out_data for
 * the user. The function pair returns error codes and judges an acquisition by its pointer alone;
 * SuiteScope also requires a zero result and throws otherwise. A release must repeat the name and
 * version of its acquisition, which is why the scope stores both.
 */
#include "plugin/Suites.h"

#include <cstdio>

namespace {

constexpr const char* kAcquireFailed = "Not able to acquire KXFX Suite.";
constexpr const char* kReleaseFailed = "Not able to release KXFX Suite.";

// Sets the display-message flag and writes the message as data, never as a format.
void ReportSuiteFailure(const PF_InData* in_data, PF_OutData* out_data, const char* message) {
  // Without out_data the caller learns of the failure only from the error code or the exception.
  if (out_data == nullptr) return;
  out_data->reply_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
  if (in_data != nullptr && in_data->utility != nullptr && in_data->utility->text.format != nullptr) {
    in_data->utility->text.format(out_data->message, "%s", message);
  } else {
    std::snprintf(out_data->message, sizeof out_data->message, "%s", message);
  }
}

BasicSuite* BasicSuiteOf(const PF_InData* in_data) noexcept {
  return in_data != nullptr ? in_data->basic_suite : nullptr;
}

}  // namespace

PF_Err KXFX_AcquireSuite(const PF_InData* in_data, PF_OutData* out_data, const char* name, int32_t version,
                         const char* failure_message, const void** suite) {
  PF_Err err = PF_Err_BAD_CALLBACK_PARAM;
  BasicSuite* basic = BasicSuiteOf(in_data);
  // If a check fails here, *suite keeps its old value. Past the checks it is cleared first, so a
  // stale pointer cannot pass for success.
  if (basic != nullptr && basic->acquire != nullptr && suite != nullptr) {
    *suite = nullptr;
    // A suite pointer is what counts; the basic suite's own result is not looked at.
    basic->acquire(name, version, suite);
    if (*suite != nullptr) err = PF_Err_NONE;
  }
  // Only null selects the default text; an empty message is used as it is.
  if (err != PF_Err_NONE) ReportSuiteFailure(in_data, out_data, failure_message ? failure_message : kAcquireFailed);
  return err;
}

PF_Err KXFX_ReleaseSuite(const PF_InData* in_data, PF_OutData* out_data, const char* name, int32_t version,
                         const char* failure_message) {
  BasicSuite* basic = BasicSuiteOf(in_data);
  if (basic == nullptr || basic->release == nullptr) {
    ReportSuiteFailure(in_data, out_data, failure_message ? failure_message : kReleaseFailed);
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  basic->release(name, version);
  return PF_Err_NONE;
}

SuiteScope::SuiteScope(const PF_InData* in_data, const char* name, int32_t version, PF_OutData* out_data)
    : basic_(BasicSuiteOf(in_data)), name_(name), version_(version) {
  // Starting from an error sends a missing basic suite or acquire function down the same path as a
  // refused acquisition.
  int32_t err = PF_Err_BAD_CALLBACK_PARAM;
  if (basic_ != nullptr && basic_->acquire != nullptr) err = basic_->acquire(name_, version_, &suite_);
  if (err != 0 || suite_ == nullptr) {
    // An acquisition that reported an error did not happen, whatever pointer it left: nothing to give back.
    suite_ = nullptr;
    ReportSuiteFailure(in_data, out_data, kAcquireFailed);
    // Handlers match by type without integer conversion, so the cast lets GuardRender's catch
    // (PF_Err) return this code. The destructor does not run after this throw.
    throw PF_Err(Err_SuiteMissing);
  }
}

SuiteScope::~SuiteScope() {
  // A fully constructed scope always holds a suite, so this gives back exactly one acquisition.
  if (suite_ != nullptr && basic_ != nullptr && basic_->release != nullptr) basic_->release(name_, version_);
}
