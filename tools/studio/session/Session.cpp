/*
 * Loads an effect module into one host and drives it through projects, effect instances and
 * renders until the host shuts down. Instances come from a new composition or an opened project,
 * and a frame passes from an image into the first of a chain of worlds, through each effect of a
 * pipeline, and out of the last world into an image. Failures are thrown as Error or UsageError,
 * worded from the effect's own message or from the host's error log. That log is shared state: a
 * cursor under a mutex marks what has been taken, so a report used for one failure does not come
 * back in a later one or at closing.
 */
#include "tools/studio/session/Session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "converter/ConverterParams.h"
#include "converter/SequenceData.h"
#include "platform/host/Host.h"
#include "tools/studio/base/Installation.h"
#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/Pixels.h"
#include "tools/studio/profiles/Engine.h"
#include "tools/studio/profiles/Profiles.h"
#include "tools/studio/session/Listener.h"

namespace tintwell::studio {

namespace {

// The caller makes sure that at + 3 lies within the bytes. The first byte weighs most: 00 00 01 02
// gives 258. Each byte is widened before its shift, so a first byte of 0x80 or more does not shift
// into the sign of an int.
uint32_t ReadBigEndian32(const std::vector<uint8_t>& bytes, std::size_t at) {
  return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

}  // namespace

// Defaulted here, where the host's World type is complete, as destroying or moving a vector of
// worlds needs.
FrameBuffers::FrameBuffers() = default;
FrameBuffers::~FrameBuffers() = default;
FrameBuffers::FrameBuffers(FrameBuffers&&) noexcept = default;
FrameBuffers& FrameBuffers::operator=(FrameBuffers&&) noexcept = default;

// The first source that answers wins: the environment variable, the installed file, the build's
// path. A variable set to nothing counts as unset. The variable's path is not tested here; the
// constructor reports a file that does not exist.
std::filesystem::path DefaultModulePath() {
  if (const char* env = std::getenv("TINTWELL_MODULE"); env && *env) return env;
  if (std::filesystem::path installed = InstalledFile(TINTWELL_INSTALLED_MODULE); !installed.empty()) return installed;
  return TINTWELL_BUILD_MODULE_PATH;
}

// The folders are checked before the host exists, so a mistyped folder costs no module load and is
// a usage error. A constructor that throws leaves no session, and its destructor, and so Close,
// does not run.
Session::Session(const HostSetup& setup, Listener& listener) : setup_(setup), listener_(listener) {
  for (const auto& dir : setup.profile_dirs) {
    std::error_code ec;
    // With the error code passed in, a folder that cannot be examined reads as absent instead of
    // throwing a filesystem error.
    if (!std::filesystem::is_directory(dir, ec)) throw UsageError("the profile folder " + Quoted(dir) + " does not exist");
  }
  corvane::HostOptions options;
  options.profile_directories = setup.profile_dirs;
  // Named folders replace the system's rather than add to them: the system folders are searched
  // only when none is named.
  options.add_system_directories = setup.profile_dirs.empty();
  host_ = std::make_unique<corvane::Host>(options);
  // Nothing here reads the host's log of calls: kept, it would take a lock and a string for every
  // row's progress call of every frame, and grow for as long as the run.
  host_->SetCallLogging(false);
  module_ = setup.module.empty() ? DefaultModulePath() : setup.module;
  std::error_code ec;
  if (!std::filesystem::exists(module_, ec)) throw Error("cannot load the module " + Quoted(module_) + ": no such file");
  PF_Err err = PF_Err_NONE;
  try {
    err = host_->LoadModule(module_);
  } catch (const std::exception& error) {
    throw Error("cannot load the module " + Quoted(module_) + ": " + error.what());
  }
  if (err != PF_Err_NONE)
    throw Error("the module " + Quoted(module_) + " failed to register its effects (error " + std::to_string(err) + ")");
  listener_.Note("module: " + module_.string());
}

// An exception leaving a destructor would end the process, so it is swallowed here, and Close's
// exit status is lost with it. A caller that wants the status calls Close itself first.
Session::~Session() {
  try {
    Close();
  } catch (...) {
  }
}

// Shuts the host down once and returns the exit status of doing so. A second call returns 0
// whatever the first one returned, so the first result is the one to keep. Leaked objects decide
// the status over logged errors, though both are reported.
int Session::Close() {
  if (closed_ || !host_) return 0;
  // Set before the work, so that if shutdown throws, the destructor does not start it again.
  closed_ = true;
  host_->SetProgressHook(nullptr);
  host_->Shutdown();
  // What the module reported and no command took as its failure (setdowns, say): the run says so and
  // does not end as a success.
  const std::string log = TakeErrorLog();
  if (!log.empty()) listener_.Error(log);
  // Counted after shutdown, so what is still alive is what shutdown did not release.
  const corvane::LiveCounts live = host_->Live();
  if (setup_.check_leaks && live.total() != 0) {
    listener_.Error("internal error: " + std::to_string(live.total()) + " host objects left alive:\n" + host_->Describe());
    return kExitLeaks;
  }
  return log.empty() ? kExitOk : kExitFailed;
}

// Returns what the log gained since the last call as one line of text, empty when nothing is new,
// and moves the cursor past it. Each entry therefore reaches one caller only, and a caller that
// drops the text drops those reports for good.
std::string Session::TakeErrorLog() {
  std::lock_guard<std::mutex> lock(log_mutex_);   // frames fail on several threads at once
  const std::vector<std::string> log = host_->ErrorLog();
  std::string text;
  // These views point into the local copy of the log, which outlives them. Repeats are dropped
  // within one call only; the same report logged later is returned again.
  std::vector<std::string_view> taken;
  for (std::size_t i = errors_printed_; i < log.size(); ++i) {
    // The same report from several commands (each flatten, each band) is said once.
    if (std::find(taken.begin(), taken.end(), log[i]) != taken.end()) continue;
    taken.push_back(log[i]);
    // Entries "A.", "B" and "C" become "A. B; C": a sentence that already ends in a full stop
    // needs no semicolon.
    if (!text.empty()) text += text.back() == '.' ? " " : "; ";
    text += log[i];
  }
  errors_printed_ = log.size();
  return text;
}

// An effect can be registered while its entry point was not found in the module, so the two cases
// are told apart. What is returned can be called.
corvane::Effect& Session::EffectNamed(const char* match_name) {
  corvane::Effect* effect = host_->FindEffect(match_name);
  if (!effect) throw Error(std::string("the module registered no effect '") + match_name + "'");
  if (!effect->entry) throw Error("the module does not export the entry point '" + effect->entry_point_name + "'");
  return *effect;
}

// Makes a project of its own for each call, with one composition in it.
corvane::Composition& Session::NewComposition(const ProjectSettings& settings) {
  corvane::ColorSettings color;
  color.working_gamma = settings.working_gamma;
  if (settings.working_space) {
    // Only a profile the engine knows can be a working space: check it now, with a helpful message.
    try {
      // The profile itself is discarded; only whether the lookup throws matters.
      ProfileFromDescription(*settings.working_space);
    } catch (const Error&) {
      // The suggestions come from the converter's own menu, which takes an instance to read, so a
      // small project is made for it on this failing path only.
      corvane::Composition& probe = host_->NewProject("menu").AddComposition("Comp 1");
      corvane::EffectInstance& fx = AddInstance(probe, kConverterMatchName);
      throw UsageError("unknown working space '" + *settings.working_space + "'; " +
                       ClosestEntries(ReadProfileMenu(fx, true), *settings.working_space));
    }
    color.working_space = settings.working_space;
  }
  return host_->NewProject("tintwell").AddComposition("Comp 1", color);
}

// Without a layer given, a new one is added and numbered by the count so far: the third is "Layer
// 3". The instance is returned only when both the effect's global setup and its own setup
// succeeded.
corvane::EffectInstance& Session::AddInstance(corvane::Composition& comp, const char* match_name,
                                              corvane::Layer* on_layer) {
  corvane::Effect& effect = EffectNamed(match_name);
  corvane::Layer& layer = on_layer ? *on_layer : comp.AddLayer("Layer " + std::to_string(comp.layers().size() + 1));
  corvane::EffectInstance& fx = layer.AddEffect(effect);
  if (effect.global_setup_result != PF_Err_NONE) {
    std::string message = effect.global_setup_out.message;
    // Taken even when the effect left a message, so that Close does not report the same failure
    // again.
    const std::string log = TakeErrorLog();
    if (message.empty()) message = log;
    throw Error(effect.display_name + " could not be set up" + (message.empty() ? "" : ": " + message) + " (error " +
                   std::to_string(effect.global_setup_result) + ")");
  }
  if (fx.LastErr() != PF_Err_NONE) {
    const std::string message = fx.LastMessage();
    throw Error(effect.display_name + " could not make its instance" + (message.empty() ? "" : ": " + message) +
                   " (error " + std::to_string(fx.LastErr()) + ")");
  }
  return fx;
}

// Call it after each command on an instance, with that command's result. The log is emptied on
// success too, so that an old report is not blamed for a later failure.
void Session::Check(corvane::EffectInstance& fx, int32_t err, const std::string& what) {
  const std::string log = TakeErrorLog();
  if (err == PF_Err_NONE) return;
  std::string message;
  // The message is used only when the effect asked for it to be shown; otherwise the log explains
  // the failure, and failing that the error number stands alone.
  if (fx.LastOut().reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) message = fx.LastMessage();
  if (message.empty()) message = log;
  throw Error(what + " failed" + (message.empty() ? "" : ": " + message) + " (error " + std::to_string(err) + ")");
}

// A project is returned only after three tests: the host could read it, nothing was logged
// meanwhile, and no instance had a message to show from its re-setup.
corvane::Project& Session::OpenProjectFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw Error("cannot open the project " + Quoted(path) + ": no such file");
  corvane::Project* project = nullptr;
  try {
    project = &host_->OpenProject(path);
  } catch (const std::exception& error) {
    throw Error("cannot open the project " + Quoted(path) + ": " + error.what());
  }
  // A re-setup that failed (stored profile bytes the engine cannot read) reports only to the error log.
  const std::string log = TakeErrorLog();
  if (!log.empty()) throw Error("cannot open the project " + Quoted(path) + ": " + log);
  // A re-setup that had to mend a damaged record succeeds and shows its message; the command line does
  // not render or report a project whose settings were changed on the way in.
  for (corvane::EffectInstance* fx : project->Instances()) {
    const PF_OutData out = fx->OutOf(PF_Cmd_SEQUENCE_RESETUP);
    // The message is a fixed array that may be full without a terminating zero, so the length is
    // bounded by its size.
    const std::string message(out.message, strnlen(out.message, sizeof out.message));
    if ((out.reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) && !message.empty()) {
      throw Error("cannot open the project " + Quoted(path) + ": " + message);
    }
  }
  return *project;
}

std::vector<InstanceReport> Session::DescribeInstances(const std::vector<corvane::EffectInstance*>& instances) {
  std::vector<InstanceReport> reports;
  for (corvane::EffectInstance* fx : instances) {
    InstanceReport report{fx->effect().display_name, fx->effect().match_name, {}, std::nullopt};
    if (fx->effect().match_name == kConverterMatchName) {
      PF_Err err = PF_Err_NONE;
      report.text = fx->DoDialog(&err);
    } else if (fx->effect().match_name == kHdrMatchName) {
      report.amount = fx->FloatValue(kHdrAmountParam);
      char line[96];
      // %g drops needless zeros: 80.0 prints as "80%" and 62.5 as "62.5%".
      std::snprintf(line, sizeof line, "%s: Amount %g%%", fx->effect().display_name.c_str(), *report.amount);
      report.text = line;
    } else {
      report.text = fx->effect().display_name;
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

// Returns the ICC bytes of one side of the converter, read from its flattened record: a header,
// then the input profile, then the output profile. A side with no stored bytes stands for the
// composition's working space.
std::vector<uint8_t> Session::ConverterProfile(corvane::EffectInstance& fx, const corvane::Composition& comp,
                                               bool input_side, bool linearized) {
  PF_Err err = PF_Err_NONE;
  const std::vector<uint8_t> flat = fx.Flatten(&err, true);
  // A flatten and re-setup that succeed leave nothing to say, as every checked command.
  const std::string log = TakeErrorLog();
  if (err != PF_Err_NONE) {
    std::string message = fx.LastMessage();
    if (message.empty()) message = log;
    throw Error("the converter could not store its profiles" + (message.empty() ? "" : ": " + message) + " (error " +
                   std::to_string(err) + ")");
  }
  std::vector<uint8_t> bytes;
  if (flat.size() >= kSequenceHeaderSize && (flat[4] | flat[5] | flat[6] | flat[7]) != 0) {
    // The sizes are widened to 64 bits so that their sum with the header cannot wrap and pass the
    // bounds test below. With sizes 3000 and 500, the input profile starts right after the header
    // and the output profile 3000 bytes later.
    const uint64_t size1 = ReadBigEndian32(flat, 528), size2 = ReadBigEndian32(flat, 532);
    const uint64_t at = kSequenceHeaderSize + (input_side ? 0 : size1), size = input_side ? size1 : size2;
    if (size != 0 && kSequenceHeaderSize + size1 + size2 <= flat.size())
      bytes.assign(flat.begin() + std::ptrdiff_t(at), flat.begin() + std::ptrdiff_t(at + size));
  }
  if (bytes.empty()) bytes = WorkingSpaceProfile(comp);
  if (linearized) bytes = ProfileBytes(LinearProfile(ProfileFromBytes(bytes, "the output profile")));
  return bytes;
}

std::vector<uint8_t> Session::WorkingSpaceProfile(const corvane::Composition& comp) {
  const corvane::ColorSettings settings = comp.Settings();
  return ProfileBytes(settings.working_space ? ProfileFromDescription(*settings.working_space)
                                             : DefaultProfile(settings.working_gamma));
}

// For a single image: the worlds are made for this call and freed with it. A caller with many
// frames uses the other overload and keeps its buffers.
Image Session::RenderImage(const Pipeline& pipeline, const Image& input, int depth, int frame) {
  FrameBuffers buffers;
  Image result;
  RenderImage(pipeline, input, depth, frame, buffers, result);
  return result;
}

// The steps depend on each other: worlds of the right size first, then the input copied in, the
// stack rendered, and the result given its size and type before its memory is allocated and
// filled. The result takes the pipeline's output profile, and the input's channels and metadata.
void Session::RenderImage(const Pipeline& pipeline, const Image& input, int depth, int frame, FrameBuffers& buffers,
                          Image& result) {
  PrepareWorlds(pipeline, input.width, input.height, depth, buffers);
  ImageToWorld(input, InputWorld(buffers, depth));
  RenderWorlds(pipeline, frame, buffers);
  result.width = input.width;
  result.height = input.height;
  result.channels = input.channels;
  result.icc = pipeline.output_icc;
  result.metadata = input.metadata;
  result.exr = input.exr;
  result.type = depth == 8 ? SampleType::kU8 : depth == 16 ? SampleType::kU16 : SampleType::kF32;
  result.Allocate();
  WorldToImage(OutputWorld(buffers, depth), result);
}

// A stack of n effects needs n + 1 worlds: effect i reads world i and writes world i + 1. With an
// empty stack the single world is both input and output, so the image passes through unchanged.
void Session::PrepareWorlds(const Pipeline& pipeline, int32_t width, int32_t height, int depth, FrameBuffers& buffers) {
  const PixelFormat format = corvane::PixelFormatForDepth(depth);
  std::vector<corvane::World>& worlds = buffers.worlds;
  worlds.resize(pipeline.stack.size() + 1);
  for (corvane::World& world : worlds) {
    // Every effect writes all of its output, so a world of the same size and format serves again.
    if (world && world->width == width && world->height == height && world.format() == format) continue;
    // The old world is let go before the new one is made, so that the two need not be held in
    // memory together.
    world = corvane::World();
    world = host_->NewWorld(width, height, format, false);
    if (!world) throw Error("the host could not make a " + std::to_string(depth) + "-bit world");
  }
}

namespace {

// A view, not a copy: it holds only as long as the world does, and the depth must be the one the
// world was made with.
WorldPixels PixelsOf(const corvane::World& world, int depth) {
  return {world->data, world->rowbytes, world->width, world->height, depth};
}

}  // namespace

WorldPixels Session::InputWorld(const FrameBuffers& buffers, int depth) { return PixelsOf(buffers.worlds.front(), depth); }

WorldPixels Session::OutputWorld(const FrameBuffers& buffers, int depth) { return PixelsOf(buffers.worlds.back(), depth); }

// PrepareWorlds must have run for this pipeline, and the first world must be filled. On failure
// the later worlds hold an unfinished mixture of strips.
void Session::RenderWorlds(const Pipeline& pipeline, int frame, FrameBuffers& buffers) {
  std::vector<corvane::World>& worlds = buffers.worlds;
  // Both effects work pixel by pixel, so the frame goes through the stack in strips of rows rendered
  // at once, each strip shown to the effects as a layer of its own: one frame keeps every core busy.
  // Without a pool the whole frame is one strip.
  std::mutex failure_mutex;
  std::optional<Error> failure;
  ParallelRows(std::size_t(worlds.front()->height), [&](std::size_t first, std::size_t last) {
    for (std::size_t i = 0; i < pipeline.stack.size(); ++i) {
      {
        // Looked at before each effect, so that once one strip fails the others stop at their next
        // effect instead of finishing the stack.
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (failure) return;
      }
      const auto strip = [&](const corvane::World& world) {
        PF_EffectWorld view = *world;
        // The row is widened before it is multiplied: row 40000 of a world with 64000 bytes a row
        // starts 2,560,000,000 bytes in, more than 32 bits signed can hold. The row stride itself
        // stays that of the whole world.
        view.data = reinterpret_cast<void*>(reinterpret_cast<char*>(world->data) + std::ptrdiff_t(first) * world->rowbytes);
        view.height = int32_t(last - first);
        // Relative to the strip, not the frame: for rows 25 to 50 the view is 25 rows high and its
        // rectangle starts at 0.
        view.valid_rect = HostRect{0, 0, view.width, view.height};
        return view;
      };
      const PF_EffectWorld in_view = strip(worlds[i]);
      PF_EffectWorld out_view = strip(worlds[i + 1]);
      corvane::EffectInstance* fx = pipeline.stack[i];
      corvane::RenderResult render;
      const PF_Err err = fx->Render(in_view, out_view, &render, frame);
      if (err == PF_Err_NONE) continue;
      std::string message;
      if (render.out.reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) message = render.out.message;
      const std::string log = TakeErrorLog();
      if (message.empty()) message = log;
      // Locked only after the log was taken, so this thread does not hold both mutexes at once.
      // The first strip to get here names the failure; later ones are dropped.
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (failure) return;
      // A cancelled render counts as the user's cancellation only when the listener was
      // interrupted; otherwise the same code is reported as an error of the effect.
      if (err == Err_Cancelled && listener_.Interrupted()) failure.emplace("cancelled", kExitCancelled);
      else
        failure.emplace(fx->effect().display_name + " failed to render" + (message.empty() ? "" : ": " + message) +
                        " (error " + std::to_string(err) + ")");
      return;
    }
  });
  // Thrown on the calling thread once the strips have ended, since they use this function's locals
  // and the caller's buffers.
  if (failure) throw *failure;
}

}  // namespace tintwell::studio
