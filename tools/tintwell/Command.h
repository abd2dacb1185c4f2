// A subcommand of tintwell: one file in commands/ each, listed in Commands.cpp. A command declares its
// options on its CLI11 subcommand, checks every value in Validate() (before a module is loaded or any
// file is touched), and does its work in Run() through a Session and the Reporter.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/studio/base/Processors.h"
#include "tools/studio/base/Values.h"
#include "tools/studio/session/Frames.h"
#include "tools/studio/session/Session.h"
#include "tools/tintwell/Reporter.h"

namespace tintwell::cli {

// The options every subcommand takes (and the top level, before the subcommand).
struct CommonOptions {
  std::string module;
  std::vector<std::string> profile_dirs;
  bool check_leaks = false;
  bool no_progress = false;
  long interrupt_at_row = -1;
  bool quiet = false;
  bool verbose = false;
  bool json = false;

  HostSetup Setup() const;
  OutputMode Mode() const;
};

class Command {
 public:
  virtual ~Command() = default;
  virtual const char* Name() const = 0;
  virtual const char* Summary() const = 0;
  // Declares the command's own options; the common ones are added by the caller.
  virtual void Define(CLI::App& app) = 0;
  virtual bool TakesProfileDirs() const { return true; }
  // True when the command reads or writes image files: the image library loads while it starts.
  virtual bool TouchesImages() const { return false; }
  // Checks every option value; throws a usage error. Nothing is loaded or written yet.
  virtual void Validate() {}
  // Does the work; returns the exit status.
  virtual int Run(const CommonOptions& common, Reporter& reporter) = 0;
};

// Every subcommand, in the order `tintwell --help` lists them.
std::vector<std::unique_ptr<Command>> MakeCommands();

// ---- Option values, checked with one plain sentence each ------------------------------------------


// The sentence for a command line the parser refused. A file name that begins with '-' reads as an
// option and leaves IN or OUT unnamed: that is said, with the two ways of passing it.
std::string ParseErrorMessage(const CLI::ParseError& error, int argc, const char* const* argv);
// "WxH" with both sides from 1 to 16384.
std::pair<int32_t, int32_t> ParseSize(const std::string& option, const std::string& value);
// 8, 16 or 32.
int ParseDepth(const std::string& value);
// "MIN,MAX" with MIN below MAX, each a number or a power B^E (2^-10).
std::pair<double, double> ParseRange(const std::string& option, const std::string& value);
// --compression NAME[:LEVEL] for the files of OUT (a file or a frame pattern): checked against the
// format its extension names; none when OUT names no format of the table (that is refused elsewhere).
std::optional<Compression> ParseOutputCompression(const std::string& value, const std::string& output);

// --compression on a subcommand that writes images, with the choices of every format in its help.
void DefineCompressionOption(CLI::App& app, std::optional<std::string>& compression);

// IN, OUT and the options of frames, destinations and output files that convert, hdr and render share.
struct JobArguments {
  // The file names as given: IN OUT, or with --output-dir every name is an IN.
  std::vector<std::string> files;
  std::string input, output;                  // IN and OUT (with --output-dir: the first input and its output)
  std::optional<std::string> output_dir, format;   // --output-dir DIR, --format EXT
  std::optional<std::string> frames, depth, jobs, save_project;
  bool skip_existing = false;
  bool no_clobber = false;
  bool keep_going = false;
  bool in_place = false;
  // How the output files are written: --bits, --quality, --compression, --no-embed.
  std::optional<std::string> bits, quality, compression;
  bool no_embed = false;
  std::optional<std::string> layer;   // --layer: the OpenEXR layer converted

  // IN, OUT, --depth, --frames and the output files' options: what names the frames and how they are
  // written, for a run here and a farm job alike.
  void DefineFrames(CLI::App& app);
  // DefineFrames and the options of a run in this process: --jobs, --skip-existing, --no-clobber,
  // --keep-going, --in-place, --output-dir and --format (many files in one run) and, when asked,
  // --save-project.
  void Define(CLI::App& app, bool save_project_option);
  // Checks the values and plans the frames with every destination checked.
  FramePlan Plan() const;
  // Checks --depth, --jobs and the output options (--bits, --quality, --compression for OUT's
  // format), throwing a usage error.
  void Validate() const;
  // The world depth --depth gives; none: each frame's by its input and --bits (FrameDepths).
  std::optional<int> Depth() const;
  // The output files' depth, quality, compression and embedding; a file depth given either way
  // (--depth or --bits) is the one written.
  WriteOptions Write() const;
  JobCount Jobs() const;
  // --layer, checked: a name, and only for OpenEXR inputs; "" for the default layer.
  std::string Layer() const;
  std::optional<std::filesystem::path> ProjectPath() const;
  // Each input with its output: IN and OUT, or with --output-dir every input and DIR/its name (the
  // extension --format gives); throws a usage error.
  std::vector<std::pair<std::string, std::string>> Files() const;
};

// --working-space and --working-gamma.
struct ProjectArguments {
  std::optional<std::string> working_space;
  std::optional<std::string> working_gamma;
  void Define(CLI::App& app);
  ProjectSettings Settings() const;
};

}  // namespace tintwell::cli
