// Pelkit's recycler: plain heap blocks, counted while alive so that tests can see leaks.
#include "platform/xo/Recycler.h"

#include <atomic>
#include <new>

#include "host/Pelkit.h"

namespace corvane::xo {
namespace {
std::atomic<std::size_t> g_live_blocks{0};
// -1: no fault; otherwise the number of allocations still allowed.
std::atomic<long> g_fail_after{-1};
}  // namespace

std::size_t LiveRecyclerBlocks() noexcept { return g_live_blocks.load(); }

void SetRecyclerFailAfter(std::optional<long> successes) noexcept {
  g_fail_after.store(successes ? (*successes < 0 ? 0 : *successes) : -1);
}

}  // namespace corvane::xo

namespace Pelkit::allocator {

void* RecyclerAllocate(std::size_t bytes) {
  using corvane::xo::g_fail_after;
  long allowed = g_fail_after.load();
  while (allowed >= 0) {
    if (allowed == 0) throw std::bad_alloc();
    if (g_fail_after.compare_exchange_weak(allowed, allowed - 1)) break;
  }
  void* block = ::operator new(bytes == 0 ? 1 : bytes);
  corvane::xo::g_live_blocks.fetch_add(1);
  return block;
}

void RecyclerFree(void* block, std::size_t /*bytes*/) noexcept {
  if (block == nullptr) return;
  corvane::xo::g_live_blocks.fetch_sub(1);
  ::operator delete(block);
}

}  // namespace Pelkit::allocator
