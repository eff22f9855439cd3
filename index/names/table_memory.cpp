// Table memory: the heap buffer first, chunks of pages after it, blocks of
// pages of their own for the largest tables, and all of it back at once.
#include "names/table_memory.hpp"

#include <cstdint>
#include <new>

#include "system/page_memory.hpp"

namespace orvane {

void* TableMemory::from_chunk(std::size_t bytes, std::size_t alignment) {
    // The outer remainder turns a full step into none: at alignment 8, an address ending in 3
    // skips 5 bytes, an aligned one 0.
    const std::size_t skip =
        (alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment) % alignment;
    // A refusal leaves next_ and left_ as they were, so a later, smaller block may still fit.
    if (next_ == nullptr || skip + bytes > left_) return nullptr;
    std::byte* block = next_ + skip;
    next_ = block + bytes;
    left_ -= skip + bytes;
    return block;
}

TableMemory::TableMemory() { make_buffer(); }

void TableMemory::make_buffer() {
    buffer_.reset(new std::byte[buffer_size]);
    next_ = buffer_.get();
    left_ = buffer_size;
}

void* TableMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
    const std::lock_guard lock(mutex_);
    if (void* block = from_chunk(bytes, alignment)) return block;
    // The constructor makes the buffer, so it is missing here only after release().
    if (!buffer_) {
        make_buffer();
        if (void* block = from_chunk(bytes, alignment)) return block;
    }
    // Above 64 KiB a block gets its own pages, and next_ stays in the current chunk, whose
    // remainder remains usable.
    if (bytes > chunk_size / 4) {
        if (alignment > own_block_offset) throw std::bad_alloc();
        auto* own =
            static_cast<Pages*>(page_memory()->allocate(own_block_offset + bytes, alignof(Pages)));
        *own = {pages_, own_block_offset + bytes};
        pages_ = own;
        return reinterpret_cast<std::byte*>(own) + own_block_offset;
    }
    auto* chunk = static_cast<Pages*>(page_memory()->allocate(chunk_size, alignof(Pages)));
    *chunk = {pages_, chunk_size};
    // What was left of the previous chunk or buffer is not handed out again.
    pages_ = chunk;
    next_ = reinterpret_cast<std::byte*>(chunk + 1);
    left_ = chunk_size - sizeof(Pages);
    return from_chunk(bytes, alignment);
}

void TableMemory::do_deallocate(void*, std::size_t, std::size_t) {}

void TableMemory::release() {
    const std::lock_guard lock(mutex_);
    while (pages_ != nullptr) {
        // Read first, as the header lies inside the pages being given back.
        Pages* const next = pages_->next;
        page_memory()->deallocate(pages_, pages_->size, alignof(Pages));
        pages_ = next;
    }
    buffer_.reset();
    next_ = nullptr;
    left_ = 0;
}

}  // namespace orvane
