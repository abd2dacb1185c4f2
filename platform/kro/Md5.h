// MD5 (RFC 1321) and the ICC profile ID computed with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvane::kro {

class Md5 {
 public:
  Md5() noexcept;
  void Update(const uint8_t* data, std::size_t size) noexcept;
  std::array<uint8_t, 16> Finish() noexcept;

 private:
  void Block(const uint8_t* block) noexcept;
  uint32_t state_[4];
  uint64_t length_ = 0;
  uint8_t buffer_[64];
  std::size_t used_ = 0;
};

// The ICC profile ID: MD5 of the whole profile with the header's flags, rendering intent and profile ID
// fields taken as zero. Bytes shorter than a header are hashed as they are.
std::array<uint8_t, 16> IccProfileID(const uint8_t* bytes, std::size_t size) noexcept;

// What a profile is: the profile ID its header carries when that is the ICC profile ID of the bytes,
// else the MD5 of the whole profile with the header's creation date, flags, rendering intent and profile
// ID fields taken as zero.
// Bytes shorter than a header are hashed as they are.
std::array<uint8_t, 16> ProfileIdentityOf(const uint8_t* bytes, std::size_t size) noexcept;

// What a profile converts like: MD5 of the whole profile with only the header's creation date and profile ID
// fields taken as zero (profiles made again from the same data differ in nothing else).
std::array<uint8_t, 16> ContentDigest(const uint8_t* bytes, std::size_t size) noexcept;

}  // namespace corvane::kro
