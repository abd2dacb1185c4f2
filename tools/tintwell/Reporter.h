// Everything tintwell tells the user goes through one Reporter: listings and run results as text or as
// JSON (--json, keys documented in the README and kept stable), notes of what is being done (-v, on
// stderr), nothing but errors with -q. Subcommands hand it the facts; it alone formats them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/studio/session/Listener.h"
#include "tools/studio/session/Reports.h"

namespace tintwell::cli {

// The command line is written over the host-side library's names.
using namespace tintwell::studio;

enum class Verbosity { kQuiet, kNormal, kVerbose };

struct OutputMode {
  Verbosity verbosity = Verbosity::kNormal;
  bool json = false;
};

class Reporter final : public Listener {
 public:
  explicit Reporter(OutputMode mode) : mode_(mode) {}

  bool json() const noexcept { return mode_.json; }
  bool quiet() const noexcept { return mode_.verbosity == Verbosity::kQuiet; }
  bool verbose() const noexcept { return mode_.verbosity == Verbosity::kVerbose; }

  // -v: one line on stderr saying what is being done. Any thread.
  void Note(const std::string& line) override;
  // Something the user should know although nothing failed (a file's header disagreeing with the
  // chosen profile): one line on stderr, "tintwell: note: <line>", unless -q. Any thread.
  void Notice(const std::string& line) override;
  // Something that worked but will not give what the user expects (a LUT that clips, or that a reader
  // misreads): one line on stderr, "tintwell: warning: <line>", unless -q. Any thread.
  void Warning(const std::string& line) override;
  // An error of the run, one line on stderr: "tintwell: <message>".
  void Error(const std::string& message) override;
  // The error that ends the run of `command` (empty: none was named): the error line, and with --json
  // a summary object on stdout unless the run already printed its summary (RunReport, LutReport).
  void Failed(const std::string& command, const std::string& message, int exit_status);
  // A --json summary of a failure before any Reporter exists (the command line could not be parsed).
  static std::string FailureSummary(const std::string& command, const std::string& message, int exit_status);

  void Effects(const std::filesystem::path& module, const std::vector<EffectReport>& effects);
  void About(const VersionReport& version);
  void Version(const VersionReport& version);
  void Profiles(const std::vector<MenuReport>& menus);
  void ProfileNames(const std::vector<std::string>& names);   // one a line, for scripts and completion
  void Info(const std::filesystem::path& project, const std::vector<InstanceReport>& instances);
  void Wrote(const std::filesystem::path& folder, const std::vector<std::string>& files, const std::string& what);

  // A run of convert, hdr or render: the frames as they finish (any thread), then the summary.
  void BeginRun(const RunReport& run) override;
  void Frame(const FrameReport& frame) override;
  void EndRun(const RunReport& run) override;

  // The progress bar on stderr, when it is a terminal and not -q; Ctrl-C.
  std::unique_ptr<Progress> NewProgress() override;
  bool Interrupted() const noexcept override;

  // Render farms: a submission, and the state of a job.
  void FarmSubmitted(const FarmSubmitReport& submitted);
  void FarmStatus(const FarmStatusReport& status);

  // lut: the files as soon as they are written (text), then what --verify measured and the summary.
  void LutWritten(const LutReport& lut);
  void EndLut(const LutReport& lut);

  // A listing of another subcommand: its text, or its JSON document.
  void Listing(const std::string& text, const nlohmann::json& document);

  static nlohmann::json ToJson(const ProfileReport& profile);
  static nlohmann::json ToJson(const EffectReport& effect);

 private:
  void Out(const std::string& text);    // stdout, whole lines at once
  OutputMode mode_;
  std::mutex mutex_;
  bool summarized_ = false;             // a run's or a LUT's summary is out
  std::vector<ProfileReport> run_profiles_;
  std::string run_command_;
};

}  // namespace tintwell::cli
