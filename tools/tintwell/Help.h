// The manual page and the bash completion of tintwell, made from the same option definitions and
// descriptions that --help prints, so that they never disagree with it.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace tintwell::cli {

// roff source of tintwell(1).
std::string ManPage(const CLI::App& app, const std::string& version);

// A bash completion script: subcommands, their options, the values of options with fixed choices,
// files and folders, and profile names (asked of `tintwell profiles --names` as you type).
std::string BashCompletion(const CLI::App& app);

}  // namespace tintwell::cli
