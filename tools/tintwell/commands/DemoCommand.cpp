// tintwell demo: the built-in chart through both effects with their defaults, and a contact sheet.
#include "tools/tintwell/commands/Commands.h"

#include "platform/host/Host.h"
#include "tools/tintwell/Chart.h"

namespace tintwell::cli {
namespace {

class DemoCommand final : public Command {
 public:
  const char* Name() const override { return "demo"; }
  const char* Summary() const override {
    return "Render the built-in chart through both effects and write a contact sheet";
  }
  void Define(CLI::App& app) override {
    app.add_option("DIR", folder_, "Folder for the results (default: ./tintwell-demo)");
  }
  int Run(const CommonOptions& common, Reporter& reporter) override {
    const std::filesystem::path folder = folder_;
    Session session(common.Setup(), reporter);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec))
      throw CliError("cannot make the folder '" + folder.string() + "'" + (ec ? ": " + ec.message() : ""));
    corvane::Composition& comp = session.NewComposition({});
    corvane::EffectInstance& converter = session.AddInstance(comp, kConverterMatchName);
    corvane::EffectInstance& hdr = session.AddInstance(comp, kHdrMatchName);
    const std::vector<uint8_t> working = session.WorkingSpaceProfile(comp);

    Image chart = MakeDemoChart();
    chart.icc = working;
    const Pipeline through_converter{{&converter}, session.ConverterProfile(converter, comp, false, false), "converter"};
    const Pipeline through_hdr{{&hdr}, working, "hdr"};
    const Image converted = session.RenderImage(through_converter, chart, 32, 0);
    const Image compressed = session.RenderImage(through_hdr, chart, 32, 0);

    std::vector<std::string> written;
    const auto write = [&](const std::string& name, const Image& image) {
      WriteImageAtomic(folder / name, image);
      written.push_back(name);
    };
    write("chart.exr", chart);
    write("color-profile-converter.exr", converted);
    write("hdr-highlight-compression.exr", compressed);
    Image sheet = MakeContactSheet({{"BEFORE (HDR RAMP TO 16)", &chart},
                                    {"COLOR PROFILE CONVERTER", &converted},
                                    {"HDR HIGHLIGHT COMPRESSION", &compressed}});
    sheet.icc = working;
    write("contact-sheet.png", sheet);
    try {
      session.host().SaveProject(comp.project(), folder / "demo.tintwell");
      written.push_back("demo.tintwell");
    } catch (const std::exception& error) {
      throw CliError("cannot save the project '" + (folder / "demo.tintwell").string() + "': " + error.what());
    }
    std::string list;
    for (const auto& name : written) list += (list.empty() ? "" : ", ") + name;
    reporter.Wrote(folder, written,
                   "Wrote " + std::to_string(written.size()) + " files to " + folder.string() + ": " + list);
    return session.Close();
  }

 private:
  std::string folder_ = "tintwell-demo";
};

}  // namespace

std::unique_ptr<Command> MakeDemoCommand() { return std::make_unique<DemoCommand>(); }

}  // namespace tintwell::cli
