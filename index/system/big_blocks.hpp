// Blocks that a scan fills from many threads at once and reads all over:
// the records, their order by table, the index. A block of big_block_size or
// more is whole pages of its own, mapped for it and given back to the system
// as soon as it is freed, whatever the heap keeps; a smaller block comes from
// the heap. A block made of spare pages (spare_pages.hpp) is whole pages of
// its own whatever its size.
//
// The pages are the system's usual ones: huge pages are not asked for. Where
// the system hands freed memory back to a virtual machine's host, a huge
// page touched again after some seconds waits for the host to back each of
// its 4 KiB, and small pages, served from what the system kept, do not.
// Measured on 2027-01-04 on a 15-CPU x86-64 VM (AMD EPYC) of that kind:
// 48 MiB touched in 60-95 ms as huge pages, 16 ms as small ones; placing
// the 2,000,000-file tree's records on one CPU took 45-88 ms as huge pages,
// 17-18 as small; in a fresh process on 15 CPUs 8-13 ms against 3.6-3.8,
// and its sort by size 97-102 ms against 34-36. The index and the sort by
// name, which read the blocks all over, took the same time either way but
// for a warm sort by name, 4-6% slower on small pages. A system that backs
// memory with huge pages by itself still may.
#pragma once

#include <cstddef>

#include "system/spare_pages.hpp"

namespace orvane {

constexpr std::size_t big_block_size = std::size_t{32} << 20;

// Throws std::bad_alloc.
void* allocate_block(std::size_t bytes);
// `bytes` as it was allocated.
void free_block(void* block, std::size_t bytes) noexcept;

// Gives back a block of `bytes`, for a std::unique_ptr that holds it: one
// of allocate_block(), or of whole pages (allocate_block_from()).
struct BlockFree {
    std::size_t bytes = 0;
    bool pages = false;
    void operator()(void* block) const noexcept;
};

// A block of `bytes` made of `spare`'s pages where it is given and keeps
// any, as many as it keeps and fresh ones beyond, else as allocate_block()
// makes it; `free` is set to give it back either way. Throws
// std::bad_alloc.
void* allocate_block_from(SparePages* spare, std::size_t bytes, BlockFree& free);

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
