// The walk's region: reserved with mmap where the platform has it, without
// memory set aside for it, and handed out by an atomic count of what is used.
#include "walk/walk_memory.hpp"

#include <new>

#if defined(__unix__)
#include <sys/mman.h>
#endif

namespace orvane::walk {
namespace {

// Room for the tasks of some millions of directories; only what is written
// of it is resident.
constexpr std::size_t region_size = std::size_t{1} << 30;

}  // namespace

WalkRegion::WalkRegion() {
#if defined(__unix__)
    void* region = ::mmap(nullptr, region_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region != MAP_FAILED) {
        start_ = static_cast<char*>(region);
        size_ = region_size;
    }
#endif
}

WalkRegion::~WalkRegion() {
#if defined(__unix__)
    if (start_ != nullptr) ::munmap(start_, size_);
#endif
}

void* WalkRegion::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (start_ != nullptr) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        for (;;) {
            const std::size_t begin = (used + alignment - 1) / alignment * alignment;
            if (begin + bytes > size_) break;
            if (used_.compare_exchange_weak(used, begin + bytes, std::memory_order_relaxed)) {
                return start_ + begin;
            }
        }
    }
    return page_memory()->allocate(bytes, alignment);
}

void WalkRegion::do_deallocate(void* block, std::size_t bytes, std::size_t alignment) {
    if (!holds(block)) page_memory()->deallocate(block, bytes, alignment);
}

}  // namespace orvane::walk
