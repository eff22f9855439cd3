// Whole pages from mmap where the platform has it, the heap elsewhere.
#include "system/page_memory.hpp"

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace orvane {
namespace {

#if defined(__unix__)
class PageMemory final : public std::pmr::memory_resource {
    void* do_allocate(std::size_t bytes, std::size_t) override {
        void* pages =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        return pages;  // page-aligned, which is more than any alignment asked
    }
    void do_deallocate(void* pages, std::size_t bytes, std::size_t) override {
        ::munmap(pages, bytes);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
};
#endif

}  // namespace

std::pmr::memory_resource* page_memory() {
#if defined(__unix__)
    // Made once and never destroyed: the store, destroyed when the library
    // is unloaded, gives pages back to it then.
    alignas(PageMemory) static unsigned char room[sizeof(PageMemory)];
    static PageMemory* const pages = new (room) PageMemory;
    return pages;
#else
    return std::pmr::new_delete_resource();
#endif
}

#if defined(__unix__)
std::size_t page_size() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}
#endif

void release_pages(void* begin, void* end) noexcept {
#if defined(__linux__)
    const std::uintptr_t page = page_size();
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) / page * page;
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) / page * page;
    if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
    (void)begin;
    (void)end;
#endif
}

void* allocate_room(std::size_t bytes) {
    if (bytes < smallest_paged_room) return ::operator new(bytes);
    return page_memory()->allocate(bytes, 1);
}

void free_room(void* room, std::size_t bytes) noexcept {
    if (bytes < smallest_paged_room) {
        ::operator delete(room);
    } else {
        page_memory()->deallocate(room, bytes, 1);
    }
}

}  // namespace orvane
