// Frame-sized pixel buffers on transparent huge pages where the system offers them: far fewer page
// faults when several frames are rendered at once.
#pragma once

#include <cstddef>

namespace corvane {

// Advises huge pages for the whole 2 MiB pages inside a block not touched yet; blocks under 8 MiB are
// left alone. Only a hint: the memory works the same without it.
void AdviseHugePages(void* block, std::size_t size) noexcept;

}  // namespace corvane
