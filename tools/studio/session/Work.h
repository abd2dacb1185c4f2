// The work a front end asks for, set up in a session from plain values: a conversion through "Color
// Profile Converter", highlight compression through "HDR Highlight Compression", or a saved project's
// effects; and the rendering of planned frames through it. The command line turns its options into
// these values, the Python module its keyword arguments; both get the same instances, set up exactly
// as the effects' controls would be.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/studio/session/Frames.h"
#include "tools/studio/session/Render.h"
#include "tools/studio/session/Reports.h"
#include "tools/studio/session/Session.h"

namespace corvane {
class Composition;
class Project;
}  // namespace corvane

namespace tintwell::studio {

// What a job renders, set up in a session: the project and composition that hold its effects, the
// pipeline of those effects and the profiles the run reports. A run renders it; a farm job saves it as
// its project; a LUT bakes it.
struct PreparedWork {
  corvane::Project* project = nullptr;
  const corvane::Composition* comp = nullptr;
  Pipeline pipeline;
  std::vector<ProfileReport> profiles;
  // Each frame's pipeline where frames need their own (see JobOptions); they live in `owned`.
  std::vector<const Pipeline*> frame_pipelines;
  std::vector<std::unique_ptr<PreparedWork>> owned;
};

// The Intent popup's values.
inline constexpr int kIntentPerceptual = 1, kIntentSaturation = 2, kIntentRelative = 3, kIntentAbsolute = 4;
// The Scene-Referred Compensation popup's values.
inline constexpr int kSceneProject = 1, kSceneOn = 2, kSceneOff = 3;
// The words that name those values as options and keyword arguments take them, in the popups' order
// (the first word is value 1), and the working gammas 2.2 and 2.4.
inline const std::vector<std::string> kIntentWords = {"perceptual", "saturation", "relative", "absolute"};
inline const std::vector<std::string> kSceneReferredWords = {"project", "on", "off"};
inline const std::vector<std::string> kWorkingGammaWords = {"2.2", "2.4"};

// True when a profile name is "embedded" (any case): the input image's own profile.
bool NamesEmbedded(const std::string& name);

// "perceptual", "saturation", "relative colorimetric" or "absolute colorimetric" for the Intent popup.
std::string IntentName(int popup);

// The converter's settings. Profiles are named as Profiles.h says (a menu entry, NAME#N, "working",
// "embedded", an ICC file).
struct ConversionSettings {
  std::string from, to;
  bool linearize_input = false, linearize_output = false;
  int intent = kIntentRelative;
  bool black_point_compensation = true;
  int scene_referred = kSceneProject;
  ProjectSettings project;
  std::string layer;   // the OpenEXR layer whose own profile "embedded" takes; "" for the default

  bool FromEmbedded() const;
};

// A converter in a new composition, set up exactly as its controls would be, with a profile given as
// ICC bytes entering the way a reopened project brings it. `image` is the file whose own profile
// "embedded" takes (the first frame to render; none: the caller refused that choice). Throws a usage
// error for an unknown name or value.
PreparedWork PrepareConversion(Session& session, const ConversionSettings& settings, const std::filesystem::path* image);

// "embedded" on many frames or files: each converts from the profile its own header carries (or its
// OpenEXR chromaticities). Those that carry the first one's share its converter; each other profile
// gets a converter of its own (held by `work`), and a note says which frames carry which.
void PrepareEachFramesProfile(Session& session, const ConversionSettings& settings, const FramePlan& plan,
                              const PlannedFrame& first, PreparedWork& work);

// Highlight compression in a new composition: "Amount" in percent, 0 to 100.
PreparedWork PrepareCompression(Session& session, double amount, const ProjectSettings& project);

// A saved project opened, with the effects of its first layer that holds any, in order.
PreparedWork OpenProjectWork(Session& session, const std::string& project_path);

// Whether a converter of the work decodes or encodes PQ or HLG: those signals stand for light up to 49
// (PQ) and 4.9 (HLG) times reference white, which integer worlds (0 to 1) would clip.
bool ConvertsHdrSignal(Session& session, const PreparedWork& work);

// Renders the planned frames through the work as `command` ("convert", "hdr", "render"), in float
// worlds when the work converts PQ or HLG and no world depth is given; saves the work's project with
// the frames when `project_path` is given. `output` is what the run names as its output (a file, a
// pattern, a folder). Returns the run's report (render's with the Info text of its effects), for the
// caller to end with Listener::EndRun; throws Error as RunJob does.
RunReport RenderWork(Session& session, const PreparedWork& work, const std::string& command, const FramePlan& plan,
                     JobOptions options, const std::optional<std::filesystem::path>& project_path,
                     const std::string& output);

}  // namespace tintwell::studio
