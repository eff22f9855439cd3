// Table memory: the heap buffer first, chunks of pages after it, blocks of
// pages of their own for the largest tables, and all of it back at once.
#include "names/table_memory.hpp"

#include <cstdint>
#include <new>

#include "system/page_memory.hpp"

namespace orvane {

void* TableMemory::from_chunk(std::size_t bytes, std::size_t alignment) {
    const std::size_t skip =
        (alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment) % alignment;
    if (next_ == nullptr || skip + bytes > left_) return nullptr;
    std::byte* block = next_ + skip;
    next_ = block + bytes;
    left_ -= skip + bytes;
    return block;
}

void* TableMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
    const std::lock_guard lock(mutex_);
    if (void* block = from_chunk(bytes, alignment)) return block;
    if (!buffer_) {
        buffer_.reset(new std::byte[buffer_size]);
        next_ = buffer_.get();
        left_ = buffer_size;
        if (void* block = from_chunk(bytes, alignment)) return block;
    }
    // Room for the list first, so that pages that cannot be listed are
    // never taken.
    pages_.reserve(pages_.size() + 1);
    if (bytes > chunk_size / 4) {
        void* own = page_memory()->allocate(bytes, alignment);
        pages_.push_back({own, bytes});
        return own;
    }
    void* chunk = page_memory()->allocate(chunk_size, alignment);
    pages_.push_back({chunk, chunk_size});
    next_ = static_cast<std::byte*>(chunk);
    left_ = chunk_size;
    return from_chunk(bytes, alignment);
}

void TableMemory::do_deallocate(void*, std::size_t, std::size_t) {}

void TableMemory::release() {
    const std::lock_guard lock(mutex_);
    for (const Pages& pages : pages_) page_memory()->deallocate(pages.start, pages.size, 1);
    pages_ = {};
    buffer_.reset();
    next_ = nullptr;
    left_ = 0;
}

}  // namespace orvane
