// Big blocks: mmap'd on a 2 MiB boundary and advised to be huge pages on
// Linux, the heap below big_block_size and on other platforms.
#include "system/big_blocks.hpp"

#include <cstdint>
#include <new>

#include "system/platform.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvane {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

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
    // Room to start on a huge page's boundary, then what lies around it
    // given back.
    void* mapped = ::mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
    if (aligned > start) ::munmap(mapped, aligned - start);
    const std::uintptr_t end = start + bytes + huge_page;
    if (end > aligned + bytes)
        ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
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

}  // namespace orvane
