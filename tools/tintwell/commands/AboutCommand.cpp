// tintwell about (the about text of both effects, with the versions) and tintwell --version.
#include "tools/tintwell/commands/Commands.h"

#include "platform/host/Host.h"
#include "tools/studio/profiles/Engine.h"

namespace tintwell::cli {

VersionReport CollectVersions(Session* session) {
  VersionReport version;
  version.tool = TINTWELL_VERSION;
  version.build = TINTWELL_BUILD_DESCRIPTION;
  version.engine_version = EngineVersion();
  version.engine = "Little CMS " + version.engine_version;
  if (session) {
    version.module = session->module();
    for (const auto& effect : session->host().effects()) version.effects.push_back(DescribeEffect(*effect));
  }
  return version;
}

int RunVersion(const CommonOptions& common, Reporter& reporter) {
  // The versions of the tool and the engine are told even when the module cannot be loaded.
  try {
    Session session(common.Setup(), reporter);
    reporter.Version(CollectVersions(&session));
    return session.Close();
  } catch (const Error& error) {
    VersionReport version = CollectVersions(nullptr);
    version.module = common.module.empty() ? DefaultModulePath() : std::filesystem::path(common.module);
    version.module_error = error.what();
    reporter.Version(version);
    throw;
  }
}

namespace {

class AboutCommand final : public Command {
 public:
  const char* Name() const override { return "about"; }
  const char* Summary() const override { return "Show the about text of both effects and the versions"; }
  bool TakesProfileDirs() const override { return false; }
  void Define(CLI::App&) override {}
  int Run(const CommonOptions& common, Reporter& reporter) override {
    Session session(common.Setup(), reporter);
    reporter.About(CollectVersions(&session));
    return session.Close();
  }
};

}  // namespace

std::unique_ptr<Command> MakeAboutCommand() { return std::make_unique<AboutCommand>(); }

}  // namespace tintwell::cli
