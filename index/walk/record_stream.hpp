// A worker's records during a walk: each one's size, the ids of its
// directory and its leaf, which the walk found or added in the names'
// tables as it met the entry, and its name's key, 20 bytes one after
// another in blocks that
// never move, taken from the worker's memory (walk_memory.hpp). The blocks
// grow with use, four times at each, from their first size to 1 MiB, so
// that a small walk touches little memory, and a large one has few blocks.
//
// Once the walk is done, runs of records are read back in walk order, from
// several threads at once, each run by one of them, and the blocks are all
// freed with the stream, once every run has been read (below), or those of
// whole pages handed on for the store's next blocks (release_to()).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <vector>

#include "system/invariant.hpp"
#include "system/page_memory.hpp"
#include "system/spare_pages.hpp"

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
        std::size_t bytes;     // of the whole block, head included
        std::size_t capacity;  // records
        std::size_t used;
        FoundRecord* records() { return reinterpret_cast<FoundRecord*>(this + 1); }
        const FoundRecord* records() const {
            return reinterpret_cast<const FoundRecord*>(this + 1);
        }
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
        for (Block* block : blocks_) release(block);
    }
    // Frees its blocks, as its end would, but hands those of whole pages
    // (page_memory()) to `spare` instead; it is empty after.
    void release_to(SparePages& spare) noexcept {
        for (Block* block : blocks_) {
            const std::size_t bytes = block->bytes;
            if (memory_for(bytes) == page_memory()) {
                block->~Block();
                spare.keep(block, bytes);
            } else {
                release(block);
            }
        }
        blocks_.clear();
        size_ = 0;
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
        ++size_;
    }

    // How many records lie from `from` to the end of its block, `from`
    // moved on to the next block first where it stands at the end of its
    // own.
    std::size_t left_in_block(Position& from) const {
        if (from.index == blocks_[from.block]->used && from.block + 1 < blocks_.size()) {
            from = {from.block + 1, 0};
        }
        return blocks_[from.block]->used - from.index;
    }

    // Reads back `count` records from `from` on, in order, calling
    // use(record) for each. Several threads may read at once.
    template <typename Use>
    void read(Position from, std::size_t count, Use&& use) const {
        while (count > 0) {
            if (from.index == blocks_[from.block]->used) from = {from.block + 1, 0};
            ORVANE_EXPECT(from.block < blocks_.size() && from.index < blocks_[from.block]->used,
                          "records read back past what was appended");
            const Block& block = *blocks_[from.block];
            const std::size_t here = std::min(block.used - from.index, count);
            const FoundRecord* records = block.records() + from.index;
            for (std::size_t at = 0; at < here; ++at) use(records[at]);
            count -= here;
            from = {from.block + 1, 0};
        }
    }

private:
    // The blocks stay until every record is read back, whatever their
    // size, so that few are best. Blocks freed one by one while the crew
    // read the rest cost the placing of 2,000,000 records 22-28 ms on 15
    // CPUs in place of 1-6 (2027-01-03, a 15-CPU x86-64 VM, AMD EPYC):
    // each call that gives pages back waits for every CPU that runs the
    // crew to drop them from its address cache. Freed at once by one
    // thread, 31 blocks of 1 MiB take some 4 ms, most of it for the pages.
    static constexpr std::size_t largest_bytes = std::size_t{1} << 20;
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
        blocks_.push_back(new (memory)
                              Block{bytes, (bytes - sizeof(Block)) / sizeof(FoundRecord), 0});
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
