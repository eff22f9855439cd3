// Spare pages: kept blocks of page_memory(), moved under a new block with
// mremap where the system is Linux; freed at once elsewhere.
#include "system/spare_pages.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include "system/page_memory.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvane {

void SparePages::keep(void* pages, std::size_t bytes) noexcept {
#if defined(__linux__)
    const std::size_t page = page_size();
    // `kept_bytes_` never passes `most_`, so the subtraction cannot wrap. With pages of 4096,
    // `most_` 10000 and nothing kept yet, a block of 12288 keeps 8192 and its last page is
    // unmapped below.
    std::size_t kept = std::min(bytes, most_ - kept_bytes_) / page * page;
    // mremap moves whole, aligned pages only, so any other block is freed entirely.
    if (reinterpret_cast<std::uintptr_t>(pages) % page != 0 || bytes % page != 0) kept = 0;
    if (kept > 0) {
        try {
            kept_.push_back({static_cast<char*>(pages), kept});
            kept_bytes_ += kept;
        } catch (const std::bad_alloc&) {
            // push_back threw before the count changed, so the whole block is unmapped instead.
            kept = 0;
        }
    }
    if (kept < bytes) ::munmap(static_cast<char*>(pages) + kept, bytes - kept);
#else
    page_memory()->deallocate(pages, bytes);
#endif
}

void* SparePages::take(std::size_t bytes, std::size_t& rounded) {
#if defined(__linux__)
    const std::size_t page = page_size();
    // Zero bytes still make one page, since mmap refuses an empty length.
    rounded = (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
    auto* block = static_cast<char*>(page_memory()->allocate(rounded));
    // Where a move fails (a limit of mappings, say), the rest stays fresh.
    for (std::size_t at = 0; at < rounded && !kept_.empty();) {
        Kept& last = kept_.back();
        const std::size_t here = std::min(last.bytes, rounded - at);
        // MREMAP_FIXED replaces the fresh pages at the target and unmaps the source, so the moved
        // pages belong to the new block alone.
        if (::mremap(last.pages, here, here, MREMAP_MAYMOVE | MREMAP_FIXED, block + at) ==
            MAP_FAILED) {
            break;
        }
        at += here;
        kept_bytes_ -= here;
        // A block used in part stays in the list with its tail, for the next take().
        last.pages += here;
        last.bytes -= here;
        if (last.bytes == 0) kept_.pop_back();
    }
    return block;
#else
    rounded = bytes;
    return page_memory()->allocate(bytes);
#endif
}

void SparePages::give_back() noexcept {
#if defined(__linux__)
    for (const Kept& kept : kept_) ::munmap(kept.pages, kept.bytes);
#endif
    // Emptied so that a later call, the destructor's included, unmaps nothing twice.
    kept_.clear();
    kept_bytes_ = 0;
}

}  // namespace orvane
