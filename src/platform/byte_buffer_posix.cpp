#include <sys/mman.h>

#include <cstdlib>

#include "platform/byte_buffer.hpp"

namespace norvelle::platform {

void* allocate_buffer(std::size_t bytes) noexcept {
    if (bytes < kLargeBlock) return std::malloc(bytes);
    // Whole huge pages, aligned to one, so the advice below can take effect.
    if (bytes > std::size_t(-1) - kLargeBlock) return nullptr;
    const std::size_t rounded = (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock;
    void* p = std::aligned_alloc(kLargeBlock, rounded);
    if (p) ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only; without it the memory still works
    return p;
}

void free_buffer(void* p, std::size_t) noexcept {
    std::free(p);
}

}  // namespace norvelle::platform
