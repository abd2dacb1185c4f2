// What the host side's work returns: the facts of a run, a listing, a farm job or a LUT, for a front end
// to report in its own way (the command line's text and JSON, Python's objects). Nothing here prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tintwell::studio {

struct EffectReport {
  std::string name, match_name, category, entry_point;
  bool entry_exported = true;
  std::string kind;                   // four characters, e.g. "eFKT"
  int api_major = 0, api_minor = 0;
  std::optional<int> setup_error;     // global setup failed with this code
  std::string setup_message;
  uint32_t version_code = 0;          // as the effect declared it; major and minor below
  int version_major = 0, version_minor = 0;
  uint32_t reply_flags = 0, reply_flags2 = 0;
  int parameters = 0;                 // the input layer included
  std::string options_button;         // empty: none
  std::string about;                  // the about text
};

struct VersionReport {
  std::string tool;                   // tintwell's version
  std::string build;                  // build type, compiler
  std::string engine;                 // "Little CMS 2.14"
  std::string engine_version;         // "2.14"
  std::filesystem::path module;
  std::vector<EffectReport> effects;  // empty when the module did not load
  std::string module_error;
};

// A profile a run uses.
struct ProfileReport {
  std::string role;                   // "input", "output", "working"
  std::string description;
  std::string file;                   // empty: built-in or generated
  std::string id;                     // ICC profile ID, 32 hex digits
  std::string source;                 // "working", "menu", "file", "embedded", "project"
};

// One item of a profile menu.
struct MenuEntry {
  enum class Kind { kWorking, kSeparator, kProfile, kEmbedded } kind = Kind::kProfile;
  int value = 0;                      // the popup value
  std::string text;                   // as the menu shows it
  std::string name;                   // the unambiguous name to give --from/--to
  std::string group;                  // "built-in", "motion-picture", "installed"
  std::string file;                   // installed profiles: the ICC file
  std::string id;                     // ICC profile ID
  int occurrence = 0;                 // 1, 2, ... among entries of the same text; 0 when unique
};

struct MenuReport {
  std::string side;                   // "input" or "output"
  std::string title;                  // "Input Profile"
  std::vector<MenuEntry> entries;
};

struct InstanceReport {
  std::string effect, match_name;
  std::string text;                   // the converter's Info text, or "HDR Highlight Compression: Amount 80%"
  std::optional<double> amount;       // the HDR effect's
};

// The content light levels of frames written in PQ or HLG (CTA-861.3), in cd/m2.
struct ContentLight {
  double max_cll = 0;                 // the brightest pixel's largest channel
  double max_fall = 0;                // the frame average of each pixel's largest channel (a sequence: the largest)
};
struct FrameReport {
  std::optional<int> number;          // none: a single image
  std::filesystem::path input, output;
  bool skipped = false;
  double seconds = 0;
  std::string detail;                 // "8-bit PNG, 16x8, with its ICC profile"
  std::optional<ContentLight> light;  // an output in PQ or HLG
};

struct RunReport {
  std::string command;                // "convert", "hdr", "render"
  bool sequence = false;              // frames of a sequence, or many files
  bool files = false;                 // many files (--output-dir): images rather than frames
  std::string output;                 // OUT as given (many files: the output folder)
  std::string frames;                 // "frames 1-48"; empty for one image
  std::size_t planned = 0, written = 0, skipped = 0;
  int jobs = 1;
  std::string jobs_from;              // what set the number of jobs
  double seconds = 0;
  std::vector<ProfileReport> profiles;
  std::optional<std::filesystem::path> project;   // saved with --save-project
  std::vector<InstanceReport> info;   // render: the project's effects
  std::string detail;                 // single image: what was written
  std::optional<ContentLight> light;  // outputs in PQ or HLG: the frames written
  std::string status = "ok";          // "ok", "error", "cancelled"
  std::string error;
  int exit_status = 0;
};

// One array task of a farm job, as `farm status` finds it.
struct FarmTaskReport {
  int task = 0;
  std::string frames;                 // its chunk, "13-18"
  std::string job_id;                 // the latest submission that ran it; empty: never submitted
  std::string state;                  // Slurm's word ("COMPLETED", "CANCELLED", ...), "ENDED" when only
                                      // its log is left, "UNKNOWN", or "NOT_SUBMITTED"
  std::string reason;                 // how it ended (or why it waits), in words: "killed by signal 9
                                      // (SIGKILL) after 42 s on node2", "cancelled by ana after 3 s"
  std::string slurm_reason;           // Slurm's own reason or exit code, as it says it
  std::size_t done = 0;               // frames of its chunk whose output exists
  std::vector<int> failed, missing;
  int rendered = 0;                   // frames it wrote, by its per-frame log
  double seconds = 0;                 // their render time, by the same log
  std::string message;                // the line of its log that says why it stopped
};

// A farm job: its frames, which landed, per task.
struct FarmStatusReport {
  std::string job_dir, name, output;
  std::string frames;                 // "1-240"
  std::size_t frame_count = 0;
  int chunk = 1;
  std::vector<FarmTaskReport> tasks;
  std::size_t done = 0;
  std::vector<int> failed, missing;   // failed: its task ended without it; missing: not yet rendered
  std::vector<std::string> partial_files;   // temporary files of renders whose task has ended (killed
                                            // mid-write): never complete frames, safe to remove
  std::vector<std::string> in_progress_files;   // temporary files of tasks still pending, running, or
                                                // of a state Slurm cannot tell: never to be removed
  bool active = false;                // a task is pending or running
  std::string slurm_error;            // Slurm could not be asked: task states are unknown
  bool complete() const noexcept { return done == frame_count; }
};

// What `farm submit` or `farm resubmit` did.
struct FarmSubmitReport {
  std::string status;                 // "submitted", "dry_run" or "complete" (nothing missing)
  std::string job_dir, script, output;
  std::string frames;
  std::string job_id;                 // empty unless submitted
  std::string array;                  // the array tasks submitted, "0-3" or "2"
  std::size_t tasks_submitted = 0;
  int tasks = 0, chunk = 1;
};

// One LUT that `lut` wrote.
struct LutFileReport {
  std::vector<std::filesystem::path> files;   // in the order they are applied: a .spi1d shaper, then its .spi3d
  std::string format;                         // "cube", "spi3d", "clf"
  std::string shaper;                         // "no shaper", "a log2 shaper over 0.000976562 to 64 as ..."
  std::string ffmpeg;                         // the filter chain that applies the files; empty: ffmpeg cannot
};

// One written LUT (or the config) applied with OpenColorIO to the --verify image, against the module.
struct LutCheckReport {
  std::filesystem::path file;
  std::size_t pixels = 0, inside = 0;         // inside: every channel within [low, high]
  double low = 0, high = 1;
  double max_error = 0, mean_error = 0;       // |LUT - module|
  double max_relative = 0, mean_relative = 0; // |LUT - module| / max(|module|, 1)
};

struct LutReport {
  std::string conversion;                     // "sRGB IEC61966-2.1 to Display P3 (Color Profile Converter, ...)"
  int size = 0;                               // lattice points per axis
  std::vector<LutFileReport> luts;
  std::optional<std::filesystem::path> config;   // --ocio: config.ocio
  std::string config_input, config_output;    // its two color spaces
  std::vector<ProfileReport> profiles;
  std::optional<std::filesystem::path> image; // --verify
  std::vector<LutCheckReport> checks;
  std::vector<std::string> warnings;          // where a written LUT will disappoint, as Warning prints them
  std::string status = "ok";                  // "ok", "error"
  std::string error;
  int exit_status = 0;
};

}  // namespace tintwell::studio
