// Built transforms kept for reuse: the module builds the same transform for every frame, and a transform
// that is already built (with its tables) costs nothing to hand out again. Keyed by everything that makes
// a transform what it is: the content of both profiles, the intent, the effective options and the kind.
// Bounded, least recently used first out; safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace corvane::kro {

class ColorTransform;

struct TransformKey {
  std::array<uint8_t, 16> source{}, destination{};   // content digests of the two profiles
  uint32_t intent = 0;
  bool scene_referred = false;
  bool black_point = false;
  bool compress_highlights = false;                   // the HDR transform
  bool operator==(const TransformKey&) const = default;
};

class TransformCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 32;
  explicit TransformCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The transform built for the key, or null; a hit becomes the most recently used.
  std::shared_ptr<const ColorTransform> Find(const TransformKey& key);
  // Keeps a transform (replacing one of the same key), dropping the least recently used beyond capacity.
  void Insert(const TransformKey& key, std::shared_ptr<const ColorTransform> transform);
  void Clear();

  std::size_t Size() const;
  std::size_t Hits() const;
  std::size_t Misses() const;

 private:
  struct Entry {
    TransformKey key;
    std::shared_ptr<const ColorTransform> transform;
  };
  mutable std::mutex mutex_;
  std::list<Entry> entries_;   // most recently used first
  std::size_t capacity_;
  std::size_t hits_ = 0, misses_ = 0;
};

}  // namespace corvane::kro
