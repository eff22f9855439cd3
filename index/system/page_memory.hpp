// Whole pages from the system, for memory that is freed all at once or in
// large blocks: freed on the heap, much of it would stay resident, between
// blocks still in use or in the heaps of threads that have ended, where the
// allocator keeps it for later use; pages go back to the system when freed.
// A page that is never written is never resident, so a large block costs
// only what is used of it.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace orvane {

// Whole pages from the system, given back when freed, where the platform
// has such a call (mmap); elsewhere the ordinary heap. Thread-safe.
std::pmr::memory_resource* page_memory();

// Room that may stay unwritten for long, or in part: whole pages from
// page_memory() where it is as large as smallest_paged_room, so that what is
// never written is never resident; the heap below that, which costs a small
// room no system call. Throws std::bad_alloc.
constexpr std::size_t smallest_paged_room = std::size_t{64} << 10;
void* allocate_room(std::size_t bytes);
// `bytes` as it was allocated.
void free_room(void* room, std::size_t bytes) noexcept;

#if defined(__unix__)
// The size of the system's pages.
std::size_t page_size();
#endif

// Gives the system back the whole pages between `begin` and `end`, which
// lie in one block that stays allocated, so that they are no longer
// resident; they read as zeros when next touched. Where the system has no
// such call (madvise on Linux), it does nothing: pages_can_be_released
// says which.
#if defined(__linux__)
constexpr bool pages_can_be_released = true;
#else
constexpr bool pages_can_be_released = false;
#endif
void release_pages(void* begin, void* end) noexcept;

// Gives back a room of `bytes`, for a std::unique_ptr that holds it.
struct RoomFree {
    std::size_t bytes = 0;
    void operator()(void* room) const noexcept { free_room(room, bytes); }
};

}  // namespace orvane
