// The host's base runtime library: the memory recycler behind the module's wide strings and lists.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "host/CorvaneAPI.h"

namespace Pelkit {
namespace allocator {

// Raw blocks from the host's recycler. Allocate throws std::bad_alloc when no memory is left.
CORVANE_API void* RecyclerAllocate(std::size_t bytes);
CORVANE_API void RecyclerFree(void* block, std::size_t bytes) noexcept;

// A standard allocator drawing from the recycler.
template <class T>
struct MemoryRecycler {
  using value_type = T;
  MemoryRecycler() noexcept = default;
  template <class U>
  MemoryRecycler(const MemoryRecycler<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(RecyclerAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { RecyclerFree(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const MemoryRecycler<U>&) const noexcept { return true; }
};

}  // namespace allocator

// The host's wide text: UTF-16 code units.
using UTF16String = std::basic_string<char16_t, std::char_traits<char16_t>, allocator::MemoryRecycler<char16_t>>;

// A list of wide texts.
using UTF16StringList = std::vector<UTF16String, allocator::MemoryRecycler<UTF16String>>;

}  // namespace Pelkit
