// Memory for the tables that find names while many workers add them, all of
// it released at once when the tables go: blocks handed out in turn from a
// heap buffer, so that a small scan costs no system call, then from chunks
// of whole pages (system/page_memory.hpp); a block is never given back on
// its own, so that a table that grows costs no system call either, and the
// blocks that it left behind wait for release(). A block too large for a
// chunk has pages of its own. Thread-safe; tables grow seldom, and a lock
// guards the chunks.
//
// The buffer is made with the memory, on the thread that makes it, and the
// chunks list themselves in their first bytes: a worker that grows a table
// never takes from the heap, which would leave a heap of the worker's
// thread resident once the walk is done.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <mutex>

namespace orvane {

class TableMemory final : public std::pmr::memory_resource {
public:
    // Throws std::bad_alloc.
    TableMemory();
    TableMemory(const TableMemory&) = delete;
    TableMemory& operator=(const TableMemory&) = delete;
    ~TableMemory() override { release(); }

    // Gives every block back, the buffer too, which the next allocation
    // makes again; none may be in use.
    void release();

private:
    static constexpr std::size_t buffer_size = std::size_t{32} << 10;
    static constexpr std::size_t chunk_size = std::size_t{256} << 10;

    // At the start of each chunk, and of each block of pages of its own.
    struct Pages {
        Pages* next;
        std::size_t size;
    };
    // Where a block of pages of its own begins after its Pages; the most
    // alignment that such a block may ask for.
    static constexpr std::size_t own_block_offset = 64;

    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
    // Makes the buffer and hands out from it next. Throws std::bad_alloc.
    void make_buffer();
    // Under the lock: `bytes` from the current chunk, or null.
    void* from_chunk(std::size_t bytes, std::size_t alignment);

    std::mutex mutex_;  // guards everything below
    std::unique_ptr<std::byte[]> buffer_;
    std::byte* next_ = nullptr;
    std::size_t left_ = 0;
    Pages* pages_ = nullptr;  // the chunks and the blocks of pages of their own, the newest first
};

}  // namespace orvane
