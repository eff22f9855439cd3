// The bytes of the pieces of loaded names (the leaves, and the directories'
// own names), written by many workers at once and kept until cleared. Each
// writer appends to a block of its own, so that no writer waits for another
// but to take a block, and no byte moves once written.
//
// The calling thread's writer has chunks of its own, which grow from 4 KiB
// to 1 MiB and begin on the heap, so that a small scan costs no system
// call. The helpers' writers take blocks of 1 KiB (or the piece's size,
// where it is larger) in turn from shared chunks of 1 MiB, under a lock:
// a writer's last block is the most that it leaves unwritten, so that 64 of
// them cost about as much as one, where a chunk of pages each would leave a
// page part-written apiece. Every chunk but the calling thread's first few
// is whole pages (system/page_memory.hpp), resident only where written. A
// place in a chunk has a 32-bit location: the chunk in the high 12 bits,
// the offset in the low 20, so that there is room for 4096 chunks, 4 GiB at
// most.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orvane {

class NameMemory {
public:
    static constexpr std::size_t most_chunks = 4096;
    static constexpr std::size_t largest_chunk = std::size_t{1} << 20;

    // One writer's place in its chunk or block; each writer is used by one
    // thread at a time.
    class Writer {
    public:
        // The calling thread's writer (`own_chunks`) has chunks of its own,
        // whose first come from the heap; any other takes blocks of the
        // shared chunks.
        explicit Writer(bool own_chunks) : next_size_(own_chunks ? first_size : 0) {}

    private:
        friend class NameMemory;
        static constexpr std::size_t first_size = std::size_t{4} << 10;

        char* next_ = nullptr;
        std::size_t left_ = 0;
        std::uint32_t location_ = 0;  // of next_
        std::size_t next_size_;       // of its next chunk of its own; 0 for blocks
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
    // What a helper's writer takes of a shared chunk at a time, at least.
    static constexpr std::size_t block_size = std::size_t{1} << 10;

    struct Chunk {
        char* bytes;  // written before any location in it is handed out
        std::size_t size;
    };

    // A new chunk of `size` bytes, counted among all of them, with its
    // number in `number`. Throws as take() does.
    char* new_chunk(std::size_t size, std::size_t& number);
    // Points `writer` at `size` bytes at `start` in chunk `number`.
    static void point(Writer& writer, char* start, std::size_t size, std::size_t number,
                      std::size_t offset);

    std::unique_ptr<Chunk[]> chunks_;
    std::atomic<std::size_t> used_{0};
    std::mutex shared_mutex_;  // guards the shared chunk's place below
    std::size_t shared_number_ = 0;
    std::size_t shared_used_ = largest_chunk;  // of the shared chunk; none is yet
};

}  // namespace orvane
