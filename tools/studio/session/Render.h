// A job of convert, hdr or render: the planned frames read, rendered through a pipeline of instances
// on the job's threads, and written; the project saved with them. Every output is written to a
// temporary file and renamed into place once complete. The project (--save-project) is written to its
// temporary file before any image, and renamed into place after the last one: a job that fails
// changes no project, and a project never lands without its images.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/studio/base/Processors.h"
#include "tools/studio/images/Image.h"
#include "tools/studio/images/Pixels.h"
#include "tools/studio/session/Frames.h"
#include "tools/studio/session/Reports.h"
#include "tools/studio/session/Session.h"

namespace corvane {
class Project;
}

namespace tintwell::studio {

struct JobOptions {
  std::optional<int> depth;              // the world depth, 8, 16 or 32 (--depth); none: by FrameDepths
  JobCount jobs;                         // threads that render
  WriteOptions write;                    // file depth, quality, profile embedding of the outputs
  bool keep_going = false;               // a sequence renders every frame it can when one fails
  std::string layer;                     // the OpenEXR layer converted; "" for the default
  // The pipeline of each frame of the plan, in its order (convert --from embedded of frames that carry
  // different profiles); empty: the job's pipeline renders every frame. Their output profile is the same.
  std::vector<const Pipeline*> frame_pipelines;
};

// The depths of one frame: the world it renders in and the depth its output image takes (then
// written at write.bits, or the format's nearest). The output takes the depth --bits names, else
// --depth, else the input's. The world is --depth; without it, float for a frame whose input or output
// has 16-bit samples, since the host's 16-bit worlds (0..32768) hold only every second 16-bit value
// and float holds each exactly, so that what the effect leaves unchanged (alpha, a conversion to the
// same profile) keeps every value; else the output's depth (8-bit files in 8-bit worlds, 10- and
// 12-bit codes exactly in 16-bit worlds).
struct FrameDepths {
  int world = 8;
  int file = 8;
};
FrameDepths DepthsOfFrame(const JobOptions& options, const Image& input_header);

// The output world's rows, a band at a time, in the output image's layout, in `band` (whose buffer
// serves every frame of a worker). When the file takes another sample type than the world's own, each
// row goes through the world's own type and a float row: exact for 8 to 16 bits and 16 bits to float.
// A float world's rows go to every sample type directly. Every front end's output takes this way.
RowsSource OutputRows(const WorldPixels& world, const Image& out, Image& band, Image& row_buffers);

// Renders the plan, reporting each frame through the session's reporter. `run` carries the command,
// the profiles and what to report; its counts are filled in. On failure the summary is reported here
// and the error thrown on; on success the caller adds what it knows (render: the Info text) and ends
// the run with Reporter::EndRun.
void RunJob(Session& session, const Pipeline& pipeline, const FramePlan& plan, const JobOptions& options,
            corvane::Project* project_to_save, const std::optional<std::filesystem::path>& project_path,
            RunReport& run);

// Saves a project on its own, as a job saves it: written whole to a temporary file next to `path`,
// then renamed into place. Throws Error naming `path`.
void SaveProjectFile(Session& session, corvane::Project& project, const std::filesystem::path& path);

}  // namespace tintwell::studio
