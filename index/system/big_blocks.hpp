// Blocks that a scan fills from many threads at once and reads all over:
// the records, their order by table, the index. A block of big_block_size or
// more is whole pages of its own, which the system is asked to back with
// huge pages where it can (Linux's transparent huge pages, madvise), so that
// threads that read it all over seldom wait for a page's translation, and
// filling it costs a few faults rather than thousands; its last huge page
// costs at most 2 MiB beside so large a block. A smaller block comes from the
// heap.
#pragma once

#include <cstddef>

namespace orvane {

constexpr std::size_t big_block_size = std::size_t{32} << 20;

// Throws std::bad_alloc.
void* allocate_block(std::size_t bytes);
// `bytes` as it was allocated.
void free_block(void* block, std::size_t bytes) noexcept;

// Gives back a block of `bytes`, for a std::unique_ptr that holds it.
struct BlockFree {
    std::size_t bytes;
    void operator()(void* block) const noexcept { free_block(block, bytes); }
};

// An allocator of such blocks, for a std::vector, whose elements it leaves
// unwritten when default-made, as the scan writes each once.
template <typename T>
struct BlockAllocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = BlockAllocator<U>;
    };
    BlockAllocator() = default;
    template <typename U>
    BlockAllocator(const BlockAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) { return static_cast<T*>(allocate_block(count * sizeof(T))); }
    void deallocate(T* block, std::size_t count) noexcept { free_block(block, count * sizeof(T)); }
    template <typename U>
    void construct(U* at) {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* at, Arguments&&... arguments) {
        ::new (static_cast<void*>(at)) U(static_cast<Arguments&&>(arguments)...);
    }
    template <typename U>
    bool operator==(const BlockAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const BlockAllocator<U>&) const noexcept {
        return false;
    }
};

}  // namespace orvane
