// The walk's region: reserved with mmap where the platform has it, at the
// first allocation, without memory set aside for it, and handed out by an
// atomic count of what is used.
#include "walk/walk_memory.hpp"

#include <algorithm>
#include <cstddef>
#include <new>

#if defined(__unix__)
#include <sys/mman.h>
#endif

namespace orvane::walk {
namespace {

// Room for the tasks of some millions of directories; only what is written
// of it is resident. Set on 2026-12-17 on an 8-CPU x86-64 VM (AMD EPYC),
// where giving back one region in place of some 600 blocks cut what
// follows the walk of /usr from some 10 ms to some 6.
constexpr std::size_t region_size = std::size_t{1} << 30;

}  // namespace

char* WalkRegion::reserved() {
    if (tried_.load(std::memory_order_acquire)) return start_.load(std::memory_order_relaxed);
    const std::lock_guard lock(reserving_);
    if (!tried_.load(std::memory_order_relaxed)) {
#if defined(__unix__)
        void* region = ::mmap(nullptr, region_size, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (region != MAP_FAILED)
            start_.store(static_cast<char*>(region), std::memory_order_relaxed);
#endif
        tried_.store(true, std::memory_order_release);
    }
    return start_.load(std::memory_order_relaxed);
}

bool WalkRegion::holds(const void* block) const {
    const char* start = start_.load(std::memory_order_acquire);
    const auto* at = static_cast<const char*>(block);
    return start != nullptr && at >= start && at < start + region_size;
}

WalkRegion::~WalkRegion() { give_back(); }

void WalkRegion::give_back() {
#if defined(__unix__)
    if (char* start = start_.exchange(nullptr, std::memory_order_acq_rel); start != nullptr) {
        ::munmap(start, region_size);
    }
#endif
}

void* WalkRegion::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (char* start = reserved(); start != nullptr) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        for (;;) {
            const std::size_t begin = (used + alignment - 1) / alignment * alignment;
            if (begin + bytes > region_size) break;
            if (used_.compare_exchange_weak(used, begin + bytes, std::memory_order_relaxed)) {
                return start + begin;
            }
        }
    }
    return page_memory()->allocate(bytes, alignment);
}

void WalkRegion::do_deallocate(void* block, std::size_t bytes, std::size_t alignment) {
    if (!holds(block)) page_memory()->deallocate(block, bytes, alignment);
}

std::size_t RecycledBlocks::size_of(std::size_t bytes) {
    std::size_t size = 0;
    while (size < sizes && (smallest_bytes << size) < bytes) ++size;
    return size;
}

void* RecycledBlocks::do_allocate(std::size_t bytes, std::size_t alignment) {
    const std::size_t size = size_of(bytes);
    if (size == sizes) return upstream_->allocate(bytes, alignment);
    const std::size_t rounded = smallest_bytes << size;
    if (alignment <= alignof(std::max_align_t)) {
        const std::lock_guard lock(mutex_);
        if (Freed* block = freed_[size]; block != nullptr) {
            freed_[size] = block->next;
            return block;
        }
        if (first_used_ + rounded <= first_bytes) {  // each a multiple of the alignment
            void* block = first_ + first_used_;
            first_used_ += rounded;
            return block;
        }
    }
    return upstream_->allocate(rounded, std::max(alignment, alignof(std::max_align_t)));
}

void RecycledBlocks::do_deallocate(void* block, std::size_t bytes, std::size_t alignment) {
    const std::size_t size = size_of(bytes);
    if (size == sizes) return upstream_->deallocate(block, bytes, alignment);
    if (alignment > alignof(std::max_align_t)) {
        return upstream_->deallocate(block, smallest_bytes << size, alignment);
    }
    const std::lock_guard lock(mutex_);
    freed_[size] = new (block) Freed{freed_[size]};
}

}  // namespace orvane::walk
