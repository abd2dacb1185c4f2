/*
 * Runs one host session for Python callers: it prepares effects as reusable works, renders arrays
 * through them and shuts the host down. Conversion and Compression look up a text key in a shared
 * map and build the work only on a miss, while OpenProject builds a new one on each call. Render
 * copies an array into a world, runs the work's pipeline and copies the result out. The map and
 * the host's projects are guarded by one mutex, the spare buffers by a second, and a shared mutex
 * lets renders overlap while Close waits for them.
 */
#include "tools/python/PythonSession.h"

#include <atomic>
#include <filesystem>

#include "platform/host/Host.h"
#include "tools/studio/base/Processors.h"
#include "tools/studio/base/Status.h"
#include "tools/studio/session/Render.h"

namespace tintwell::python {

namespace {

// The host runtime runs one host at a time in a process.
std::atomic<bool> g_session_open{false};

// Effects kept for later calls; past this many, those no render holds are given back.
constexpr std::size_t kKeptWorks = 32;

// The "s" prefix keeps an unset working space ("-") apart from one actually named "-", which
// becomes "s-".
std::string ProjectKey(const studio::ProjectSettings& project) {
  return (project.working_space ? "s" + *project.working_space : std::string("-")) + '\x1f' +
         std::to_string(int(project.working_gamma));
}

// A profile given as a file is keyed by its path and the file's time and size, so that an edited file
// is read again.
std::string NameKey(const std::string& name) {
  // The error_code overloads keep file system trouble from throwing; a name that is not a regular
  // file is keyed by its text alone.
  std::error_code ec;
  std::string key = name;
  if (std::filesystem::is_regular_file(name, ec)) {
    const auto time = std::filesystem::last_write_time(name, ec).time_since_epoch().count();
    key += '\x1e' + std::to_string(time) + '\x1e' + std::to_string(std::filesystem::file_size(name, ec));
  }
  return key;
}

int BitsOfType(studio::SampleType type) noexcept {
  return type == studio::SampleType::kU8 ? 8 : type == studio::SampleType::kU16 ? 16 : 32;
}

}  // namespace

// Swapping under the lock empties the store, so a line is handed out once.
std::vector<std::string> KeptMessages::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  lines.swap(lines_);
  return lines;
}

void KeptMessages::Keep(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
}

// Threads may run from 1 to kMaxJobs, and an unset value takes the default job count. With 1
// thread no pool is made and Render passes on a null pool.
Core::Core(const studio::HostSetup& setup, std::optional<int> threads) {
  if (threads && (*threads < 1 || *threads > studio::kMaxJobs))
    throw studio::UsageError("threads must be a whole number from 1 to " + std::to_string(studio::kMaxJobs) + ", not " +
                             std::to_string(*threads));
  threads_ = threads ? *threads : studio::DefaultJobs().jobs;
  // exchange tests and claims the flag in one step, so of two threads opening at once only one
  // gets past.
  if (g_session_open.exchange(true))
    throw studio::UsageError("a tintwell.Session is already open in this process; close it first (close() or a with block)");
  try {
    session_ = std::make_unique<studio::Session>(setup, messages_);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the claim has to be undone
    // here or no later session could open.
    g_session_open = false;
    throw;
  }
  if (threads_ > 1) pool_ = std::make_unique<studio::WorkPool>(threads_);
}

Core::~Core() { Close(); }

// Returns the lock still held, so the session cannot close between this check and the caller's use
// of it.
std::unique_lock<std::mutex> Core::Lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) throw studio::UsageError("the session is closed");
  return lock;
}

// Returns an empty string on success or if already closed, otherwise the failure text. The
// exclusive lock on rendering_ waits for running renders and is taken before mutex_.
std::string Core::Close() {
  const std::unique_lock<std::shared_mutex> renders_done(rendering_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return {};
  closed_ = true;
  std::string failure;
  try {
    kept_.clear();
    spare_buffers_.clear();   // the worlds go back before the host checks what is left alive
    const int status = session_->Close();
    if (status != studio::kExitOk) {
      // Messages kept during the session are joined with "; " to explain the bad status.
      for (const std::string& line : messages_.Take()) failure += (failure.empty() ? "" : "; ") + line;
      if (failure.empty()) failure = "the host did not shut down cleanly";
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  pool_.reset();
  session_.reset();
  // Cleared only after the session is destroyed, so a new one cannot start beside the old.
  g_session_open = false;
  return failure;
}

// Reads and changes kept_ without locking, so the caller must hold the lock from Lock(). A given
// from_key or to_key replaces the key made from the name, but from_key is ignored for an embedded
// profile, where the image file's path, time and size count.
std::shared_ptr<const Prepared> Core::Conversion(const studio::ConversionSettings& s,
                                                 const std::optional<std::filesystem::path>& image,
                                                 const std::optional<std::string>& from_key,
                                                 const std::optional<std::string>& to_key) {
  if (s.FromEmbedded() && !image)
    throw studio::UsageError("an array carries no profile of its own: 'embedded' takes the profile of the file that "
                             "embedded_from names (as --from embedded takes IN's), or give the profile by name, as a "
                             "file or as ICC bytes");
  // Every setting that changes the work must be part of this key, or a call would get a work
  // prepared for other settings. The control characters keep neighbouring fields from running
  // together.
  const std::string key = "convert\x1f" + (s.FromEmbedded() ? "embedded\x1e" + NameKey(image->string())
                                                             : from_key.value_or(NameKey(s.from))) +
                          '\x1f' + to_key.value_or(NameKey(s.to)) + '\x1f' +
                          std::to_string(s.linearize_input) + std::to_string(s.linearize_output) +
                          std::to_string(s.intent) + std::to_string(s.black_point_compensation) +
                          std::to_string(s.scene_referred) + '\x1f' + ProjectKey(s.project);
  if (auto it = kept_.find(key); it != kept_.end()) return it->second;
  auto prepared = std::make_shared<Prepared>();
  prepared->work = studio::PrepareConversion(*session_, s, s.FromEmbedded() ? &*image : nullptr);
  prepared->hdr_signal = studio::ConvertsHdrSignal(*session_, prepared->work);
  return Keep(key, std::move(prepared));
}

// Needs the same lock as its callers. The limit is soft: with 32 entries of which 3 are still held
// elsewhere, 29 are closed and the new one makes 4, but if all 32 are held the map grows to 33.
std::shared_ptr<const Prepared> Core::Keep(const std::string& key, std::shared_ptr<const Prepared> prepared) {
  if (kept_.size() >= kKeptWorks) {
    for (auto it = kept_.begin(); it != kept_.end();) {
      // A count of 1 means the map is the sole owner, so no render can still be using the project
      // about to be closed.
      if (it->second.use_count() == 1) {
        session_->host().CloseProject(*it->second->work.project);
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
  }
  kept_[key] = prepared;
  return prepared;
}

std::size_t Core::KeptCount() {
  const auto lock = Lock();
  return kept_.size();
}

std::shared_ptr<const Prepared> Core::Compression(double amount, const studio::ProjectSettings& project) {
  char amount_text[40];
  // 17 significant digits tell any two different doubles apart, so close amounts do not share a
  // key.
  std::snprintf(amount_text, sizeof amount_text, "%.17g", amount);
  const std::string key = std::string("hdr\x1f") + amount_text + '\x1f' + ProjectKey(project);
  if (auto it = kept_.find(key); it != kept_.end()) return it->second;
  auto prepared = std::make_shared<Prepared>();
  prepared->work = studio::PrepareCompression(*session_, amount, project);
  return Keep(key, std::move(prepared));
}

// The work is not put in kept_, so opening the same path twice gives two projects, and Keep never
// closes them; CloseProject gives one back early.
std::shared_ptr<const Prepared> Core::OpenProject(const std::string& path) {
  auto prepared = std::make_shared<Prepared>();
  prepared->work = studio::OpenProjectWork(*session_, path);
  prepared->hdr_signal = studio::ConvertsHdrSignal(*session_, prepared->work);
  return prepared;
}

// Does nothing after Close, when session_ is already gone, so a late release by an owner is
// harmless.
void Core::CloseProject(corvane::Project* project) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || !project) return;
  try {
    session_->host().CloseProject(*project);
  } catch (...) {
    // A setdown that fails is reported by the host's error log at close.
  }
}

namespace {

studio::JobOptions OptionsFor(const Prepared& prepared, std::optional<int> depth) {
  if (depth && *depth != 8 && *depth != 16 && *depth != 32)
    throw studio::UsageError("depth must be 8, 16 or 32, not " + std::to_string(*depth));
  studio::JobOptions options;
  options.depth = depth;
  // An explicit depth wins; without one, an HDR signal gets 32 bits and anything else is left to
  // DepthsOfFrame.
  if (!options.depth && prepared.hdr_signal) options.depth = 32;
  return options;
}

}  // namespace

// Tells which sample type a render gives by default; a file depth other than 8 or 16 maps to
// float.
studio::SampleType Core::ResultType(const Prepared& prepared, const ArrayPixels& in, std::optional<int> depth) const {
  const int file = studio::DepthsOfFrame(OptionsFor(prepared, depth), in.Layout()).file;
  return file == 8 ? studio::SampleType::kU8 : file == 16 ? studio::SampleType::kU16 : studio::SampleType::kF32;
}

void Core::Render(const Prepared& prepared, const ArrayPixels& in, const ArrayPixels& out, std::optional<int> depth) {
  // The world as the command line picks it for a file of the array's samples written at the result's.
  studio::JobOptions options = OptionsFor(prepared, depth);
  // Only an output that differs from the default type sets the write depth: if ResultType gives
  // kU8 and out holds kF32, bits becomes 32.
  if (out.type != ResultType(prepared, in, depth)) options.write.bits = BitsOfType(out.type);
  const studio::FrameDepths depths = studio::DepthsOfFrame(options, in.Layout());
  // Held shared to the end, so renders run side by side but Close cannot start midway. Close sets
  // closed_ under the exclusive lock, which makes the check below reliable without mutex_.
  const std::shared_lock<std::shared_mutex> open(rendering_);
  if (closed_) throw studio::UsageError("the session is closed");
  const studio::PoolForThisThread pool(pool_.get());
  const studio::ComputeSlot slot;
  // Declared after the shared lock, so buffers that are not kept are freed before Close can go on.
  studio::FrameBuffers buffers;
  {
    // Locked just long enough to take a spare set, so renders do not wait for each other's work;
    // with none spare, the empty buffers go to PrepareWorlds.
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    if (!spare_buffers_.empty()) {
      buffers = std::move(spare_buffers_.back());
      spare_buffers_.pop_back();
    }
  }
  const studio::Pipeline& pipeline = prepared.work.pipeline;
  session_->PrepareWorlds(pipeline, in.width, in.height, depths.world, buffers);
  ArrayToWorld(in, studio::Session::InputWorld(buffers, depths.world));
  session_->RenderWorlds(pipeline, 0, buffers);
  WorldToArray(studio::Session::OutputWorld(buffers, depths.world), out);
  std::lock_guard<std::mutex> lock(buffers_mutex_);
  constexpr std::size_t kSpareSets = 2;
  // At most two sets are kept for reuse; with three renders ending together, the third set is
  // freed on return.
  if (spare_buffers_.size() < kSpareSets) spare_buffers_.push_back(std::move(buffers));
}

}  // namespace tintwell::python
