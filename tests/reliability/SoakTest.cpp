// Soak: eight threads render frames of both effects with random settings and depths through the
// loaded module while the test's thread saves and reopens other instances; every frame must equal
// the same frame rendered alone, and at the end nothing is alive and memory has not grown.
// TINTWELL_SOAK_FRAMES sets the frames per thread (default 40; the long run uses 200).
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "converter/ConverterParams.h"
#include "converter/SequenceData.h"
#include "tests/support/HostFixture.h"
#include "tests/support/Icc.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines the macros tested above under a sanitizer, while Clang answers through
// __has_feature. That test sits in a nested #if because a preprocessor without __has_feature could
// not parse the call in the same condition.
#define TINTWELL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TINTWELL_SANITIZED 1
#endif
#endif

namespace {

using tintwell::test::HostTest;
using tintwell::test::kConverterMatchName;
using tintwell::test::kToneMapMatchName;

constexpr int kThreads = 8;
constexpr int32_t kWidth = 64, kHeight = 32;
// The render threads choose a depth by index with % 3, so a change in the number of entries must
// be matched there.
constexpr int kDepths[] = {8, 16, 32};

// An unset variable, text that atoi reads as 0, zero and negative numbers all give 40; "200" gives
// 200.
int FramesPerThread() {
  const char* env = std::getenv("TINTWELL_SOAK_FRAMES");
  const int frames = env ? std::atoi(env) : 0;
  return frames > 0 ? frames : 40;
}

// The first two fields of statm are the total and the resident size in pages, so the first is read
// only to reach the second. With 4096-byte pages, 5000 resident pages give 20,480,000. An
// unreadable file gives 0.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * std::size_t(::sysconf(_SC_PAGESIZE));
}

// Copies the pixels row by row and leaves out what lies between the end of a row and rowbytes, so
// two worlds compare equal whatever their padding holds. At 8 bits a 64 x 32 world gives 8192
// bytes.
std::vector<uint8_t> Bytes(const PF_EffectWorld& world, std::size_t pixel_bytes) {
  std::vector<uint8_t> bytes;
  for (int32_t y = 0; y < world.height; ++y) {
    const auto* row = static_cast<const uint8_t*>(world.data) + std::ptrdiff_t(y) * world.rowbytes;
    bytes.insert(bytes.end(), row, row + std::size_t(world.width) * pixel_bytes);
  }
  return bytes;
}

// A stored record whose input profile is these ICC bytes (header fields big-endian, as saved).
std::vector<uint8_t> EmbeddedRecord(const std::vector<uint8_t>& icc) {
  std::vector<uint8_t> record(kSequenceHeaderSize, 0);
  const auto put = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) record[at + std::size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  put(4, 1);                                   // flattened
  put(8, uint32_t(kChoiceEmbeddedSlot1));
  put(12, uint32_t(kChoiceWorkingSpace));
  // The text is exactly 24 characters and is copied without a terminator; the zero fill above
  // supplies the byte after it. The test gives the same text to the profile as its description.
  std::memcpy(record.data() + 16, "Soak Only In The Project", 24);
  // Must equal the number of bytes appended after the header.
  put(528, uint32_t(icc.size()));
  record.insert(record.end(), icc.begin(), icc.end());
  return record;
}

class SoakTest : public HostTest {
 protected:
  // Neither description matches the one in EmbeddedRecord, so that profile reaches the host only
  // through the stored record.
  void PrepareProfiles(const std::filesystem::path& dir) override {
    tintwell::test::WriteRGBProfile(dir, "wide.icc", tintwell::test::WideGamutLike("Soak Wide Gamut"));
    tintwell::test::WriteRGBProfile(dir, "oprgb.icc", tintwell::test::OpRgbLike("Soak opRGB-like"));
  }

  // A gradient with values past white in float, alpha varying.
  corvane::World Input(int depth) {
    corvane::World world = host().NewWorld(kWidth, kHeight, corvane::PixelFormatForDepth(depth));
    for (int32_t y = 0; y < kHeight; ++y) {
      auto* row = static_cast<uint8_t*>(world->data) + std::ptrdiff_t(y) * world->rowbytes;
      for (int32_t x = 0; x < kWidth; ++x) {
        const float v[4] = {float(y) / kHeight, float(x) / kWidth, float(y) / kHeight, float((x + y) % 7) / 6.0f};
        for (int c = 0; c < 4; ++c) {
          // Channel 0 is alpha and stays at most 31/32 at every depth. Only float colors are
          // tripled; the integer conversions below would overflow above 1.
          const float s = c == 0 ? v[0] : depth == 32 ? v[c] * 3.0f : v[c];
          // Adding 0.5 rounds to nearest before the cast truncates: 0.5 becomes 128 here and 16384
          // at 16 bits.
          if (depth == 8) row[x * 4 + c] = uint8_t(s * 255.0f + 0.5f);
          else if (depth == 16) reinterpret_cast<uint16_t*>(row)[x * 4 + c] = uint16_t(s * 32768.0f + 0.5f);
          else reinterpret_cast<float*>(row)[x * 4 + c] = s;
        }
      }
    }
    return world;
  }
};

TEST_F(SoakTest, ThreadsRenderBothEffectsWhileOtherInstancesAreSavedAndReopened) {
  // A fixed seed, so a failing mix of settings can be produced again with the same library and
  // menus.
  std::mt19937 random(20261222);
  corvane::Composition& comp = host().NewProject("soak").AddComposition("Comp 1");
  // Instances with random settings: converters on every kind of choice, HDR effects at random amounts.
  std::vector<corvane::EffectInstance*> instances;
  for (int i = 0; i < 6; ++i) {
    corvane::EffectInstance& fx = comp.AddLayer("Converter " + std::to_string(i)).AddEffect(converter());
    ASSERT_EQ(fx.LastErr(), PF_Err_NONE);
    const int32_t items = fx.Param(PARAM_INPUT_PROFILE).popup.item_count;
    std::uniform_int_distribution<int32_t> pick(1, items - 1);   // "Embedded" needs a reopened project
    int32_t in = pick(random), out = pick(random);
    ASSERT_EQ(fx.PickPopup(PARAM_INPUT_PROFILE, in), PF_Err_NONE);
    ASSERT_EQ(fx.PickPopup(PARAM_OUTPUT_PROFILE, out), PF_Err_NONE);
    fx.SetCheckbox(PARAM_LINEARIZE_INPUT, random() % 2);
    fx.SetCheckbox(PARAM_LINEARIZE_OUTPUT, random() % 2);
    fx.SetPopup(PARAM_INTENT, int32_t(1 + random() % 4));
    fx.SetCheckbox(PARAM_BLACK_POINT_COMPENSATION, random() % 2);
    fx.SetPopup(PARAM_SCENE_REFERRED_COMPENSATION, int32_t(1 + random() % 3));
    instances.push_back(&fx);
  }
  // One converter on a profile that came only with a project: its bytes in embedded slot 1.
  {
    corvane::EffectInstance& fx = comp.AddLayer("Embedded").AddEffect(converter());
    ASSERT_EQ(fx.Resetup(EmbeddedRecord(tintwell::test::MakeRGBProfile(
                  tintwell::test::OpRgbLike("Soak Only In The Project")))),
              PF_Err_NONE);
    // The embedded entry is the last item of the menu, which is why the picks above stop at items
    // - 1.
    ASSERT_EQ(fx.PopupValue(PARAM_INPUT_PROFILE), fx.Param(PARAM_INPUT_PROFILE).popup.item_count) << "Embedded";
    instances.push_back(&fx);
  }
  for (int i = 0; i < 3; ++i) {
    corvane::EffectInstance& fx = comp.AddLayer("HDR " + std::to_string(i)).AddEffect(tonemap());
    ASSERT_EQ(fx.LastErr(), PF_Err_NONE);
    fx.SetFloat(1, double(random() % 101));
    instances.push_back(&fx);
  }

  // The other project, saved and reopened while the frames render.
  corvane::Project& other = host().NewProject("other");
  {
    corvane::Composition& other_comp = other.AddComposition("Comp 1");
    corvane::EffectInstance& a = other_comp.AddLayer("A").AddEffect(converter());
    ASSERT_EQ(a.PickPopup(PARAM_INPUT_PROFILE, 4), PF_Err_NONE);
    ASSERT_EQ(a.PickPopup(PARAM_OUTPUT_PROFILE, a.Param(PARAM_OUTPUT_PROFILE).popup.item_count - 2), PF_Err_NONE);
    // The value checked after the last reopen.
    other_comp.AddLayer("B").AddEffect(tonemap()).SetFloat(1, 55.0);
  }

  std::map<int, corvane::World> inputs;
  for (int depth : kDepths) inputs.emplace(depth, Input(depth));
  // Every frame rendered alone first: what each threaded frame must equal.
  std::map<std::pair<std::size_t, int>, std::vector<uint8_t>> expected;
  for (std::size_t i = 0; i < instances.size(); ++i)
    for (int depth : kDepths) {
      // Ten instances at three depths give 30 reference frames. Each output world ends with its
      // iteration, so none of them is in the live count taken below.
      corvane::World out = host().NewWorld(kWidth, kHeight, corvane::PixelFormatForDepth(depth));
      ASSERT_EQ(instances[i]->Render(*inputs.at(depth), *out), PF_Err_NONE) << instances[i]->layer().name();
      expected[{i, depth}] = Bytes(*out, out.pixel_bytes());
    }
  host().SetCallLogging(false);
  host().ClearErrorLog();   // a random pick of a separator line is reported as unresolvable
  const corvane::LiveCounts warm = host().Live();

  const int frames = FramesPerThread();
  std::atomic<int> failures{0}, rendered{0};
  std::atomic<bool> rendering{true};
  // Touched by the test's thread alone, hence not atomic. A zero warm_resident also means that no
  // sample has been taken yet.
  std::size_t warm_resident = 0, warm_in_use = 0;
  std::atomic<int> warmed{0};
  // Runs on all threads at once over the same instances, inputs and expected frames. The maps are
  // read with at(), which cannot insert, so they need no lock; operator[] could change them.
  // Mismatches are only counted here and are checked after the join.
  const auto render_thread = [&](unsigned seed) {
    std::mt19937 r(seed);
    for (int f = 0; f < frames; ++f) {
      const std::size_t i = r() % instances.size();
      const int depth = kDepths[r() % 3];
      corvane::World out = host().NewWorld(kWidth, kHeight, corvane::PixelFormatForDepth(depth));
      // The frame number is passed although the reference frames were rendered without one, so
      // output that varied with it would count as a failure.
      const PF_Err err = instances[i]->Render(*inputs.at(depth), *out, nullptr, int32_t(f));
      if (err != PF_Err_NONE || Bytes(*out, out.pixel_bytes()) != expected.at({i, depth})) ++failures;
      ++rendered;
      // Reached once per thread: at f = 10 of 40, and at f = 0 when there are fewer than four
      // frames, so warmed always gets to kThreads.
      if (f == frames / 4) ++warmed;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(render_thread, 1000u + unsigned(t));

  const std::filesystem::path file = scratch_dir() / "other.tintwell";
  int saves = 0;
  std::vector<std::string> open_errors;
  corvane::Project* current = &other;
  // Only this thread clears the flag, at the end of a round, so at least one save is tried however
  // fast the frames finish.
  while (rendering.load()) {
    // Sampled once, when every thread has had time to fill caches and allocator pools. If the
    // frames finish before this is seen, the sample stays 0 and the growth checks are skipped.
    if (warmed.load() == kThreads && warm_resident == 0) {
      warm_resident = ResidentBytes();
      warm_in_use = mallinfo2().uordblks;
    }
    try {
      host().SaveProject(*current, file);
      ++saves;
      // The new project is opened before the old one is closed, so both are alive for a moment and
      // each round ends with one. If saving or opening throws, current still names an open project
      // for the checks below.
      corvane::Project& reopened = host().OpenProject(file);
      for (const std::string& e : host().ErrorLog()) open_errors.push_back("round " + std::to_string(saves) + ": " + e);
      host().ClearErrorLog();
      host().CloseProject(*current);
      current = &reopened;
    } catch (const std::exception& error) {
      // Leaving the loop instead of the function matters: unwinding past threads that are not yet
      // joined would end the process.
      open_errors.push_back(error.what());
      break;
    }
    if (rendered.load() == kThreads * frames) rendering = false;
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0) << "frames that failed or differ from the same frame rendered alone";
  EXPECT_EQ(rendered.load(), kThreads * frames);
  EXPECT_GT(saves, 0);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(open_errors.empty()) << open_errors.front();
  // The reopened project keeps its settings through every round.
  ASSERT_EQ(current->Instances().size(), 2u);
  // Instances come in the order they were added: the converter of layer A, then the tone map of
  // layer B.
  EXPECT_EQ(current->Instances()[1]->FloatValue(1), 55.0);
  const std::string info = current->Instances()[0]->DoDialog();
  EXPECT_NE(info.find("Output Profile: "), std::string::npos) << info;

  const corvane::LiveCounts end = host().Live();
  EXPECT_EQ(end.total(), warm.total()) << host().Describe();
  // Stricter than the balance above: the instances are still open here, yet none may hold an
  // engine object.
  EXPECT_EQ(end.engine_objects, 0u) << host().Describe();
  EXPECT_EQ(end.worlds, warm.worlds);
#ifndef TINTWELL_SANITIZED
  // Freed memory is kept by the sanitizers' allocators, so growth is measured only without them.
  if (warm_resident != 0) {
    const std::size_t in_use = mallinfo2().uordblks;
    // The limits are 2 MiB for the heap and 32 MiB for resident memory, which is looser because an
    // allocator may keep freed pages.
    EXPECT_LT(in_use, warm_in_use + (2u << 20)) << "heap in use grew from " << warm_in_use << " to " << in_use;
    EXPECT_LT(ResidentBytes(), warm_resident + (32u << 20)) << "resident memory grew";
  }
#endif
  std::printf("soak: %d threads x %d frames = %d frames, %d saves and reopens; live %zu -> %zu; heap in use %zu -> %zu "
              "bytes, resident %zu -> %zu KiB\n",
              kThreads, frames, rendered.load(), saves, warm.total(), end.total(), warm_in_use, std::size_t(mallinfo2().uordblks),
              warm_resident >> 10, ResidentBytes() >> 10);
}

}  // namespace
