// Handing memory that the process freed back to the system. The walk frees
// all that it allocated once the store has taken its records; much of it
// lies between blocks still in use, or in the heaps of worker threads that
// have ended, where the allocator keeps it, resident, for later use. A scan
// that allocated a lot calls this afterwards, so that the process holds
// little more than the store.
#pragma once

namespace orvane {

// Returns the free pages of every heap of the process to the system, where
// the allocator lets it (glibc); elsewhere it does nothing. Costs about a
// millisecond per few hundred megabytes of heap.
void release_freed_memory();

}  // namespace orvane
