// The exit statuses of tintwell, and the error for a command line that cannot be carried out.
#pragma once

#include <string>

#include "tools/tintwell/Image.h"

namespace tintwell::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;      // the work failed: unreadable input, unwritable output, ...
inline constexpr int kExitUsage = 2;       // the command line is wrong: an option, a name, a pattern
inline constexpr int kExitLeaks = 3;       // --check-leaks found host objects alive
inline constexpr int kExitCancelled = 130;

// A usage error: one sentence, exit status 2, raised before any file is written.
inline CliError UsageError(const std::string& message) { return CliError(message, kExitUsage); }

}  // namespace tintwell::cli
