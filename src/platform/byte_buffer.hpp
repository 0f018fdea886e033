#pragma once
// A byte vector for whole files. Its allocator leaves new bytes uninitialised
// (they are about to be overwritten by a read) and takes large blocks straight
// from the system, asking for huge pages where there are any: touching fresh
// memory page by page costs more than reading the file.
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace norvelle {

namespace platform {
// Blocks from this size on come from the system's page allocator.
inline constexpr std::size_t kLargeBlock = std::size_t(2) << 20;
// `bytes` (at least 1) of uninitialised memory, or nullptr. free_buffer must be
// given the same size, which tells it where the block came from.
void* allocate_buffer(std::size_t bytes) noexcept;
void free_buffer(void* p, std::size_t bytes) noexcept;
}  // namespace platform

template <class T>
struct BufferAllocator {
    using value_type = T;

    BufferAllocator() = default;
    template <class U>
    BufferAllocator(const BufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        if (void* p = platform::allocate_buffer(n ? n * sizeof(T) : 1)) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t n) noexcept { platform::free_buffer(p, n ? n * sizeof(T) : 1); }

    // Default-initialise: no zero fill for bytes a read will overwrite.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const BufferAllocator<U>&) const noexcept {
        return true;
    }
};

using ByteBuffer = std::vector<std::uint8_t, BufferAllocator<std::uint8_t>>;

}  // namespace norvelle
