/*
 * Rounds a block inward to 2 MiB boundaries and hands that range to madvise, whose result is
 * ignored.
 */
#include "platform/host/HugePages.h"

#include <sys/mman.h>

#include <cstdint>

namespace corvane {

void AdviseHugePages(void* block, std::size_t size) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  if (size < 4 * kHuge) return;
  // A block at 3 MiB begins at 4 MiB.
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace corvane
