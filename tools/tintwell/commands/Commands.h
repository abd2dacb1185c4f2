// What the subcommands share beyond Command.h: their makers (listed in Commands.cpp) and the pieces
// that more than one of them uses.
#pragma once

#include <algorithm>
#include <memory>

#include "tools/tintwell/Command.h"
#include "tools/tintwell/Status.h"

namespace corvane {
class Effect;
}

namespace tintwell::cli {

std::unique_ptr<Command> MakeEffectsCommand();
std::unique_ptr<Command> MakeAboutCommand();
std::unique_ptr<Command> MakeProfilesCommand();
std::unique_ptr<Command> MakeConvertCommand();
std::unique_ptr<Command> MakeHdrCommand();
std::unique_ptr<Command> MakeRenderCommand();
std::unique_ptr<Command> MakeInfoCommand();
std::unique_ptr<Command> MakeDemoCommand();
std::unique_ptr<Command> MakeChartCommand();

// An effect as `effects` and `about` report it (global setup is sent if it was not yet).
EffectReport DescribeEffect(corvane::Effect& effect);
// The versions of tintwell, the engine and the build, and the module's when a session is given.
VersionReport CollectVersions(Session* session);
// tintwell --version.
int RunVersion(const CommonOptions& common, Reporter& reporter);

}  // namespace tintwell::cli
