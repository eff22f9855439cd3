// The bytes of the pieces of loaded names (the leaves, and the directories'
// own names), written by many workers at once and kept until cleared. Each
// writer appends to a chunk of its own, so that no writer waits for another,
// and no byte moves once written.
//
// A writer's chunks grow from 4 KiB to 1 MiB. Those of the calling thread's
// writer begin on the heap, so that a small scan costs no system call; every
// other chunk is whole pages (system/page_memory.hpp), resident only where
// written, so that a writer's last chunk costs what it holds. A place in a
// chunk has a 32-bit location: the chunk in the high 12 bits, the offset in
// the low 20, so that there is room for 4096 chunks, 4 GiB at most.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvane {

class NameMemory {
public:
    static constexpr std::size_t most_chunks = 4096;
    static constexpr std::size_t largest_chunk = std::size_t{1} << 20;

    // One writer's place in its chunk; each writer is used by one thread at
    // a time.
    class Writer {
    public:
        // The calling thread's writer takes its first chunks from the heap.
        explicit Writer(bool heap_first) : next_size_(heap_first ? first_size : first_page_size) {}

    private:
        friend class NameMemory;
        static constexpr std::size_t first_size = std::size_t{4} << 10;
        static constexpr std::size_t first_page_size = std::size_t{64} << 10;

        char* next_ = nullptr;
        std::size_t left_ = 0;
        std::uint32_t location_ = 0;  // of next_
        std::size_t next_size_;
    };

    NameMemory();
    ~NameMemory();
    NameMemory(const NameMemory&) = delete;
    NameMemory& operator=(const NameMemory&) = delete;

    // Room for `bytes` bytes (at most largest_chunk) in `writer`'s chunk, or
    // in a new one where they do not fit; sets `location` to where they
    // start. Throws std::bad_alloc when a chunk is needed and cannot be had,
    // and std::length_error when every chunk is taken.
    char* take(Writer& writer, std::size_t bytes, std::uint32_t& location);

    // Where the bytes at `location` start.
    const char* at(std::uint32_t location) const {
        return chunks_[location >> offset_bits].bytes + (location & offset_mask);
    }

    // Releases every chunk; no writer may take more afterwards.
    void clear();

private:
    static constexpr unsigned offset_bits = 20;
    static constexpr std::uint32_t offset_mask = (std::uint32_t{1} << offset_bits) - 1;
    // Chunks smaller than this come from the heap.
    static constexpr std::size_t smallest_paged = std::size_t{64} << 10;

    struct Chunk {
        char* bytes;  // written before any location in it is handed out
        std::size_t size;
    };

    std::unique_ptr<Chunk[]> chunks_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace orvane
