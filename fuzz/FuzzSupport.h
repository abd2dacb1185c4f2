// What every fuzz target shares: one host per process with the module loaded (the module keeps its
// bridge client and engine table for its lifetime), a check that an input left nothing behind, and
// a small reader of the fuzzed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/host/Host.h"

namespace tintwell::fuzz {

inline constexpr const char* kConverter = "VRNT Tintwell";
inline constexpr const char* kToneMap = "VRNT HDR ToneMap";

// A private folder for the process (profiles, project files), removed at exit.
const std::filesystem::path& ScratchDir();

// The process's host, made on first use over these profile folders, with the module loaded and both
// effects set up. Call logging is off, so that the log does not grow from input to input.
corvane::Host& SharedHost(std::vector<std::filesystem::path> profile_dirs = {});

// What is alive between inputs (global data, string tables): taken once after the first setup.
void RememberBaseline(corvane::Host& host);
// Aborts with a description when an input left more alive than the baseline, or misused a handle.
void CheckNothingLeft(corvane::Host& host, const char* after);

// Reads the fuzzed bytes front to back; past the end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  bool Bit() { return (Byte() & 1) != 0; }
  std::span<const uint8_t> Rest() {
    std::span<const uint8_t> rest(data_ + at_, size_ - at_);
    at_ = size_;
    return rest;
  }
  std::size_t Left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A host world of w x h at depth 8, 16 or 32, filled from seed (16-bit within 0..32768, float with
// values beyond 0..1 and a few non-finite ones).
corvane::World FilledWorld(corvane::Host& host, int32_t width, int32_t height, int depth, uint32_t seed);

}  // namespace tintwell::fuzz
