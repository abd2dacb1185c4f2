#include "tools/studio/session/Render.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <malloc.h>

#include "platform/host/AtomicFile.h"
#include "platform/host/Host.h"
#include "tools/studio/base/Status.h"
#include "tools/studio/base/Text.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/ExrFiles.h"
#include "tools/studio/images/Pixels.h"
#include "tools/studio/profiles/FileColor.h"
#include "tools/studio/profiles/HdrDelivery.h"
#include "tools/studio/session/Listener.h"

namespace tintwell::studio {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The image the output file takes, without its pixels: the input's size and channels, the output
// profile, the input's metadata, and the sample type the format takes for a world of that depth.
// A DPX header gets the fields of the output profile (a film scan's printing density), and PNG's cICP
// of the input goes along when the output profile is the input's own; an output profile of a Rec. 2100
// signal names its signal there too.
Image OutputImage(const Image& input, const Pipeline& pipeline, FileFormat format, int depth,
                  const FileColorFields& output_fields) {
  Image out;
  out.width = input.width;
  out.height = input.height;
  out.channels = input.channels;
  out.icc = pipeline.output_icc;
  out.metadata = input.metadata;
  out.exr = input.exr;
  out.type = OutputSampleType(format, depth, input.type);
  out.color_fields = output_fields;
  if (input.cicp && !input.icc.empty() && input.icc == pipeline.output_icc) {
    out.cicp = input.cicp;
  } else if (const std::optional<Cicp> cicp = CicpOfProfile(out.icc); cicp && !BuiltinOfSignal(*cicp).empty()) {
    out.cicp = *cicp;
  }
  return out;
}

// Gives the memory that reading a frame freed back to the system, whole pages of free blocks of every
// thread's heap: the reader's band and the file library's buffers, which the pool threads' small
// blocks, taken meanwhile between them and freed later on those threads, would otherwise keep from
// the writer's band. A conversion of one frame then peaks at its worlds and the writer's band at any
// --jobs, as it does on one thread.
void ReleaseFreedMemory() noexcept {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

// A float world's pixels, for the file code that moves samples between a file and a world itself;
// none for an integer world.
FloatWorldRows FloatRowsOf(const WorldPixels& world) {
  if (world.depth != 32) return {};
  return {static_cast<float*>(world.data), world.rowbytes};
}

// The threads that each TIFF file of the job is compressed and decompressed on, for the life of the
// job: the job's threads when one frame is in flight at a time, an even share of them when a few are,
// and 1 when every thread has a frame of its own, so that the frames' threads and the files' threads
// together stay within the job's threads.
class FileThreadsForJob {
 public:
  FileThreadsForJob(bool tiff_files, std::size_t threads, std::size_t frames_in_flight)
      : set_(tiff_files && frames_in_flight > 0 && threads / frames_in_flight > 1) {
    if (set_) SetFileThreads(int(threads / frames_in_flight));
  }
  ~FileThreadsForJob() {
    if (set_) SetFileThreads(1);
  }
  FileThreadsForJob(const FileThreadsForJob&) = delete;
  FileThreadsForJob& operator=(const FileThreadsForJob&) = delete;

 private:
  const bool set_;
};

// The project written next to its destination before any image, renamed into place by Commit.
class StagedProject {
 public:
  StagedProject(corvane::Host& host, corvane::Project& project, const std::filesystem::path& path) : path_(path) {
    try {
      output_.emplace(path);
      host.SaveProject(project, output_->temp_path());
    } catch (const std::exception& error) {
      // Name the destination, not the temporary file, in the message.
      std::string message = error.what();
      if (output_) {
        const std::string temp = Quoted(output_->temp_path());
        for (auto at = message.find(temp); at != std::string::npos; at = message.find(temp)) message.replace(at, temp.size(), Quoted(path));
      }
      output_.reset();
      throw Error("cannot save the project " + Quoted(path) + ": " + message);
    }
  }
  // The staged file lives while every frame renders: its time is refreshed as frames land, so that a
  // run elsewhere never takes it for one a killed run left.
  void Touch() noexcept { output_->Touch(); }
  void Commit() {
    try {
      output_->Commit();
    } catch (const std::exception& error) {
      throw Error("cannot save the project " + Quoted(path_) + ": " + error.what());
    }
  }

 private:
  std::filesystem::path path_;
  std::optional<corvane::AtomicOutput> output_;
};

}  // namespace

RowsSource OutputRows(const WorldPixels& world, const Image& out, Image& band, Image& row_buffers) {
  const SampleType world_type = world.depth == 8 ? SampleType::kU8 : world.depth == 16 ? SampleType::kU16 : SampleType::kF32;
  // A float world's rows go to every sample type directly (each is stored rounded to nearest).
  const bool same = out.type == world_type || world_type == SampleType::kF32;
  return [world, &out, &band, &row_buffers, world_type, same](int32_t first, int32_t count) -> const uint8_t* {
    const std::size_t size = out.RowBytes() * std::size_t(count);
    if (band.data.size() < size) band.data.resize(size);
    if (same) {
      WorldToRows(WorldRows(world, first, count), out, band.data.data());
      return band.data.data();
    }
    // One row of the world's type and one float world row, in one buffer kept with the band.
    Image world_row;
    world_row.width = out.width;
    world_row.height = 1;
    world_row.channels = out.channels;
    world_row.type = world_type;
    const std::size_t float_row = std::size_t(out.width) * 4 * sizeof(float);
    if (row_buffers.data.size() < world_row.RowBytes() + float_row + 16)
      row_buffers.data.resize(world_row.RowBytes() + float_row + 16);
    uint8_t* const own = row_buffers.data.data();
    auto* const floats = reinterpret_cast<float*>(own + (world_row.RowBytes() + 15) / 16 * 16);
    const WorldPixels float_world{floats, std::ptrdiff_t(float_row), out.width, 1, 32};
    Image out_row = world_row;
    out_row.type = out.type;
    for (int32_t y = 0; y < count; ++y) {
      WorldToRows(WorldRows(world, first + y, 1), world_row, own);
      RowsToWorld(world_row, own, float_world);
      WorldToRows(float_world, out_row, band.data.data() + std::size_t(y) * out.RowBytes());
    }
    return band.data.data();
  };
}

FrameDepths DepthsOfFrame(const JobOptions& options, const Image& input) {
  FrameDepths depths;
  depths.file = options.write.bits ? DepthForBits(*options.write.bits)
                                   : options.depth.value_or(DepthForSampleType(input.type));
  const bool sixteen_bit_samples =
      (input.type == SampleType::kU16 && input.bits == 16) || options.write.bits == std::optional<int>(16);
  depths.world = options.depth ? *options.depth : depths.file == 16 && sixteen_bit_samples ? 32 : depths.file;
  return depths;
}

void RunJob(Session& session, const Pipeline& pipeline, const FramePlan& plan, const JobOptions& options,
            corvane::Project* project_to_save, const std::optional<std::filesystem::path>& project_path,
            RunReport& run) {
  Listener& listener = session.listener();
  const Clock::time_point started = Clock::now();
  run.sequence = plan.sequence || plan.files;
  run.files = plan.files;
  run.frames = plan.description;
  run.planned = plan.frames.size();
  run.jobs = options.jobs.jobs;
  run.jobs_from = options.jobs.from;
  run.project = project_to_save ? project_path : std::nullopt;
  listener.BeginRun(run);
  if (plan.frames_found_on_disk) listener.Note("found " + plan.description + " on disk");
  listener.Note("jobs: " + std::to_string(run.jobs) + " (" + run.jobs_from + ")");
  for (const ProfileReport& p : run.profiles)
    listener.Note(p.role + " profile in use: '" + p.description + "'" + (p.file.empty() ? "" : ", " + p.file) +
                  (p.id.empty() ? "" : ", ID " + p.id));

  std::optional<Error> first_error;
  std::atomic<std::size_t> written{0}, skipped{0};
  std::vector<int> failed_frames;   // --keep-going: the frames that failed, each reported as it did
  try {
    std::optional<StagedProject> staged;
    if (project_to_save && project_path) staged.emplace(session.host(), *project_to_save, *project_path);

    std::vector<const PlannedFrame*> todo;
    for (const PlannedFrame& frame : plan.frames) {
      if (!frame.skip) {
        todo.push_back(&frame);
        continue;
      }
      ++skipped;
      listener.Frame({frame.number, frame.input, frame.output, true, 0.0, {}, {}});
    }
    const std::size_t threads = std::size_t(std::max(1, options.jobs.jobs));
    if (!todo.empty()) {
      const FileFormat out_format = FormatFromPath(todo.front()->output);
      // Every thread takes frames of its own. Until one runs out of frames, each frame is read,
      // rendered and written on its thread alone (LocalWork): its buffers and the file library's stay
      // in one core's caches, where tasks spread over the pool would move them between cores with
      // every line block (with OpenEXR, a tenth more CPU time at 7 jobs than at 1). From then on the
      // frames still running share the pool: their line buffers, strips and bands go to the threads
      // that ran out of frames, and the strips of TIFF files get the threads that fewer frames than
      // threads leave over.
      const FileFormat in_format = FormatFromPath(todo.front()->input);
      // An OpenEXR input with more than its color layer goes only into OpenEXR files: refused before
      // anything is written.
      if (in_format == FileFormat::kExr && out_format != FileFormat::kExr) {
        Image first;
        first.layer = options.layer;
        ReadImageInfo(todo.front()->input, first);
        exr::CheckOutputKeepsAll(first, out_format, todo.front()->output);
      }
      const std::size_t workers = std::min(threads, todo.size());
      // One frame on the job's threads: its reading's freed memory goes back before the render (a
      // sequence's frames reuse it instead).
      const bool lone_frame = todo.size() == 1 && threads > 1;
      const FileColorFields output_fields = out_format == FileFormat::kDpx ? OutputColorFields(pipeline.output_icc) : FileColorFields{};
      const FileThreadsForJob file_threads(in_format == FileFormat::kTiff || out_format == FileFormat::kTiff, threads, workers);

      const std::unique_ptr<Progress> bar = session.setup().progress ? listener.NewProgress() : std::make_unique<Progress>();
      // One unit a row as the module reports its progress; the total is known once the first frame is read.
      bar->Start(pipeline.label, 0);
      std::once_flag sized;
      std::atomic<std::size_t> rows_seen{0};
      const long interrupt_at = session.setup().interrupt_at_row;
      session.host().SetProgressHook([&](int32_t, int32_t) -> PF_Err {
        const std::size_t seen = rows_seen.fetch_add(1);
        bar->Advance(1);
        if (interrupt_at >= 0 && seen == std::size_t(interrupt_at)) std::raise(SIGINT);
        return listener.Interrupted() ? Err_Cancelled : PF_Err_NONE;
      });

      // Outputs in PQ or HLG: each frame's content light, and the sequence's.
      const std::optional<LightMeter> meter = LightMeter::ForProfile(pipeline.output_icc);
      std::mutex light_mutex;
      std::atomic<std::size_t> next{0};
      std::atomic<bool> frames_waiting{true};   // no thread has run out of frames yet
      std::atomic<bool> stop{false};
      std::mutex error_mutex;
      const auto fail = [&](Error error, const PlannedFrame& frame) {
        // --keep-going: the frame's failure is said now, in a line that names its frame, and the other
        // frames go on.
        if (options.keep_going && plan.sequence && error.exit_code() != kExitCancelled) {
          const std::string mark = "frame " + std::to_string(*frame.number) + " ";
          const std::string what = error.what();
          listener.Error(what.rfind(mark, 0) == 0 ? what : mark + "(" + Quoted(frame.input) + "): " + what);
          std::lock_guard<std::mutex> lock(error_mutex);
          failed_frames.push_back(*frame.number);
          return;
        }
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::move(error);
        stop = true;
      };
      const auto work = [&] {
        const ComputeSlot slot;   // with a pool: one of the job's compute slots
        FrameBuffers buffers;
        buffers.input.layer = options.layer;
        while (!stop.load() && !listener.Interrupted()) {
          const std::size_t i = next.fetch_add(1);
          if (i >= todo.size()) {
            frames_waiting = false;   // this thread is free: the frames still running share the pool
            break;
          }
          const PlannedFrame& frame = *todo[i];
          const Pipeline& frame_pipeline = options.frame_pipelines.empty()
                                               ? pipeline
                                               : *options.frame_pipelines[std::size_t(&frame - plan.frames.data())];
          const Clock::time_point frame_start = Clock::now();
          std::optional<LocalWork> local;
          if (workers > 1 && workers == threads) local.emplace(frames_waiting);
          try {
            // The file's rows go straight into the input world and the output world's rows straight
            // into the file, a band at a time: no whole copy of the frame is made.
            const Image& input = buffers.input;
            FrameDepths depths;
            int depth = 8;   // the world's
            RowsReader reader;
            reader.begin = [&](const Image& header) {
              std::call_once(sized, [&] {
                bar->SetTotal(uint64_t(todo.size()) * uint64_t(header.height) * pipeline.stack.size());
              });
              depths = DepthsOfFrame(options, header);
              depth = depths.world;
              session.PrepareWorlds(frame_pipeline, header.width, header.height, depth, buffers);
            };
            reader.rows = [&](const uint8_t* rows, int32_t first, int32_t count) {
              RowsToWorld(input, rows, WorldRows(Session::InputWorld(buffers, depth), first, count));
            };
            reader.float_world = [&] { return FloatRowsOf(Session::InputWorld(buffers, depth)); };
            ReadImageRows(frame.input, buffers.input, reader);
            if (lone_frame) ReleaseFreedMemory();
            session.RenderWorlds(frame_pipeline, frame.number.value_or(0), buffers);
            if (lone_frame) ReleaseFreedMemory();   // what the render's threads freed, before the write
            if (listener.Interrupted()) throw Error("cancelled", kExitCancelled);
            std::optional<ContentLight> light;
            if (meter) light = meter->Measure(Session::OutputWorld(buffers, depth));
            // Many files may be of many formats; a sequence's frames are all of the first one's.
            const FileFormat frame_format = plan.files ? FormatFromPath(frame.output) : out_format;
            const Image output = OutputImage(input, pipeline, frame_format, depths.file,
                                             frame_format == out_format ? output_fields
                                             : frame_format == FileFormat::kDpx ? OutputColorFields(pipeline.output_icc)
                                                                                : FileColorFields{});
            const WorldPixels rendered = Session::OutputWorld(buffers, depth);
            WriteImageAtomicRows(frame.output, output, options.write,
                                 OutputRows(rendered, output, buffers.rendered, buffers.converted), FloatRowsOf(rendered));
            FrameReport report{frame.number, frame.input, frame.output, false, SecondsSince(frame_start), {}, {}};
            report.detail = WrittenDepthName(frame_format, output, options.write, frame.output) + " " + FormatName(frame_format) + ", " +
                            std::to_string(output.width) + "x" + std::to_string(output.height) +
                            (output.icc.empty() || !options.write.embed_profile || !FormatCarriesIcc(frame_format)
                                 ? ""
                                 : ", with its ICC profile");
            if (!plan.sequence && !plan.files) run.detail = report.detail;
            report.light = light;
            if (light) {
              std::lock_guard<std::mutex> lock(light_mutex);
              run.light = run.light ? Combine(*run.light, *light) : *light;
            }
            if (staged) staged->Touch();
            listener.Frame(report);
            const std::size_t done = written.fetch_add(1) + 1;
            if (plan.sequence || plan.files)
              bar->SetNote(std::to_string(done) + "/" + std::to_string(todo.size()) + (plan.files ? " images" : " frames"));
          } catch (const Error& error) {
            // In a sequence, a failure that does not name its file says which frame it was.
            const std::string what = error.what();
            if (plan.files && error.exit_code() != kExitCancelled && what.find(frame.input.string()) == std::string::npos &&
                what.find(frame.output.string()) == std::string::npos)
              fail(Error(Quoted(frame.input) + ": " + what, error.exit_code()), frame);   // which of the files
            else if (!plan.sequence || error.exit_code() == kExitCancelled ||
                what.find(frame.input.string()) != std::string::npos ||
                what.find(frame.output.string()) != std::string::npos)
              fail(error, frame);
            else
              fail(Error("frame " + std::to_string(*frame.number) + " (" + Quoted(frame.input) + "): " + what,
                            error.exit_code()),
                   frame);
          } catch (const std::bad_alloc&) {
            fail(Error("out of memory while rendering " + Quoted(frame.input)), frame);
          } catch (const std::exception& error) {
            fail(Error(std::string("rendering ") + Quoted(frame.input) + " failed: " + error.what()), frame);
          }
        }
      };
      if (threads <= 1) {
        work();
      } else {
        // The frames' workers and the pool's threads together compute on at most `threads` cores: the
        // pool takes the OpenEXR line buffers and pixel bands of every frame, so that the cores stay
        // busy when fewer frames than threads are left.
        WorkPool pool{int(threads)};
        const PoolInstallation installed(pool, int((threads + workers - 1) / workers));
        std::vector<std::thread> running;
        for (std::size_t t = 0; t < workers; ++t) running.emplace_back(work);
        for (auto& thread : running) thread.join();
      }
      session.host().SetProgressHook(nullptr);
      bar->Finish();
    }
    if (listener.Interrupted() || (first_error && first_error->exit_code() == kExitCancelled)) {
      first_error = Error("cancelled; " + std::to_string(written.load()) + " of " + std::to_string(todo.size()) +
                                 (plan.sequence ? " frames written" : " images written") + ", no partial file left",
                             kExitCancelled);
    }
    if (!first_error && !failed_frames.empty()) {
      std::sort(failed_frames.begin(), failed_frames.end());
      first_error = Error(std::to_string(failed_frames.size()) + " of " + std::to_string(todo.size()) +
                             " frames failed (" + DescribeFrames(failed_frames) + "); " +
                             std::to_string(written.load()) + " written");
    }
    if (!first_error && staged) staged->Commit();
  } catch (const Error& error) {
    if (!first_error) first_error = error;
  }
  run.written = written.load();
  run.skipped = skipped.load();
  run.seconds = SecondsSince(started);
  if (first_error) {
    run.status = first_error->exit_code() == kExitCancelled ? "cancelled" : "error";
    run.error = first_error->what();
    run.exit_status = first_error->exit_code();
    listener.EndRun(run);
    throw *first_error;
  }
}

void SaveProjectFile(Session& session, corvane::Project& project, const std::filesystem::path& path) {
  StagedProject(session.host(), project, path).Commit();
}

}  // namespace tintwell::studio
