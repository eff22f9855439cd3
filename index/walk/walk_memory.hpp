// Where the walk's workers take their memory from. Each worker allocates its
// records, the tasks it makes and their names, and frees them all once the
// walk is done. Freed on the heap, much of that would stay resident: between
// the store's own blocks, or in the heaps of helper threads, which the trim
// that follows a large scan (freed_memory.hpp) does not reach. So the walk
// takes whole pages from the system instead (system/page_memory.hpp): its
// tasks from one region that it reserves when the first of them outgrows the
// heap's share, whose pages are resident only where written, and which it
// gives back in one piece once the runs of its records are listed, before
// the store takes them, so that the tasks never stand beside the store;
// its records in blocks of pages of their own, which the store's index is
// made of once the store has taken them all, the rest given back. Only the
// first few kilobytes of the calling thread's worker come from the heap, so
// that a small walk costs no system call. The entries of the batches that
// workers hand over are the one thing freed before the walk ends, each
// batch's once it is visited, and taken again for the next
// (RecycledBlocks): kept to the end, they would cost a parallel walk some
// 60 bytes an entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory_resource>
#include <mutex>

#include "system/page_memory.hpp"

namespace orvane::walk {

// Blocks smaller than this that the calling thread's worker allocates come
// from the heap.
constexpr std::size_t smallest_page_block = std::size_t{64} << 10;

// One region of the address space for a walk's tasks, reserved at the first
// allocation: blocks handed out in turn, from any thread, never given back
// on their own; the region goes back to the system when this is destroyed.
// Past its end, or where no region could be reserved, blocks come from pages
// of their own. Thread-safe.
class WalkRegion final : public std::pmr::memory_resource {
public:
    WalkRegion() = default;
    ~WalkRegion() override;
    WalkRegion(const WalkRegion&) = delete;
    WalkRegion& operator=(const WalkRegion&) = delete;

    // Gives the region back to the system before this is destroyed: every
    // block handed out from it is gone, and none may be used or freed after.
    // Blocks from pages of their own are freed as before. Not while another
    // thread allocates.
    void give_back();

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
    // The region's start, reserved by the first call; null where none
    // could be.
    char* reserved();
    bool holds(const void* block) const;

    std::atomic<char*> start_{nullptr};
    std::atomic<bool> tried_{false};
    std::mutex reserving_;
    std::atomic<std::size_t> used_{0};
};

// Blocks that are freed and taken again many times over a walk: each size
// rounded up to a power of two from 64 bytes, a freed block kept on a list
// of its size and handed out again from there, new ones taken from a few
// kilobytes of its own first, so that a small walk costs no system call,
// then from `upstream`; blocks larger than the largest size go straight to
// upstream and back. Nothing goes back to upstream before that does.
// Thread-safe: one lock, taken once a block.
class RecycledBlocks final : public std::pmr::memory_resource {
public:
    explicit RecycledBlocks(std::pmr::memory_resource* upstream) : upstream_(upstream) {}
    RecycledBlocks(const RecycledBlocks&) = delete;
    RecycledBlocks& operator=(const RecycledBlocks&) = delete;

private:
    static constexpr std::size_t smallest_bytes = 64;
    static constexpr std::size_t sizes = 10;  // 64 bytes to 32 KiB
    static constexpr std::size_t first_bytes = std::size_t{8} << 10;
    struct Freed {
        Freed* next;
    };

    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
    // The size that `bytes` are rounded up to, by its number; `sizes` for
    // a block larger than the largest.
    static std::size_t size_of(std::size_t bytes);

    std::pmr::memory_resource* upstream_;
    std::mutex mutex_;  // guards the lists and what is used of the first bytes
    Freed* freed_[sizes] = {};
    alignas(std::max_align_t) std::byte first_[first_bytes];
    std::size_t first_used_ = 0;
};

}  // namespace orvane::walk
