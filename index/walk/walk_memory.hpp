// Where the walk's workers take their memory from. Each worker allocates its
// records, the tasks it makes and their names, and frees them all once the
// walk is done. Freed on the heap, much of that would stay resident: between
// the store's own blocks, or in the heaps of helper threads, which the trim
// that follows a large scan (freed_memory.hpp) does not reach. So the walk
// takes whole pages from the system instead (system/page_memory.hpp).
// Only the first few kilobytes of the calling thread's worker come from the
// heap, so that a small walk costs no system call.
#pragma once

#include <cstddef>

#include "system/page_memory.hpp"

namespace orvane::walk {

// Blocks smaller than this that the calling thread's worker allocates come
// from the heap.
constexpr std::size_t smallest_page_block = std::size_t{64} << 10;

}  // namespace orvane::walk
