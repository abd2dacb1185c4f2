// Damaged records handed back by a project: re-setup mends stored records, succeeds with the message
// shown, and leaves an instance that still works; a record in memory form is left as it is; nothing
// reads outside the record or the catalogue (run under the address sanitizer too).
#include <gtest/gtest.h>

#include <tuple>

#include "tests/converter/ConverterFixture.h"
#include "tests/converter/IccFixtures.h"

namespace tintwell_test {
namespace {

struct DamagedCase {
  const char* what;
  std::vector<uint8_t> bytes;
  int32_t input_after;
  int32_t output_after;
};

std::vector<uint8_t> Foreign() { return MakeRgbProfile("Only In The Saved Project", 0, 2.4); }

std::vector<uint8_t> WithWord(std::vector<uint8_t> bytes, std::size_t offset, uint32_t big_endian_value) {
  WriteBigEndian32(bytes, offset, big_endian_value);
  return bytes;
}

std::vector<uint8_t> NativeRecord(int32_t input, int32_t output) {
  std::vector<uint8_t> bytes(548, 0);
  WriteNative32(bytes, 8, static_cast<uint32_t>(input));
  WriteNative32(bytes, 12, static_cast<uint32_t>(output));
  return bytes;
}

std::vector<uint8_t> Short(std::size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  if (size >= 8) WriteBigEndian32(bytes, 4, 1);
  return bytes;
}

std::vector<DamagedCase> Cases() {
  const std::vector<uint8_t> p = Foreign();
  const uint32_t n = static_cast<uint32_t>(p.size());
  return {
      {"slot 1 longer than the record", WithWord(MakeFlatRecord(-2, -1, p, {}), 528, n + 1000), -1, -1},
      {"slot 1 size near 4 GiB", WithWord(MakeFlatRecord(-2, -1, p, {}), 528, 0xFFFFFFFFu), -1, -1},
      {"slot sizes that wrap around", WithWord(WithWord(MakeFlatRecord(-2, -3, p, p), 528, 0xFFFFFFF0u), 532, 0x20),
       -1, -1},
      {"slot 2 past the end, slot 1 sound", WithWord(MakeFlatRecord(-2, -3, p, p), 532, 2 * n), -2, -1},
      {"stored input choice beyond the list", MakeFlatRecord(5000, -1, {}, {}), -1, -1},
      {"unknown negative code", MakeFlatRecord(-7, -1, {}, {}), -1, -1},
      {"embedded codes without bytes", MakeFlatRecord(-2, -3, {}, {}), -1, -1},
      {"input naming an empty slot 2", MakeFlatRecord(-3, -1, p, {}), -1, -1},
      {"record shorter than its header", Short(100), -1, -1},
      {"record of three bytes", Short(3), -1, -1},
  };
}

class DamagedRecordTest : public ConverterTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DamagedRecordTest, ResetupReportsItAndTheInstanceStillWorks) {
  const DamagedCase c = Cases().at(GetParam());
  SCOPED_TRACE(c.what);
  StartHost();
  corvane::EffectInstance& fx = NewConverter();

  // The mended instance works: the command succeeds, with the message shown.
  EXPECT_EQ(fx.Resetup(c.bytes), PF_Err_NONE);
  const PF_OutData out = fx.OutOf(PF_Cmd_SEQUENCE_RESETUP);
  EXPECT_TRUE(out.reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
  EXPECT_NE(std::string(out.message).find("damaged"), std::string::npos) << out.message;

  const RecordFields r = Record(fx);
  EXPECT_GE(r.size, 544u);
  EXPECT_EQ(r.flattened, 0u);
  EXPECT_EQ(r.inputChoice, c.input_after);
  EXPECT_EQ(r.outputChoice, c.output_after);
  EXPECT_LE(544u + r.embeddedSize1 + r.embeddedSize2, r.size);

  // Everything an instance does afterwards works on the mended record.
  EXPECT_EQ(fx.UpdateParamsUI(), PF_Err_NONE);
  PF_Err err = -1;
  EXPECT_FALSE(fx.DoDialog(&err).empty());
  EXPECT_EQ(err, PF_Err_NONE);
  corvane::World in = host().NewWorld(4, 2, PixelFormat_ARGB8);
  corvane::World out_world = host().NewWorld(4, 2, PixelFormat_ARGB8);
  EXPECT_EQ(fx.Render(*in, *out_world), PF_Err_NONE);
  EXPECT_EQ(fx.PickPopup(PARAM_OUTPUT_PROFILE, 3), PF_Err_NONE);
  const std::vector<uint8_t> flat = fx.Flatten(&err);
  EXPECT_EQ(err, PF_Err_NONE);
  // The record saved now is sound: opening it again reports nothing.
  EXPECT_EQ(fx.Resetup(flat), PF_Err_NONE);
}

INSTANTIATE_TEST_SUITE_P(Records, DamagedRecordTest, ::testing::Range<std::size_t>(0, Cases().size()));

// A host that does not tell handle sizes: no size callback, or one that answers 0.
enum class UnknownSize { kNoCallback, kCallbackAnswersZero };

// Records whose sizes cannot be checked against the handle: a slot is taken only where the ICC size
// field at its start agrees with its stored size (under 64 MiB). The rest is dropped as on a record
// known to be short, and nothing past the record is read (each case's record is exactly its bytes).
struct UnknownSizeCase {
  const char* what;
  std::vector<uint8_t> bytes;
  bool damaged;
  int32_t input_after;
  int32_t output_after;
};

std::vector<UnknownSizeCase> UnknownSizeCases() {
  // 544 + 596: a 1140-byte record.
  const std::vector<uint8_t> p = MakeRgbProfile("Only In The Saved Project", 596, 2.4);
  const uint32_t n = static_cast<uint32_t>(p.size());
  constexpr uint32_t k64MiB = 64u << 20;
  // A profile whose own size field claims what its slot claims, beyond the cap.
  std::vector<uint8_t> huge = p;
  WriteBigEndian32(huge, 0, k64MiB + 4);
  return {
      {"sound record", MakeFlatRecord(-2, -3, p, p), false, -2, -3},
      {"1140-byte record claiming a 64 MiB slot", WithWord(MakeFlatRecord(-2, -1, p, {}), 528, k64MiB), true, -1, -1},
      {"slot 1 size near 4 GiB", WithWord(MakeFlatRecord(-2, -1, p, {}), 528, 0xFFFFFFFFu), true, -1, -1},
      {"slot 1 a little longer than its profile", WithWord(MakeFlatRecord(-2, -1, p, {}), 528, n + 4), true, -1, -1},
      {"slot 1 shorter than its profile", WithWord(MakeFlatRecord(-2, -3, p, p), 528, n - 4), true, -1, -1},
      {"slot 2 claiming 64 MiB behind a sound slot 1", WithWord(MakeFlatRecord(-2, -3, p, p), 532, k64MiB), true, -2,
       -1},
      {"slot and ICC size field agreeing beyond the cap",
       WithWord(MakeFlatRecord(-2, -1, huge, {}), 528, k64MiB + 4), true, -1, -1},
      {"slot too short for an ICC header", MakeFlatRecord(-2, -1, std::vector<uint8_t>(p.begin(), p.begin() + 64), {}),
       true, -1, -1},
  };
}

class UnknownSizeRecordTest : public ConverterTest,
                              public ::testing::WithParamInterface<std::tuple<std::size_t, UnknownSize>> {};

TEST_P(UnknownSizeRecordTest, OnlySlotsThatVouchForTheirSizeAreRead) {
  const UnknownSizeCase c = UnknownSizeCases().at(std::get<0>(GetParam()));
  const UnknownSize how = std::get<1>(GetParam());
  SCOPED_TRACE(c.what);
  StartHost();
  corvane::EffectInstance& fx = NewConverter();
  if (how == UnknownSize::kNoCallback) {
    host().util_callbacks().handle_size = nullptr;
  } else {
    host().util_callbacks().handle_size = [](HostHandle) -> uint64_t { return 0; };
  }
  EXPECT_EQ(fx.Resetup(c.bytes), PF_Err_NONE);
  const PF_OutData out = fx.OutOf(PF_Cmd_SEQUENCE_RESETUP);
  EXPECT_EQ((out.reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) != 0, c.damaged) << out.message;
  const RecordFields r = Record(fx);
  EXPECT_EQ(r.inputChoice, c.input_after);
  EXPECT_EQ(r.outputChoice, c.output_after);
  EXPECT_LE(544u + r.embeddedSize1 + r.embeddedSize2, r.size);

  // The instance goes on working on what was kept.
  corvane::World in = host().NewWorld(4, 2, PixelFormat_ARGB8);
  corvane::World out_world = host().NewWorld(4, 2, PixelFormat_ARGB8);
  EXPECT_EQ(fx.Render(*in, *out_world), PF_Err_NONE);
  PF_Err err = -1;
  EXPECT_FALSE(fx.DoDialog(&err).empty());
  EXPECT_EQ(err, PF_Err_NONE);
  EXPECT_EQ(fx.UpdateParamsUI(), PF_Err_NONE);
}

INSTANTIATE_TEST_SUITE_P(Records, UnknownSizeRecordTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, UnknownSizeCases().size()),
                                            ::testing::Values(UnknownSize::kNoCallback,
                                                              UnknownSize::kCallbackAnswersZero)),
                         [](const auto& info) {
                           return "Case" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == UnknownSize::kNoCallback ? "NoSizeCallback"
                                                                                      : "SizeCallbackAnswersZero");
                         });

// A record in memory form is never mended, so every reader of its slots keeps to what vouches for
// itself: a 1140-byte record claiming a 64 MiB slot renders, saves and shows without reading past it.
TEST_F(ConverterTest, AnUnmendedRecordOfUnknownSizeIsNotReadPastItsEnd) {
  StartHost();
  corvane::EffectInstance& fx = NewConverter();
  host().util_callbacks().handle_size = nullptr;
  const std::vector<uint8_t> p = MakeRgbProfile("Only In The Saved Project", 596, 2.4);
  std::vector<uint8_t> memory = NativeRecord(-2, -1);
  memory.resize(544);
  WriteNative32(memory, 528, 64u << 20);
  memory.insert(memory.end(), p.begin(), p.end());
  ASSERT_EQ(memory.size(), 1140u);
  ASSERT_EQ(fx.Resetup(memory), PF_Err_NONE);
  corvane::World in = host().NewWorld(4, 2, PixelFormat_ARGB8);
  corvane::World out_world = host().NewWorld(4, 2, PixelFormat_ARGB8);
  fx.Render(*in, *out_world);   // an error or not, nothing past the record is read
  PF_Err err = -1;
  fx.DoDialog(&err);
  EXPECT_EQ(fx.UpdateParamsUI(), PF_Err_NONE);
  const std::vector<uint8_t> flat = fx.Flatten(&err);
  EXPECT_EQ(err, PF_Err_NONE);
}

// A record in memory form is the instance's own: re-setup changes and reports nothing, and every reader
// keeps within the list for a choice beyond it.
TEST_F(ConverterTest, AnUnflattenedRecordIsNotMendedAndStillWorks) {
  StartHost();
  corvane::EffectInstance& fx = NewConverter();
  EXPECT_EQ(fx.Resetup(NativeRecord(-1, 9999)), PF_Err_NONE);
  EXPECT_EQ(fx.OutOf(PF_Cmd_SEQUENCE_RESETUP).reply_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);
  EXPECT_EQ(Record(fx).outputChoice, 9999);
  EXPECT_EQ(fx.UpdateParamsUI(), PF_Err_NONE);
  PF_Err err = -1;
  EXPECT_FALSE(fx.DoDialog(&err).empty());
  EXPECT_EQ(err, PF_Err_NONE);
  corvane::World in = host().NewWorld(4, 2, PixelFormat_ARGB8);
  corvane::World out_world = host().NewWorld(4, 2, PixelFormat_ARGB8);
  fx.Render(*in, *out_world);   // an error or not, nothing past the list is read
  const std::vector<uint8_t> flat = fx.Flatten(&err);
  EXPECT_EQ(err, PF_Err_NONE);
}

// A flatten keeps every code the record may hold as it is: an embedded choice whose slot is empty stays
// on that code (without bytes).
TEST_F(ConverterTest, AFlattenKeepsTheChoiceCodesAsTheyAre) {
  StartHost();
  corvane::EffectInstance& fx = NewConverter();
  const std::vector<uint8_t> profile = Foreign();
  std::vector<uint8_t> memory = NativeRecord(-2, -3);   // slot 1 empty, slot 2 holding a profile
  memory.resize(544);
  WriteNative32(memory, 532, static_cast<uint32_t>(profile.size()));
  memory.insert(memory.end(), profile.begin(), profile.end());
  ASSERT_EQ(fx.Resetup(memory), PF_Err_NONE);
  ASSERT_EQ(Record(fx).inputChoice, -2);
  PF_Err err = -1;
  const std::vector<uint8_t> flat = fx.Flatten(&err, false);
  ASSERT_EQ(err, PF_Err_NONE);
  const RecordFields r = ParseRecord(flat, true);
  EXPECT_EQ(r.inputChoice, -2);
  EXPECT_EQ(r.embeddedSize1, 0u);
  EXPECT_EQ(r.outputChoice, -3);
  EXPECT_EQ(r.embeddedSize2, profile.size());
}

}  // namespace
}  // namespace tintwell_test
