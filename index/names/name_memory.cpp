// Name memory: a writer's next chunk or block, each chunk counted among all
// of them, from the heap while small, from pages once large.
#include "names/name_memory.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "system/page_memory.hpp"

namespace orvane {

NameMemory::NameMemory() : chunks_(new Chunk[most_chunks]) {}

NameMemory::~NameMemory() { clear(); }

char* NameMemory::new_chunk(std::size_t size, std::size_t& number) {
    // A number first, so that a chunk that cannot be had leaves none behind
    // that nothing holds.
    number = used_.fetch_add(1, std::memory_order_relaxed);
    if (number >= most_chunks) {
        used_.fetch_sub(1, std::memory_order_relaxed);
        throw std::length_error("names fill every chunk");
    }
    char* chunk;
    try {
        chunk = static_cast<char*>(allocate_room(size));
    } catch (...) {
        chunks_[number] = {nullptr, 0};  // an empty chunk, which clear() passes over
        throw;
    }
    chunks_[number] = {chunk, size};
    return chunk;
}

void NameMemory::point(Writer& writer, char* start, std::size_t size, std::size_t number,
                       std::size_t offset) {
    writer.next_ = start;
    writer.left_ = size;
    writer.location_ = static_cast<std::uint32_t>(number << offset_bits | offset);
}

char* NameMemory::take(Writer& writer, std::size_t bytes, std::uint32_t& location) {
    if (bytes > writer.left_) {
        if (bytes > largest_chunk) throw std::length_error("a piece of a name too long");
        if (writer.next_size_ != 0) {  // a chunk of its own
            const std::size_t size = std::max(writer.next_size_, bytes);
            std::size_t number;
            char* chunk = new_chunk(size, number);
            point(writer, chunk, size, number, 0);
            writer.next_size_ = std::min(size * 2, largest_chunk);
        } else {  // a block of the shared chunk
            const std::size_t size = std::max(block_size, bytes);
            const std::lock_guard lock(shared_mutex_);
            if (shared_used_ + size > largest_chunk) {
                new_chunk(largest_chunk, shared_number_);
                shared_used_ = 0;
            }
            point(writer, chunks_[shared_number_].bytes + shared_used_, size, shared_number_,
                  shared_used_);
            shared_used_ += size;
        }
    }
    char* place = writer.next_;
    location = writer.location_;
    writer.next_ += bytes;
    writer.left_ -= bytes;
    writer.location_ += static_cast<std::uint32_t>(bytes);
    return place;
}

void NameMemory::clear() {
    shared_used_ = largest_chunk;
    const std::size_t count = std::min(used_.exchange(0, std::memory_order_relaxed), most_chunks);
    for (std::size_t number = 0; number < count; ++number) {
        Chunk& chunk = chunks_[number];
        if (chunk.bytes != nullptr) free_room(chunk.bytes, chunk.size);
    }
}

}  // namespace orvane
