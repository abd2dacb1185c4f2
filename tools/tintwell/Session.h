// One run of the command-line host: a corvane::Host with the module loaded, and the subcommands that
// drive its effects exactly as the host application does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/OCH.h"
#include "tools/tintwell/Image.h"

namespace corvane {
class Host;
class Effect;
class EffectInstance;
class Project;
class Composition;
}  // namespace corvane

namespace tintwell::cli {

inline constexpr const char* kConverterMatchName = "VRNT Tintwell";
inline constexpr const char* kHdrMatchName = "VRNT HDR ToneMap";

struct HostSetup {
  std::filesystem::path module;                         // empty: the module next to the tool
  std::vector<std::filesystem::path> profile_dirs;      // empty: the operating system's folders
  bool check_leaks = false;                             // fail when the host has objects left alive
  bool progress = true;                                 // a progress bar when stderr is a terminal
  long interrupt_at_row = -1;                           // tests: act as if Ctrl-C came at that row
};

// The module the tool loads without --module: $TINTWELL_MODULE, the installed one next to the binary
// (../lib/tintwell/Tintwell.so), or the build tree's.
std::filesystem::path DefaultModulePath();

struct ProjectSettings {
  std::optional<std::string> working_space;             // a profile description; none: by gamma
  OCH_KRO_WorkingGamma working_gamma = OCH_KRO_WorkingGamma_2_2;
};

struct ConvertOptions {
  std::string from = "working";
  std::string to = "working";
  bool linearize_input = false;
  bool linearize_output = false;
  int intent = 3;            // popup value: 1 perceptual, 2 saturation, 3 relative, 4 absolute
  bool black_point_compensation = true;
  int scene_referred = 1;    // popup value: 1 project setting, 2 on, 3 off
  ProjectSettings project;
};

struct HdrOptions {
  double amount = 100.0;
  ProjectSettings project;
};

// Where the images come from and go to, with sequence options.
struct FrameJob {
  std::string input;                      // a file, or a pattern with %d / %0Nd
  std::string output;
  std::optional<std::string> frames;      // "A-B" with patterns
  int jobs = 0;                           // 0: one per processor, at most one per frame
  std::optional<int> depth;               // 8, 16 or 32; none: the input's
  std::optional<std::filesystem::path> save_project;
};

class Session {
 public:
  explicit Session(const HostSetup& setup);   // throws CliError
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int Effects();
  int About();
  int Profiles(const std::optional<std::string>& side);
  int Convert(const ConvertOptions& options, const FrameJob& job);
  int Hdr(const HdrOptions& options, const FrameJob& job);
  int Render(const std::filesystem::path& project, const FrameJob& job);
  int Info(const std::filesystem::path& project);
  int Demo(const std::filesystem::path& folder);

  // Sends the setdowns and checks that nothing is left alive; returns the exit status to add.
  int Close();

  struct Pipeline;

 private:
  corvane::Effect& EffectNamed(const char* match_name);
  corvane::EffectInstance& AddInstance(corvane::Composition& comp, const char* match_name);
  corvane::Composition& NewComposition(const ProjectSettings& settings);
  void RenderJob(const Pipeline& pipeline, const FrameJob& job);
  // --save-project: saves the composition's project after the frames are written.
  void SaveProjectIfAsked(corvane::Composition& comp, const FrameJob& job);
  struct FrameBuffers;
  Image RenderImage(const Pipeline& pipeline, const Image& input, int depth, int frame);
  // Renders into `result`, keeping the worlds in `buffers` for the next frame of the same size.
  void RenderImage(const Pipeline& pipeline, const Image& input, int depth, int frame, FrameBuffers& buffers,
                   Image& result);
  std::string TakeErrorLog();
  std::vector<uint8_t> ConverterOutputProfile(corvane::EffectInstance& fx, const corvane::Composition& comp);
  corvane::Project& OpenProjectFile(const std::filesystem::path& path);

  HostSetup setup_;
  std::filesystem::path module_;
  std::unique_ptr<corvane::Host> host_;
  std::mutex log_mutex_;
  std::size_t errors_printed_ = 0;
  bool closed_ = false;
};

}  // namespace tintwell::cli
