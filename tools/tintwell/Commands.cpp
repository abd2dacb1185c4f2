// The subcommands of tintwell. A new subcommand is a file in commands/ and a line here.
#include "tools/tintwell/commands/Commands.h"

namespace tintwell::cli {

std::vector<std::unique_ptr<Command>> MakeCommands() {
  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(MakeEffectsCommand());
  commands.push_back(MakeAboutCommand());
  commands.push_back(MakeProfilesCommand());
  commands.push_back(MakeConvertCommand());
  commands.push_back(MakeHdrCommand());
  commands.push_back(MakeRenderCommand());
  commands.push_back(MakeInfoCommand());
  commands.push_back(MakeDemoCommand());
  commands.push_back(MakeChartCommand());
  commands.push_back(MakeFormatsCommand());
  commands.push_back(MakeFarmCommand());
  commands.push_back(MakeLutCommand());
  return commands;
}

}  // namespace tintwell::cli
