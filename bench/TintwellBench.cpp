// tintwell_bench: one 3840x2160 ARGB frame, sRGB -> Display P3, relative colorimetric, one thread,
// through the loaded module and the reference host, with the peers in the same run: lcms2 called
// directly on the same frame, memcpy of the frame, the engine's own apply, transform building, and
// a LUT-based pair. After the run: ratios, and one SUMMARY line for scripts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSession.h"
#include "platform/kro/Engine.h"
#include "platform/kro/KROProcs.h"
#include "platform/kro/TransformCache.h"

namespace bench {
namespace {

// The depths that RegisterAll registers and PrintRatios reads back, so both go through the same
// list.
constexpr int kDepths[] = {8, 16, 32};

// These words become part of the benchmark names and of the CHECK keys. PrintRatios finds its
// times through the same function, so a renamed pair stays consistent, but scripts that filter by
// name would notice.
const char* PairName(Pair pair) {
  switch (pair) {
    case Pair::Matrix:
      return "matrix";
    case Pair::Lut:
      return "lut";
    case Pair::LutToMatrix:
      return "lut_to_matrix";
    case Pair::MatrixToLut:
      return "matrix_to_lut";
  }
  return "";
}

// To be called after the timed loop, when the iteration count is final. One iteration is 8294400
// pixels, so 0.1 s a frame reads as about 83M/s.
void CountPixels(benchmark::State& state) {
  // items_per_second is pixels a second: "70M/s" reads as 70 Mpixel/s.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPixels));
}

// Runs a benchmark body; anything it throws skips the benchmark with the message.
void Guarded(benchmark::State& state, const std::function<void()>& body) {
  // An exception that left the benchmark function would end the whole run, and with it the results
  // still to come.
  try {
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void Memcpy(benchmark::State& state, int depth) {
  Guarded(state, [&] {
    // Session and frames are fetched before the loop, so that making and filling them is not
    // timed.
    Frames& frames = Session::Get().FramesFor(depth);
    const std::size_t bytes = kPixels * PixelBytes(depth);
    for (auto _ : state) {
      std::memcpy(frames.peer_out.data(), frames.in->data, bytes);
      // Tells the compiler that the written memory may be read, so that it cannot drop the copy.
      benchmark::ClobberMemory();
    }
    CountPixels(state);
  });
}

// lcms2 on the frame, row by row; with cmsFLAGS_NOCACHE it does not keep the last pixel's result
// (faster on data where neighbours differ, as on grain and noise).
void Lcms2Direct(benchmark::State& state, Pair pair, int depth, uint32_t flags) {
  Guarded(state, [&] {
    Session& session = Session::Get();
    Frames& frames = session.FramesFor(depth);
    // Made once, outside the timed loop; the cost of making it is measured by BuildLcms2.
    Transform transform = session.MakeLcmsTransform(pair, depth, flags);
    const std::size_t row_bytes = frames.row_bytes();
    for (auto _ : state) {
      for (int r = 0; r < kHeight; ++r) {
        // The peer gets its own input view and output buffer, so the module's last output in
        // frames.out stays as it was.
        cmsDoTransform(transform.get(), frames.peer_input() + r * row_bytes, frames.peer_out.data() + r * row_bytes,
                       kWidth);
      }
      benchmark::ClobberMemory();
    }
    CountPixels(state);
  });
}

// Smart pre-render and smart render of one frame, as the host sends them.
void ModuleRender(benchmark::State& state, corvane::EffectInstance* fx, Pair pair, int depth, bool check) {
  Guarded(state, [&] {
    Session& session = Session::Get();
    // When the module failed to load, fx may be null, so this test has to come before any use of
    // it.
    if (!session.module_error().empty()) {
      state.SkipWithError(session.module_error().c_str());
      return;
    }
    Frames& frames = session.FramesFor(depth);
    corvane::RenderResult result;
    bool failed = false;
    for (auto _ : state) {
      // What gets converted is decided by fx and its settings. The pair argument only names the
      // check and picks the profiles for Exactness, which is why the HDR and delivery runs can
      // pass Pair::Matrix with check off.
      if (const PF_Err err = fx->Render(*frames.in, *frames.out, &result); err != PF_Err_NONE) {
        const std::string message = "render failed with error " + std::to_string(err) +
                                    (result.message().empty() ? "" : ": " + result.message());
        state.SkipWithError(message.c_str());
        failed = true;
        // SkipWithError does not leave a range-for loop by itself, so the loop is ended by hand,
        // and the flag keeps the pixel count and the check from using a failed frame.
        break;
      }
    }
    if (failed) return;
    CountPixels(state);
    if (check) {
      // Runs after the loop, when the timer has stopped, so its cost is not in the result. The
      // benchmark function is called again for each repetition; the key stays the same, so the
      // last text replaces the earlier ones.
      session.checks()[std::string("module_convert/") + PairName(pair) + "/" + std::to_string(depth)] =
          Exactness(session, pair, depth);
    }
  });
}

// The engine's apply alone, row by row, with a transform built before the loop: what the module
// costs beyond it is the module's overhead.
void EngineApply(benchmark::State& state, int depth) {
  Guarded(state, [&] {
    Session& session = Session::Get();
    Frames& frames = session.FramesFor(depth);
    std::string error;
    // Borrowed from the session, which keeps it for later runs, so it is not released here.
    KROTransform transform = session.EngineTransform(depth, &error);
    if (!transform) {
      state.SkipWithError(error.c_str());
      return;
    }
    const uint32_t layout = EngineLayout(depth);
    const auto* in = static_cast<const uint8_t*>(frames.in->data);
    // The engine reads and writes the host's worlds directly, in the host's own 16-bit range, as
    // the module's frames do. This overwrites the module's last output.
    auto* out = static_cast<uint8_t*>(frames.out->data);
    const std::size_t row_bytes = frames.row_bytes();
    // One row is applied before the timing starts, so that the tables the engine builds for a
    // layout on first use do not count as apply time.
    KRO_Error failed = KRO_ApplyTransformProc2(transform, in, out, kWidth, layout, layout, &session.engine().options);
    for (auto _ : state) {
      for (int r = 0; r < kHeight; ++r) {
        // Errors are merged with OR to keep the loop free of branches. The result tells only that
        // some call failed, not which code it gave, hence the general message below.
        failed |= KRO_ApplyTransformProc2(transform, in + r * row_bytes, out + r * row_bytes, kWidth, layout, layout,
                                          &session.engine().options);
      }
      benchmark::ClobberMemory();
    }
    if (failed != kKRO_Err_None) {
      state.SkipWithError("the engine's apply reported an error");
      return;
    }
    CountPixels(state);
  });
}

void BuildLcms2(benchmark::State& state, int depth) {
  Guarded(state, [&] {
    Session& session = Session::Get();
    for (auto _ : state) {
      // The transform is destroyed at the end of each iteration, so the time covers making and
      // deleting it.
      Transform transform = session.MakeLcmsTransform(Pair::Matrix, depth);
      benchmark::DoNotOptimize(transform.get());
    }
  });
}

// What the module does every frame: make the transform, use it (the engine builds a layout on first
// use), give it back. Cold: the engine's cache of built transforms emptied first, so that the
// transform and its tables for the layout are made from the profiles.
void BuildEngineTransform(benchmark::State& state, int depth, bool cold) {
  Guarded(state, [&] {
    Session& session = Session::Get();
    std::string error;
    // Called for its side effect: it fetches the two profiles that the loop below reads from
    // engine(). The transform it returns is not used here.
    if (!session.EngineTransform(depth, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const EngineHandles& engine = session.engine();
    const uint32_t layout = EngineLayout(depth);
    // Sixteen bytes hold one ARGB pixel at the largest depth, four 4-byte floats, so one pixel is
    // enough to make the engine build its tables at any depth.
    alignas(16) uint8_t in[16] = {}, out[16] = {};
    KRO_Error failed = kKRO_Err_None;
    for (auto _ : state) {
      // This is inside the timed loop, so emptying the cache is part of the cold figure.
      if (cold) session.host().engine().Transforms().Clear();
      KROTransform transform = nullptr;
      failed |= KRO_MakeColorTransformProc2(&transform, engine.source, engine.destination,
                                            kKRO_Intent_RelativeColorimetric, &engine.options);
      if (transform) {
        failed |= KRO_ApplyTransformProc2(transform, in, out, 1, layout, layout, &engine.options);
        // Each transform made in the loop is given back in the same iteration; otherwise they
        // would pile up and appear in Finish's count of what is left alive.
        KRO_UnReferenceTransformProc2(transform);
      }
      benchmark::DoNotOptimize(out);
    }
    if (failed != kKRO_Err_None) state.SkipWithError("the engine could not build the transform");
  });
}
void BuildEngine(benchmark::State& state, int depth) { BuildEngineTransform(state, depth, false); }
void BuildEngineCold(benchmark::State& state, int depth) { BuildEngineTransform(state, depth, true); }

// Builds names such as "build/engine/8" and, with a pair, "module_convert/lut/16". RegisterAll and
// PrintRatios must pass the same kind, or the lookup finds nothing and the table shows n/a.
std::string Name(const char* kind, int depth) { return std::string(kind) + "/" + std::to_string(depth); }
std::string Name(const char* kind, Pair pair, int depth) {
  return std::string(kind) + "/" + PairName(pair) + "/" + std::to_string(depth);
}

// The statistic registered as "min". It must not be given an empty list, since it dereferences the
// smallest element.
double Fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

void RegisterAll() {
  // The instance pointers are read from the session now and stored in the benchmarks, so the
  // session must not be finished before they have run.
  Session& session = Session::Get();
  // Going depth by depth lets the benchmarks of one depth share their frames; mixing the depths
  // would make FramesFor rebuild and refill them at each change.
  for (int depth : kDepths) {
    auto frame = [](benchmark::internal::Benchmark* b) {
      // Wall-clock time is used, so waiting counts as well as computing. The name "min" is the one
      // ReportRuns looks for, so the two must change together.
      b->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", Fastest);
    };
    frame(benchmark::RegisterBenchmark(Name("memcpy", depth).c_str(), Memcpy, depth));
    // The two lcms2 variants of a pair differ only in the flag, and PrintRatios takes the faster,
    // so that the module is compared with lcms2 at its best for this data.
    frame(benchmark::RegisterBenchmark(Name("lcms2", Pair::Matrix, depth).c_str(), Lcms2Direct, Pair::Matrix, depth,
                                       0u));
    frame(benchmark::RegisterBenchmark(Name("lcms2_nocache", Pair::Matrix, depth).c_str(), Lcms2Direct, Pair::Matrix,
                                       depth, uint32_t(cmsFLAGS_NOCACHE)));
    frame(benchmark::RegisterBenchmark(Name("engine_apply", Pair::Matrix, depth).c_str(), EngineApply, depth));
    frame(benchmark::RegisterBenchmark(Name("module_convert", Pair::Matrix, depth).c_str(), ModuleRender,
                                       session.converter(Pair::Matrix), Pair::Matrix, depth, true));
    frame(benchmark::RegisterBenchmark(Name("module_hdr", depth).c_str(), ModuleRender, session.hdr(), Pair::Matrix,
                                       depth, false));
    // HDR delivery from a float plate: the speed beside sRGB -> Display P3 on the same frame.
    if (depth == 32) {
      // Registered for float only and without a check, because Exactness knows only the four sRGB
      // to Display P3 pairs.
      frame(benchmark::RegisterBenchmark(Name("module_delivery_pq", depth).c_str(), ModuleRender, session.delivery(),
                                         Pair::Matrix, depth, false));
    }
    frame(benchmark::RegisterBenchmark(Name("lcms2", Pair::Lut, depth).c_str(), Lcms2Direct, Pair::Lut, depth, 0u));
    frame(benchmark::RegisterBenchmark(Name("lcms2_nocache", Pair::Lut, depth).c_str(), Lcms2Direct, Pair::Lut, depth,
                                       uint32_t(cmsFLAGS_NOCACHE)));
    frame(benchmark::RegisterBenchmark(Name("module_convert", Pair::Lut, depth).c_str(), ModuleRender,
                                       session.converter(Pair::Lut), Pair::Lut, depth, true));
    for (Pair pair : {Pair::LutToMatrix, Pair::MatrixToLut}) {
      frame(benchmark::RegisterBenchmark(Name("lcms2", pair, depth).c_str(), Lcms2Direct, pair, depth, 0u));
      frame(benchmark::RegisterBenchmark(Name("lcms2_nocache", pair, depth).c_str(), Lcms2Direct, pair, depth,
                                         uint32_t(cmsFLAGS_NOCACHE)));
      frame(benchmark::RegisterBenchmark(Name("module_convert", pair, depth).c_str(), ModuleRender,
                                         session.converter(pair), pair, depth, true));
    }
    // Registered apart from the lambda above because building a transform is shown in
    // microseconds, not milliseconds.
    benchmark::RegisterBenchmark(Name("build/lcms2", depth).c_str(), BuildLcms2, depth)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
    benchmark::RegisterBenchmark(Name("build/engine", depth).c_str(), BuildEngine, depth)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
    benchmark::RegisterBenchmark(Name("build_cold/engine", depth).c_str(), BuildEngineCold, depth)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->ComputeStatistics("min", Fastest);
  }
}

// The console table, and what the run measured, kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  using benchmark::ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Single runs, and the "min" of repeated runs: the least disturbed figure of each.
      const bool single = run.run_type == Run::RT_Iteration;
      // With --benchmark_display_aggregates_only, as main sets it by default, the reporter
      // receives no single runs, and the "min" row is what brings the time. With one repetition
      // there are no aggregates and the single run does.
      const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      // Skipped benchmarks, and aggregates such as the mean or the deviation, stay out of the
      // ratios. The last test also guards the division below.
      if (run.error_occurred || !(single || fastest) || run.iterations <= 0) continue;
      // The accumulated time covers all iterations: 0.96 s over 10 of them is stored as 0.096 s.
      const double seconds = run.real_accumulated_time / double(run.iterations);
      // function_name is the registered name without the parts the library adds, such as
      // "/real_time", so it matches what Name() builds. emplace keeps an existing entry, and the
      // next line lowers it if this run was faster.
      auto [it, inserted] = seconds_.emplace(run.run_name.function_name, seconds);
      if (!inserted) it->second = std::min(it->second, seconds);
    }
    // The base class still gets every run, including those left out of the ratios, so the console
    // table is complete.
    benchmark::ConsoleReporter::ReportRuns(runs);
  }

  // Gives nothing for a benchmark that was filtered out, skipped or failed, and for a time of 0,
  // so the ratios built on it never divide by zero.
  std::optional<double> Seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    if (it == seconds_.end() || it->second <= 0) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

// Writes 1.234 with precision 2 and "x" as "1.23x". A missing value becomes "n/a" without the
// suffix.
std::string Fixed(std::optional<double> value, int precision, const char* suffix) {
  if (!value) return "n/a";
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(precision);
  out << *value << suffix;
  return out.str();
}

// The faster of two times, of those measured.
std::optional<double> Faster(std::optional<double> a, std::optional<double> b) {
  // One missing time does not lose the comparison: if a filter left out one lcms2 variant, the
  // other one is used.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// a / b of two times, when both were measured.
std::optional<double> Over(std::optional<double> a, std::optional<double> b) {
  // The order of the arguments sets the meaning: peer time over module time is above 1 when the
  // module is faster.
  if (!a || !b) return std::nullopt;
  return *a / *b;
}

// Turns the stored times into the table, the notes and the SUMMARY line. It reads the session for
// the profile source, the module error and the checks, so it has to run before Session::Finish.
void PrintRatios(const RatioReporter& r, std::ostream& out) {
  Session& session = Session::Get();
  out << "\nRatios of one run: " << kWidth << "x" << kHeight
      << " ARGB frame, one thread, sRGB IEC61966-2.1 -> Display P3, relative colorimetric.\n"
      << "lcms2 " << LCMS_VERSION << " called directly (copy alpha, row by row; default flags and cmsFLAGS_NOCACHE,\n"
      << "the faster of the two counts) on " << session.profile_source() << ".\n"
      << "The float frame is a scene-referred plate: highlights up to 16, negatives and a few NaNs.\n"
      << "Each time is the fastest of the repetitions. Speed ratios are peer time / module time (above 1:\n"
      << "the module is faster).\n\n";
  std::ostringstream summary;
  summary << "SUMMARY";
  char line[360];
  // One format serves the heading and the rows, so the columns line up. The values come as ready
  // text, which lets "n/a" take the place of a number. A new column needs a change in the format,
  // the heading and the row, in the same order.
  const char* format = "%-6s %12s %10s %10s %10s %12s %12s %14s %14s %10s %12s %12s\n";
  std::snprintf(line, sizeof line, format, "depth", "module Mpx/s", "vs lcms2", "(default)", "vs memcpy", "HDR / conv.",
                "LUT vs lcms2", "LUT>mtx lcms2", "mtx>LUT lcms2", "overhead", "build/frame", "cold build");
  out << line;
  for (int depth : kDepths) {
    const auto convert = r.Seconds(Name("module_convert", Pair::Matrix, depth));
    const auto lcms2_default = r.Seconds(Name("lcms2", Pair::Matrix, depth));
    const auto lcms2_nocache = r.Seconds(Name("lcms2_nocache", Pair::Matrix, depth));
    const auto lcms2 = Faster(lcms2_default, lcms2_nocache);
    const auto memcpy_time = r.Seconds(Name("memcpy", depth));
    const auto hdr = r.Seconds(Name("module_hdr", depth));
    const auto lut = r.Seconds(Name("module_convert", Pair::Lut, depth));
    const auto lut_lcms2 = Faster(r.Seconds(Name("lcms2", Pair::Lut, depth)), r.Seconds(Name("lcms2_nocache", Pair::Lut, depth)));
    const auto lut_to_matrix = r.Seconds(Name("module_convert", Pair::LutToMatrix, depth));
    const auto lut_to_matrix_lcms2 = Faster(r.Seconds(Name("lcms2", Pair::LutToMatrix, depth)),
                                            r.Seconds(Name("lcms2_nocache", Pair::LutToMatrix, depth)));
    const auto lut_to_matrix_ratio = Over(lut_to_matrix_lcms2, lut_to_matrix);
    // The ratios against the default flags of the two mixed pairs go only into the SUMMARY line,
    // not the table.
    const auto lut_to_matrix_default = Over(r.Seconds(Name("lcms2", Pair::LutToMatrix, depth)), lut_to_matrix);
    const auto matrix_to_lut = r.Seconds(Name("module_convert", Pair::MatrixToLut, depth));
    const auto matrix_to_lut_ratio = Over(Faster(r.Seconds(Name("lcms2", Pair::MatrixToLut, depth)),
                                                 r.Seconds(Name("lcms2_nocache", Pair::MatrixToLut, depth))),
                                          matrix_to_lut);
    const auto matrix_to_lut_default = Over(r.Seconds(Name("lcms2", Pair::MatrixToLut, depth)), matrix_to_lut);
    const auto apply = r.Seconds(Name("engine_apply", Pair::Matrix, depth));
    const auto build = r.Seconds(Name("build/engine", depth));
    const auto cold = r.Seconds(Name("build_cold/engine", depth));
    const auto lcms2_build = r.Seconds(Name("build/lcms2", depth));
    std::optional<double> mpx, overhead, build_share, cold_ms;
    // 8.2944 million pixels over the frame time: 0.1 s gives 82.9 Mpx/s.
    if (convert) mpx = double(kPixels) / 1e6 / *convert;
    // The share of the module's frame time that the bare engine apply does not explain: 0.100 s
    // against 0.090 s gives 10%.
    if (convert && apply) overhead = 100.0 * (*convert - *apply) / *convert;
    // Both times are in seconds, whatever unit the console shows: a build of 50 microseconds in a
    // frame of 0.1 s is 0.050%.
    if (build && convert) build_share = 100.0 * *build / *convert;
    if (cold) cold_ms = *cold * 1e3;
    const auto vs_lcms2 = Over(lcms2, convert), vs_default = Over(lcms2_default, convert);
    const auto vs_memcpy = Over(memcpy_time, convert);
    // These two run in opposite directions: the HDR figure is above 1 when HDR is slower than the
    // converter, the LUT figure when the module is faster than lcms2.
    const auto hdr_ratio = Over(hdr, convert), lut_ratio = Over(lut_lcms2, lut);
    // lcms2's build time over the engine's cold one, so above 1 means the engine builds faster.
    const auto cold_ratio = Over(lcms2_build, cold);
    std::snprintf(line, sizeof line, format, (std::to_string(depth) + "-bit").c_str(), Fixed(mpx, 1, "").c_str(),
                  Fixed(vs_lcms2, 2, "x").c_str(), Fixed(vs_default, 2, "x").c_str(), Fixed(vs_memcpy, 3, "x").c_str(),
                  Fixed(hdr_ratio, 2, "x").c_str(), Fixed(lut_ratio, 2, "x").c_str(),
                  Fixed(lut_to_matrix_ratio, 2, "x").c_str(), Fixed(matrix_to_lut_ratio, 2, "x").c_str(),
                  Fixed(overhead, 1, "%").c_str(),
                  Fixed(build_share, 3, "%").c_str(), Fixed(cold_ms, 2, " ms").c_str());
    out << line;
    const std::string d = std::to_string(depth);
    // Scripts read these keys and unit suffixes, and the depth is part of each key, as in
    // "hdr16=". Changing a name or suffix here breaks their parsing even though the table looks
    // the same.
    summary << " convert" << d << "=" << Fixed(vs_lcms2, 2, "x_lcms2") << " convert" << d
            << "_default=" << Fixed(vs_default, 2, "x_lcms2_default_flags") << " convert" << d
            << "_memcpy=" << Fixed(vs_memcpy, 3, "x") << " hdr" << d << "=" << Fixed(hdr_ratio, 2, "x_convert_time")
            << " lut" << d << "=" << Fixed(lut_ratio, 2, "x_lcms2") << " lut_to_matrix" << d << "="
            << Fixed(lut_to_matrix_ratio, 2, "x_lcms2") << " lut_to_matrix" << d << "_default="
            << Fixed(lut_to_matrix_default, 2, "x_lcms2_default_flags") << " matrix_to_lut" << d << "="
            << Fixed(matrix_to_lut_ratio, 2, "x_lcms2") << " matrix_to_lut" << d << "_default="
            << Fixed(matrix_to_lut_default, 2, "x_lcms2_default_flags") << " overhead" << d << "="
            << Fixed(overhead, 1, "%") << " build" << d << "=" << Fixed(build_share, 3, "%_frame") << " cold" << d
            << "=" << Fixed(cold_ms, 2, "ms/") << Fixed(cold_ratio, 2, "x_lcms2_build");
  }
  {
    // HDR delivery: ACEScg float -> Rec. 2100 PQ against sRGB -> Display P3 float, the same frame.
    const auto pq = r.Seconds(Name("module_delivery_pq", 32));
    const auto convert = r.Seconds(Name("module_convert", Pair::Matrix, 32));
    std::optional<double> pq_mpx;
    if (pq) pq_mpx = double(kPixels) / 1e6 / *pq;
    // Converter time over PQ time: 0.100 s against 0.125 s gives 0.80x, so below 1 means the
    // delivery is slower.
    const auto speed = Over(convert, pq);
    out << "\nHDR delivery, float: ACEScg -> Rec. ITU-R BT.2100 PQ at " << Fixed(pq_mpx, 1, " Mpx/s") << ", "
        << Fixed(speed, 2, "x") << " the speed of sRGB -> Display P3 on the same frame.\n";
    summary << " pq32=" << Fixed(speed, 2, "x_convert32_speed");
  }
  out << "\nvs lcms2 / vs memcpy: speed against lcms2 direct (the faster of its default flags and\n"
         "cmsFLAGS_NOCACHE; (default): against its default flags alone) and against memcpy of the frame; HDR /\n"
         "conv.: HDR render time over converter time; LUT vs lcms2: the LUT-based pair through the module\n"
         "against lcms2 direct; LUT>mtx lcms2: the same for the LUT-based sRGB into the matrix-shaper\n"
         "Display P3 (Lab PCS into XYZ PCS); mtx>LUT lcms2: the matrix-shaper sRGB into the LUT-based Display P3\n"
         "(XYZ PCS into Lab PCS); overhead: module time beyond the engine's own apply; build/frame: building and\n"
         "first use of the engine's transform, as the module does every frame (its transform cache warm), over\n"
         "the module's frame time; cold build: the same with the engine's transform cache emptied first (the\n"
         "SUMMARY adds lcms2's build time over it). On a busy machine the overhead carries the noise of two\n"
         "separate measurements and may come out negative.\n";
  if (!session.module_error().empty()) out << "\nModule not measured: " << session.module_error() << "\n";
  if (!session.checks().empty()) {
    out << "\n";
    // The map sorts its keys as text, so within a pair depth 16 and 32 come before 8.
    for (const auto& [name, text] : session.checks()) out << "CHECK " << name << ": " << text << "\n";
  }
  out << "\n" << summary.str() << "\n";
}

}  // namespace
}  // namespace bench

// Adds default flags, lets the library parse them, builds the session, runs the benchmarks and
// prints the ratios. The exit code is 1 for unknown arguments, a session that cannot be built or
// objects left alive at the end; a skipped benchmark does not change it.
int main(int argc, char** argv) {
  // Five repetitions by default, of which the fastest counts: the machine may be busy.
  std::vector<char*> args(argv, argv + argc);
  // Writable arrays, because argv holds char* and not const char*. They live until main returns,
  // as long as args points at them.
  char repetitions[] = "--benchmark_repetitions=5";
  char aggregates[] = "--benchmark_display_aggregates_only=true";
  // The 23 characters cover the flag's name without its value, so any count given by the user
  // turns off both defaults, including the aggregate-only display.
  if (std::none_of(args.begin() + 1, args.end(),
                   [](const char* a) { return std::strncmp(a, "--benchmark_repetitions", 23) == 0; })) {
    // Placed ahead of the user's arguments, so that a later flag of the same name overrides the
    // display default.
    args.insert(args.begin() + 1, {repetitions, aggregates});
  }
  // Keeps the usual null after the last argument, which argc then leaves out: a call without
  // arguments has the program name and two defaults, so argc is 3.
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // Checked after Initialize has removed the flags it knows and before the costly session is made,
  // so a mistyped flag fails at once.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    // Built here rather than inside the first benchmark, so that a failure to set up is reported
    // once and ends the run.
    bench::Session::Get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tintwell_bench: %s\n", e.what());
    bench::Session::Finish();
    return 1;
  }
  bench::RegisterAll();
  // Colour codes are used only when the output goes to a terminal, so a redirected table stays
  // plain text.
  bench::RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout.flush();
  bench::PrintRatios(reporter, std::cout);
  std::cout.flush();
  // Comes after PrintRatios, whose call to Session::Get would otherwise build a whole new session.
  const int rc = bench::Session::Finish();
  benchmark::Shutdown();
  return rc;
}
