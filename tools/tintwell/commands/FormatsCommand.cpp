// tintwell formats: the image formats this build reads and writes, and the library that serves each.
// Neither the module nor OpenImageIO is loaded.
#include "tools/tintwell/commands/Commands.h"

#include <cstdio>

namespace tintwell::cli {
namespace {

// "8-bit, 16-bit" as ["8-bit", "16-bit"].
std::vector<std::string> DepthWords(const std::string& list) {
  std::vector<std::string> words;
  // Each pass cuts one word up to the next ", ". At the last word find returns npos, which min
  // turns into list.size(), and start then lands past the end and stops the loop. For "8-bit,
  // 16-bit" (13 characters) end is 5 and start 7, then end is 13 and start 15. An empty list gives
  // no words.
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = std::min(list.find(", ", start), list.size());
    words.push_back(list.substr(start, end - start));
    start = end + 2;
  }
  return words;
}

// Builds an aligned text table and a JSON array in one pass over ListFormats(), so both hold the
// same formats in the same order, and hands the pair to the reporter. It opens no Session, and the
// common options are ignored.
class FormatsCommand final : public Command {
 public:
  const char* Name() const override { return "formats"; }
  const char* Summary() const override { return "List the image formats this build reads and writes"; }
  bool TakesProfileDirs() const override { return false; }
  bool TouchesImages() const override { return true; }
  void Define(CLI::App&) override {}
  int Run(const CommonOptions&, Reporter& reporter) override {
    const std::vector<FormatListing> formats = ListFormats();
    char line[512];
    std::snprintf(line, sizeof line, "%-10s %-5s %-6s %-4s %-36s %-26s %s\n", "format", "read", "write", "ICC",
                  "written depths", "extensions", "library");
    std::string text = line;
    nlohmann::json document = nlohmann::json::array();
    for (const FormatListing& f : formats) {
      std::string exts;
      for (const auto& e : f.extensions) exts += (exts.empty() ? "." : " .") + e;
      // The widths repeat those of the header row and must change together with them. They pad but
      // do not cut, so a longer cell pushes the later columns of its row to the right.
      std::snprintf(line, sizeof line, "%-10s %-5s %-6s %-4s %-36s %-26s %s\n", f.name.c_str(), f.reads ? "yes" : "-",
                    f.writes ? "yes" : "-", f.icc ? "yes" : "-", f.depths.empty() ? "-" : f.depths.c_str(), exts.c_str(),
                    f.backend.c_str());
      text += line;
      // An empty default compression becomes null and empty depths an empty array, where the table
      // shows "-" for missing depths.
      document.push_back({{"name", f.name},
                          {"extensions", f.extensions},
                          {"library", f.backend},
                          {"reads", f.reads},
                          {"writes", f.writes},
                          {"icc", f.icc},
                          {"depths", DepthWords(f.depths)},
                          {"compressions", f.compressions},
                          {"default_compression", f.default_compression.empty() ? nlohmann::json() : nlohmann::json(f.default_compression)}});
    }
    text += "Files of any other format that OpenImageIO reads are read by it too.\n";
    reporter.Listing(text, document);
    return 0;
  }
};

}  // namespace

std::unique_ptr<Command> MakeFormatsCommand() { return std::make_unique<FormatsCommand>(); }

}  // namespace tintwell::cli
