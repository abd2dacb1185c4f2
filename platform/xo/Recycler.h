// The host's memory recycler as the platform sees it: live-block counting and an allocation fault.
#pragma once

#include <cstddef>
#include <optional>

namespace corvane::xo {

// Recycler blocks allocated and not yet freed.
std::size_t LiveRecyclerBlocks() noexcept;
// After `successes` more allocations every allocation throws std::bad_alloc; nullopt turns it off.
void SetRecyclerFailAfter(std::optional<long> successes) noexcept;

}  // namespace corvane::xo
