// The errors of the host side: every failure is one sentence, with the exit status the command line
// gives it (front ends map it to their own kinds of error: Python raises a usage error for status 2).
#pragma once

#include <stdexcept>
#include <string>

namespace tintwell::studio {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // the work failed: unreadable input, unwritable output, ...
inline constexpr int kExitUsage = 2;       // the request is wrong: an option, a name, a pattern
inline constexpr int kExitLeaks = 3;       // host objects were left alive (--check-leaks)
inline constexpr int kExitCancelled = 130;

// Every failure reported to the user: one sentence (the command line prints "tintwell: <what()>").
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int exit_code = kExitFailed)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const noexcept { return exit_code_; }

 private:
  int exit_code_;
};

// A usage error: one sentence, exit status 2, raised before any file is written.
inline Error UsageError(const std::string& message) { return Error(message, kExitUsage); }

}  // namespace tintwell::studio
