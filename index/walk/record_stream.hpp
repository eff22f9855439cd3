// A worker's records during a walk: each one's size, the ids of its
// directory and its leaf, which the walk found or added in the names'
// tables as it met the entry, and its name's key, 20 bytes one after
// another in blocks that
// never move, taken from the worker's memory (walk_memory.hpp). The blocks
// grow with use, four times at each, from their first size to 64 KiB, so
// that a small walk touches little memory, and a block is soon read back
// whole (below).
//
// Once the walk is done, runs of records are read back in walk order, from
// several threads at once, each run by one of them; a block is freed as soon
// as every record in it has been read back, whoever read the last, so that
// few records stand in memory twice over.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <vector>

#include "system/invariant.hpp"

namespace orvane::walk {

// One record as the walk found it, in 20 bytes: its size, the ids of its
// directory and its leaf, and the key of its whole name, worked out while
// the name's bytes were at hand (names/name_hash.hpp).
struct FoundRecord {
    FoundRecord() = default;
    FoundRecord(std::int64_t size, std::uint32_t directory, std::uint32_t leaf, std::uint32_t key)
        : size_low(static_cast<std::uint32_t>(static_cast<std::uint64_t>(size))),
          size_high(static_cast<std::uint32_t>(static_cast<std::uint64_t>(size) >> 32)),
          directory(directory),
          leaf(leaf),
          key(key) {}

    std::int64_t size() const {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(size_high) << 32 | size_low);
    }

    std::uint32_t size_low;
    std::uint32_t size_high;
    std::uint32_t directory;  // names/directory_table.hpp
    std::uint32_t leaf;       // names/leaf_pool.hpp
    std::uint32_t key;
};

class RecordStream {
    struct Block {
        std::size_t number;    // among the stream's blocks
        std::size_t bytes;     // of the whole block, head included
        std::size_t capacity;  // records
        std::size_t used;
        std::atomic<std::size_t> left;  // appended and not yet read back
        FoundRecord* records() { return reinterpret_cast<FoundRecord*>(this + 1); }
    };
    static_assert(sizeof(Block) % alignof(FoundRecord) == 0, "records after the head");

public:
    // Where a record starts: its block's number and its place there.
    struct Position {
        std::size_t block = 0;
        std::size_t index = 0;
    };

    // Takes blocks from `large`, those smaller than `smallest_large` from
    // `small`, the first of `first_bytes`, and keeps their list in room of
    // its own, and past first_list blocks in memory from `list`: apart from
    // the walk's tasks, which go before the records are read back.
    RecordStream(std::pmr::memory_resource* small, std::pmr::memory_resource* large,
                 std::size_t smallest_large, std::size_t first_bytes,
                 std::pmr::memory_resource* list)
        : small_(small),
          large_(large),
          smallest_large_(smallest_large),
          first_bytes_(first_bytes),
          list_memory_(list_room_, sizeof list_room_, list),
          blocks_(&list_memory_) {}
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;
    ~RecordStream() {
        for (Block* block : blocks_) {
            if (block != nullptr) release(block);  // not read back whole
        }
    }

    // How many records have been appended, and how many blocks they take.
    std::size_t size() const { return size_; }
    std::size_t blocks() const { return blocks_.size(); }
    // Where the next record appended will start.
    Position end() const {
        if (blocks_.empty()) return {};
        return {blocks_.size() - 1, blocks_.back()->used};
    }

    // Appends a record. Throws std::bad_alloc when a block is needed and
    // cannot be had; nothing is appended then.
    void append(const FoundRecord& record) {
        if (blocks_.empty() || blocks_.back()->used == blocks_.back()->capacity) add_block();
        Block& block = *blocks_.back();
        block.records()[block.used++] = record;
        // Only the appending worker writes to its stream during the walk, and
        // the reads come after it: a plain store, not a locked increment.
        block.left.store(block.used, std::memory_order_relaxed);
        ++size_;
    }

    // How many records lie from `from` to the end of its block, `from`
    // moved on to the next block first where it stands at the end of its
    // own. Not once every record of that block has been read back.
    std::size_t left_in_block(Position& from) const {
        if (from.index == blocks_[from.block]->used && from.block + 1 < blocks_.size()) {
            from = {from.block + 1, 0};
        }
        return blocks_[from.block]->used - from.index;
    }

    // Reads back `count` records from `from` on, in order, calling
    // use(record) for each, and frees each block once every record in it has
    // been read back. Every record is read once; several threads may read at
    // once, each its own records.
    template <typename Use>
    void read(Position from, std::size_t count, Use&& use) {
        while (count > 0) {
            if (from.index == blocks_[from.block]->used) from = {from.block + 1, 0};
            Block* block = blocks_[from.block];
            ORVANE_EXPECT(block != nullptr && from.index < block->used,
                          "records read back twice, or past what was appended");
            const std::size_t here = std::min(block->used - from.index, count);
            const FoundRecord* records = block->records() + from.index;
            for (std::size_t at = 0; at < here; ++at) use(records[at]);
            count -= here;
            from = {from.block + 1, 0};
            if (block->left.fetch_sub(here, std::memory_order_acq_rel) == here) {
                blocks_[block->number] = nullptr;
                release(block);
            }
        }
    }

private:
    // Records come back in walk order, not in the order they were
    // appended: a block stays until its last record is read back, beside
    // the store's copies of those read before. Set on 2026-12-18 on an
    // 8-CPU x86-64 VM (AMD EPYC): blocks of 64 KiB in place of 1 MiB took
    // the peak of a warm scan of /usr on one CPU from some 58 bytes a record
    // above what it holds to 51, with no change of time beyond the noise
    // (610 blocks on the 2,000,000-file tree); blocks of 16 KiB, which the
    // calling thread takes from the heap, raised it to 63.
    static constexpr std::size_t largest_bytes = std::size_t{64} << 10;
    // Blocks that the list has room for in the stream itself: a helper of
    // a cold walk, one of dozens, fills one or two.
    static constexpr std::size_t first_list = 16;

    void add_block() {
        std::size_t bytes = first_bytes_;
        for (std::size_t made = 0; made < blocks_.size() && bytes < largest_bytes; ++made) {
            bytes *= 4;
        }
        bytes = std::min(bytes, largest_bytes);
        // Before the block, which nothing else would hold; doubling, so
        // that a long stream moves its list a few times only.
        if (blocks_.size() == blocks_.capacity()) {
            blocks_.reserve(std::max(first_list, 2 * blocks_.capacity()));
        }
        void* memory = memory_for(bytes)->allocate(bytes, alignof(Block));
        blocks_.push_back(new (memory) Block{
            blocks_.size(), bytes, (bytes - sizeof(Block)) / sizeof(FoundRecord), 0, {0}});
    }

    void release(Block* block) {
        const std::size_t bytes = block->bytes;
        block->~Block();
        memory_for(bytes)->deallocate(block, bytes, alignof(Block));
    }

    std::pmr::memory_resource* memory_for(std::size_t bytes) const {
        return bytes < smallest_large_ ? small_ : large_;
    }

    std::pmr::memory_resource* small_;
    std::pmr::memory_resource* large_;
    std::size_t smallest_large_;
    std::size_t first_bytes_;
    alignas(Block*) std::byte list_room_[first_list * sizeof(Block*)];
    std::pmr::monotonic_buffer_resource
        list_memory_;  // its shorter lists stay until the stream goes
    std::pmr::vector<Block*> blocks_;
    std::size_t size_ = 0;
};

}  // namespace orvane::walk
