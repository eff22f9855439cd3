// Where the walk's workers take their memory from. Each worker allocates its
// records, the tasks it makes and their names, and frees them all once the
// walk is done. Freed on the heap, much of that would stay resident: between
// the store's own blocks, or in the heaps of helper threads, which the trim
// that follows a large scan (freed_memory.hpp) does not reach. So the walk
// takes whole pages from the system instead (system/page_memory.hpp): its
// tasks from one region that it reserves when the first of them outgrows the
// heap's share, which it gives back in one piece at its end, and whose pages
// are resident only where written;
// its records in blocks of pages of their own, each given back as soon as
// the store has taken its records. Only the first few kilobytes of the
// calling thread's worker come from the heap, so that a small walk costs no
// system call.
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

}  // namespace orvane::walk
