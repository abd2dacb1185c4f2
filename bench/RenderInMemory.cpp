// The command line's render of one frame held in memory, timed: the frame read from a file once, then
// rendered as `tintwell convert` renders every frame, without the files (the worlds made or kept, the
// rows into the input world, the effect in strips on the job's threads, the output world's rows out),
// best of N runs.
// bench/scripts/python runs it beside the Python module on the same frame.
//
//   tintwell_render_bench IN FROM TO JOBS RUNS      prints {"first": s, "best": s} on stdout
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tools/studio/base/Status.h"
#include "tools/studio/base/WorkPool.h"
#include "tools/studio/images/Image.h"
#include "tools/studio/images/Pixels.h"
#include "tools/studio/session/Listener.h"
#include "tools/studio/session/Session.h"
#include "tools/studio/session/Work.h"

namespace studio = tintwell::studio;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: tintwell_render_bench IN FROM TO JOBS RUNS\n");
    return 2;
  }
  try {
    const int jobs = std::atoi(argv[4]), runs = std::atoi(argv[5]);
    studio::Listener quiet;
    studio::HostSetup setup;
    setup.progress = false;
    studio::Session session(setup, quiet);
    studio::ConversionSettings settings;
    settings.from = argv[2];
    settings.to = argv[3];
    const studio::PreparedWork work = studio::PrepareConversion(session, settings, nullptr);
    const studio::Image input = studio::ReadImage(argv[1]);
    // As RunJob runs a job of more than one thread: its pool installed, the worker holding a slot.
    studio::WorkPool pool{jobs};
    const studio::PoolInstallation installed(pool, jobs);
    const studio::ComputeSlot slot;
    studio::FrameBuffers buffers;
    // The output's rows, as the job's bands take them from the output world (here all of them at once).
    studio::Image result = input;
    double first = 0, best = 1e9;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      session.PrepareWorlds(work.pipeline, input.width, input.height, 32, buffers);
      studio::RowsToWorld(input, input.data.data(), studio::Session::InputWorld(buffers, 32));
      session.RenderWorlds(work.pipeline, 0, buffers);
      studio::WorldToRows(studio::Session::OutputWorld(buffers, 32), result, result.data.data());
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (i == 0) first = seconds;
      if (seconds < best) best = seconds;
    }
    std::printf("{\"first\": %.6f, \"best\": %.6f}\n", first, best);
    return session.Close();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tintwell_render_bench: %s\n", error.what());
    return 1;
  }
}
