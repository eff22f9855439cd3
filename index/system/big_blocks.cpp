// Big blocks: mmap'd on Linux, the heap below big_block_size and on other
// platforms.
#include "system/big_blocks.hpp"

#include <new>

#include "system/page_memory.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvane {
namespace {

// Judges by size alone, so free_block() picks the side that allocate_block() picked only when
// given the same `bytes`: on Linux exactly 32 MiB is mapped, one byte less comes from the heap.
bool is_big(std::size_t bytes) {
#if defined(__linux__)
    return bytes >= big_block_size;
#else
    (void)bytes;
    return false;
#endif
}

}  // namespace

void* allocate_block(std::size_t bytes) {
    if (!is_big(bytes)) return ::operator new(bytes == 0 ? 1 : bytes);
#if defined(__linux__)
    void* mapped =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null.
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return mapped;
#else
    return nullptr;
#endif
}

void free_block(void* block, std::size_t bytes) noexcept {
    if (!is_big(bytes)) {
        ::operator delete(block);
        return;
    }
#if defined(__linux__)
    ::munmap(block, bytes);
#endif
}

void BlockFree::operator()(void* block) const noexcept {
    // The size cannot tell here: a block of spare pages may be under 32 MiB, and free_block()
    // would hand it to the heap.
    if (pages) {
        page_memory()->deallocate(block, bytes);
    } else {
        free_block(block, bytes);
    }
}

void* allocate_block_from(SparePages* spare, std::size_t bytes, BlockFree& free) {
    if (spare == nullptr || spare->kept() == 0) {
        free = {bytes, false};
        return allocate_block(bytes);
    }
    std::size_t rounded = bytes;
    void* block = spare->take(bytes, rounded);
    // Carries the size as take() left it, which may differ from `bytes`, for BlockFree to pass to
    // deallocate().
    free = {rounded, true};
    return block;
}

}  // namespace orvane
