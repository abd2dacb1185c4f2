// What the host side's work tells its front end while it works: notes of what is being done, notices
// and warnings, errors that do not end the work (a frame failing under keep-going), the frames of a run
// as they finish, progress, and whether the user asked to stop. The library prints nothing: the command
// line's Reporter writes these lines to stderr and stdout, the Python module keeps them or turns them
// into warnings. Every member has a quiet default; any thread may call them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/studio/session/Reports.h"

namespace tintwell::studio {

// Progress of one piece of work, in units of rows rendered. Any thread may advance it.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Start(const std::string& /*label*/, uint64_t /*total_units*/) {}
  virtual void SetTotal(uint64_t /*total_units*/) {}
  virtual void Advance(uint64_t /*units*/ = 1) noexcept {}
  virtual void SetNote(const std::string& /*note*/) {}   // e.g. "3/8 frames"
  virtual void Finish() noexcept {}
};

class Listener {
 public:
  virtual ~Listener() = default;

  // What is being done (the command line's -v).
  virtual void Note(const std::string& /*line*/) {}
  // Something the user should know although nothing failed (a file's header disagreeing with the
  // chosen profile).
  virtual void Notice(const std::string& /*line*/) {}
  // Something that worked but will not give what the user expects (a LUT that clips).
  virtual void Warning(const std::string& /*line*/) {}
  // An error that does not end the work by itself: a frame that failed while the others go on, the
  // host's error log, objects left alive.
  virtual void Error(const std::string& /*message*/) {}

  // A run of frames: announced, each frame as it finishes, and its summary.
  virtual void BeginRun(const RunReport& /*run*/) {}
  virtual void Frame(const FrameReport& /*frame*/) {}
  virtual void EndRun(const RunReport& /*run*/) {}

  // A progress display for one run; the default shows nothing.
  virtual std::unique_ptr<Progress> NewProgress() { return std::make_unique<Progress>(); }
  // True once the user asked to stop (Ctrl-C, a script's cancel): the render stops at the next row.
  virtual bool Interrupted() const noexcept { return false; }
};

}  // namespace tintwell::studio
