// Memory for the tables that find names while many workers add them, all of
// it released at once when the tables go: blocks handed out in turn from a
// heap buffer, so that a small scan costs no system call, then from chunks
// of whole pages (system/page_memory.hpp); a block is never given back on
// its own, so that a table that grows costs no system call either, and the
// blocks that it left behind wait for release(). A block too large for a
// chunk has pages of its own. Thread-safe; tables grow seldom, and a lock
// guards the chunks.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <vector>

namespace orvane {

class TableMemory final : public std::pmr::memory_resource {
public:
    TableMemory() = default;
    TableMemory(const TableMemory&) = delete;
    TableMemory& operator=(const TableMemory&) = delete;
    ~TableMemory() override { release(); }

    // Gives every block back; none may be in use.
    void release();

private:
    static constexpr std::size_t buffer_size = std::size_t{32} << 10;
    static constexpr std::size_t chunk_size = std::size_t{256} << 10;

    struct Pages {
        void* start;
        std::size_t size;
    };

    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
    // Under the lock: `bytes` from the current chunk, or null.
    void* from_chunk(std::size_t bytes, std::size_t alignment);

    std::mutex mutex_;  // guards everything below
    std::unique_ptr<std::byte[]> buffer_;
    std::byte* next_ = nullptr;
    std::size_t left_ = 0;
    std::vector<Pages> pages_;  // the chunks, and the blocks of pages of their own
};

}  // namespace orvane
