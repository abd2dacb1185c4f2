// tintwell: the command-line host of the Tintwell module. One program with subcommands (commands/, one
// file each); every one loads Tintwell.so through the platform runtime and drives it as the host
// application does, and tells the user what it did through the Reporter.

#include <CLI/CLI.hpp>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "tools/studio/base/Status.h"
#include "tools/studio/images/ImageLoader.h"
#include "tools/tintwell/Command.h"
#include "tools/tintwell/Help.h"
#include "tools/tintwell/Progress.h"
#include "tools/tintwell/Reporter.h"
#include "tools/tintwell/commands/Commands.h"

using namespace tintwell::cli;

namespace {

void AddCommonOptions(CLI::App& app, CommonOptions& common, bool profile_dirs) {
  app.add_option("--module", common.module, "Load this build of Tintwell.so instead of the installed one")
      ->type_name("PATH");
  if (profile_dirs)
    app.add_option("--profile-dir", common.profile_dirs,
                   "A folder of ICC profiles, searched recursively (repeatable; default: the system's color folders)")
        ->type_name("DIR");
  app.add_flag("-q,--quiet", common.quiet, "Print nothing but errors (and the listing asked for)");
  app.add_flag("-v,--verbose", common.verbose,
               "Say what is being done: profiles resolved with their files, intent and options, jobs, per-frame "
               "timing (on stderr)");
  app.add_flag("--json", common.json,
               "Write the listing, or one JSON object per frame and a summary, on stdout (keys in the README)");
  app.add_flag("--no-progress", common.no_progress, "Never draw a progress bar");
  app.add_flag("--check-leaks", common.check_leaks, "Fail when the host has objects left alive at exit")->group("");
  app.add_option("--interrupt-at-row", common.interrupt_at_row, "Act as if Ctrl-C came at that row")->group("");
}

// The common options go on every level of a subcommand (farm submit convert ...), so that they may
// follow its last word.
void AddCommonOptionsEverywhere(CLI::App& app, CommonOptions& common, bool profile_dirs) {
  AddCommonOptions(app, common, profile_dirs);
  for (CLI::App* nested : app.get_subcommands([](const CLI::App*) { return true; }))
    AddCommonOptionsEverywhere(*nested, common, profile_dirs);
}

// A job allocates the same large buffers frame after frame (the image library's line and strip
// buffers, bands of rows) on many threads. By default the C library maps blocks of a few hundred KiB
// and more afresh each time and gives freed memory back at once, so every frame pays for zeroed pages
// again (a tenth of the CPU time of a sequence on 15 threads, in the kernel). Blocks up to 32 MiB come
// from the heap instead and freed memory is kept for the next frame; the peak stays what the job needs.
void KeepFreedMemory() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  KeepFreedMemory();
  CLI::App app{"tintwell: color profile conversion and HDR highlight compression with the Tintwell effects.\n"
               "Loads Tintwell.so and drives it exactly as the host application does."};
  app.name("tintwell");
  app.require_subcommand(0, 1);
  app.set_help_all_flag("--help-all", "Help for every subcommand");
  CommonOptions common;
  AddCommonOptions(app, common, false);
  bool version = false, man = false;
  std::string completion;
  app.add_flag("--version", version, "Show the versions of tintwell, the module, its engine (Little CMS) and the build");
  app.add_flag("--man-page", man, "Write the manual page (roff) on stdout")->group("");
  app.add_option("--completion", completion, "Write the completion script of that shell (bash) on stdout")->group("");

  std::vector<std::unique_ptr<Command>> commands = MakeCommands();
  std::vector<CLI::App*> subcommands;
  for (const auto& command : commands) {
    CLI::App* sub = app.add_subcommand(command->Name(), command->Summary());
    command->Define(*sub);
    AddCommonOptionsEverywhere(*sub, common, command->TakesProfileDirs());
    subcommands.push_back(sub);
  }

  // The subcommand the command line names, for the summary of a failure.
  const auto command_name = [&]() -> std::string {
    for (std::size_t i = 0; i < commands.size(); ++i)
      if (subcommands[i]->count() > 0) return commands[i]->Name();
    return {};
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    const std::string message = ParseErrorMessage(e, argc, argv);
    std::fprintf(stderr, "tintwell: %s\n", message.c_str());
    // --json anywhere before "--" asks for the summary, though the line could not be parsed.
    bool json = common.json;
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) json = json || std::string_view(argv[i]) == "--json";
    if (json) std::fputs(Reporter::FailureSummary(command_name(), message, kExitUsage).c_str(), stdout);
    return kExitUsage;
  }

  Reporter reporter(common.Mode());
  try {
    if (common.quiet && common.verbose) throw UsageError("-q and -v cannot be used together");
    if (man) {
      std::fputs(ManPage(app, TINTWELL_VERSION).c_str(), stdout);
      return 0;
    }
    if (!completion.empty()) {
      if (completion != "bash") throw UsageError("--completion knows bash, not '" + completion + "'");
      std::fputs(BashCompletion(app).c_str(), stdout);
      return 0;
    }
    if (version) return RunVersion(common, reporter);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (!*subcommands[i]) continue;
      commands[i]->Validate();
      InstallInterruptHandler();
      // The OpenImageIO library loads meanwhile when a file of the command line needs it (its start-up
      // is a tenth of a second or more of binding).
      std::optional<ImageLibraryPreload> preload;
      if (commands[i]->TouchesImages() && ImageLibraryWanted(std::vector<std::string>(argv + 1, argv + argc))) preload.emplace();
      return commands[i]->Run(common, reporter);
    }
    throw UsageError("a subcommand is needed: effects, about, profiles, convert, hdr, render, info, demo, chart, "
                     "formats, farm or lut (see 'tintwell --help')");
  } catch (const Error& error) {
    reporter.Failed(command_name(), error.what(), error.exit_code());
    return error.exit_code();
  } catch (const std::bad_alloc&) {
    reporter.Failed(command_name(), "out of memory", kExitFailed);
    return kExitFailed;
  } catch (const std::exception& error) {
    reporter.Failed(command_name(), error.what(), kExitFailed);
    return kExitFailed;
  }
}
