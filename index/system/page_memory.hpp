// Whole pages from the system, for memory that is freed all at once or in
// large blocks: freed on the heap, much of it would stay resident, between
// blocks still in use or in the heaps of threads that have ended, where the
// allocator keeps it for later use; pages go back to the system when freed.
// A page that is never written is never resident, so a large block costs
// only what is used of it.
#pragma once

#include <memory_resource>

namespace orvane {

// Whole pages from the system, given back when freed, where the platform
// has such a call (mmap); elsewhere the ordinary heap. Thread-safe.
std::pmr::memory_resource* page_memory();

}  // namespace orvane
