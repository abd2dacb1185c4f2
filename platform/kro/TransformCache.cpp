/*
 * Keeps built transforms in a list ordered by last use, searched linearly. A hit or an insert puts
 * its entry at the front, so the back is the one to evict. One mutex guards the list and both
 * counters.
 */
#include "platform/kro/TransformCache.h"

#include "platform/kro/Transform.h"

namespace corvane::kro {

std::shared_ptr<const ColorTransform> TransformCache::Find(const TransformKey& key) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      // Splicing relinks the node, so no entry is copied and no iterator is invalidated.
      entries_.splice(entries_.begin(), entries_, it);
      ++hits_;
      return entries_.front().transform;
    }
  }
  ++misses_;
  return nullptr;
}

void TransformCache::Insert(const TransformKey& key, std::shared_ptr<const ColorTransform> transform) {
  if (capacity_ == 0 || !transform) return;
  std::list<Entry> dropped;   // destroyed after the lock is given back
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      // Taking out the old entry keeps keys unique.
      dropped.splice(dropped.end(), entries_, it);
      break;
    }
  }
  entries_.push_front(Entry{key, std::move(transform)});
  while (entries_.size() > capacity_) dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
}

void TransformCache::Clear() {
  // Declared before the lock, so the transforms are destroyed after it is released.
  std::list<Entry> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(entries_);
}

std::size_t TransformCache::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t TransformCache::Hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

std::size_t TransformCache::Misses() const {
  std::lock_guard lock(mutex_);
  return misses_;
}

}  // namespace corvane::kro
