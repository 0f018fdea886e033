#include <cstdlib>

#include "platform/byte_buffer.hpp"
#include "platform/windows_text.hpp"

namespace norvelle::platform {

// Large blocks are reserved and committed in one step: the pages are zero and
// mapped lazily by the system, and nothing is copied into them before the read.
void* allocate_buffer(std::size_t bytes) noexcept {
    if (bytes < kLargeBlock) return std::malloc(bytes);
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void free_buffer(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kLargeBlock)
        std::free(p);
    else
        ::VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace norvelle::platform
