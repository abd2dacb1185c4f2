// One run of the command-line host: a corvane::Host with the module loaded, and what every subcommand
// needs to drive its effects exactly as the host application does: compositions with instances,
// parameter picks with the module's messages, projects opened and saved, and images rendered through
// a stack of instances.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/OCH.h"
#include "host/sdk/Basics.h"
#include "tools/studio/images/Image.h"
#include "tools/studio/images/Pixels.h"

namespace corvane {
class Host;
class Effect;
class EffectInstance;
class Project;
class Composition;
class Layer;
class World;
}  // namespace corvane

namespace tintwell::studio {

class Listener;
struct InstanceReport;

inline constexpr const char* kConverterMatchName = "VRNT Tintwell";
inline constexpr const char* kHdrMatchName = "VRNT HDR ToneMap";
// The HDR effect's "Amount" (index 0 is the input layer).
inline constexpr ParamIndex kHdrAmountParam = 1;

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

// The effects a frame goes through, in order, and the ICC bytes the output file carries.
struct Pipeline {
  std::vector<corvane::EffectInstance*> stack;
  std::vector<uint8_t> output_icc;
  std::string label;                                    // for the progress bar
};

// What one worker keeps from frame to frame, so that a sequence allocates its images and worlds once.
struct FrameBuffers {
  FrameBuffers();
  ~FrameBuffers();
  FrameBuffers(FrameBuffers&&) noexcept;
  FrameBuffers& operator=(FrameBuffers&&) noexcept;
  Image input;
  std::vector<corvane::World> worlds;   // the input world, then the output of each effect
  Image rendered;
  Image converted;
};

class Session {
 public:
  Session(const HostSetup& setup, Listener& listener);   // throws Error
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  corvane::Host& host() noexcept { return *host_; }
  const HostSetup& setup() const noexcept { return setup_; }
  const std::filesystem::path& module() const noexcept { return module_; }
  Listener& listener() noexcept { return listener_; }

  corvane::Effect& EffectNamed(const char* match_name);
  // A new project with one composition of these color settings; throws a usage error for an unknown
  // working space.
  corvane::Composition& NewComposition(const ProjectSettings& settings);
  // An instance of the effect on a new layer of the composition, or last in `layer`'s effect stack.
  corvane::EffectInstance& AddInstance(corvane::Composition& comp, const char* match_name,
                                       corvane::Layer* layer = nullptr);
  // A command whose result is not 0 ends the run with the module's message and the host's error log.
  void Check(corvane::EffectInstance& fx, int32_t err, const std::string& what);
  corvane::Project& OpenProjectFile(const std::filesystem::path& path);
  std::vector<InstanceReport> DescribeInstances(const std::vector<corvane::EffectInstance*>& instances);

  // The ICC bytes the converter writes into its output: those the module stores for its output side
  // when the project is saved (flatten), the working space for "Project Working Space", and their
  // linear variant when the output is linearized. The input side's likewise, without linearizing.
  std::vector<uint8_t> ConverterProfile(corvane::EffectInstance& fx, const corvane::Composition& comp, bool input_side,
                                        bool linearized);
  std::vector<uint8_t> WorkingSpaceProfile(const corvane::Composition& comp);

  Image RenderImage(const Pipeline& pipeline, const Image& input, int depth, int frame);
  // Renders into `result`, keeping the worlds in `buffers` for the next frame of the same size.
  void RenderImage(const Pipeline& pipeline, const Image& input, int depth, int frame, FrameBuffers& buffers,
                   Image& result);

  // The same in steps, for pixels that go straight between files and worlds: the worlds of a frame of
  // that size and depth (the first one takes the input's pixels, see InputWorld), the stack rendered
  // through them, and the last one, which holds the result.
  void PrepareWorlds(const Pipeline& pipeline, int32_t width, int32_t height, int depth, FrameBuffers& buffers);
  void RenderWorlds(const Pipeline& pipeline, int frame, FrameBuffers& buffers);
  static WorldPixels InputWorld(const FrameBuffers& buffers, int depth);
  static WorldPixels OutputWorld(const FrameBuffers& buffers, int depth);

  // The host's error log since the last call, as one sentence. Any thread.
  std::string TakeErrorLog();

  // Sends the setdowns and checks that nothing is left alive; returns the exit status to add.
  int Close();

 private:
  HostSetup setup_;
  Listener& listener_;
  std::filesystem::path module_;
  std::unique_ptr<corvane::Host> host_;
  std::mutex log_mutex_;
  std::size_t errors_printed_ = 0;
  bool closed_ = false;
};

}  // namespace tintwell::studio
