// A worker's records during a walk, in blocks that never move. The blocks
// grow with use, from a few dozen records to 32,768, so that a small walk
// touches little memory and a large one few blocks; each block is freed as
// soon as every record in it has been taken.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "file_index.hpp"

namespace orvane::walk {

class RecordBlocks {
public:
    std::size_t size() const { return size_; }

    // Throws std::bad_alloc when a block is needed and cannot be had; the
    // record is then not added.
    void push_back(const FileRecord& record) {
        if (size_ == capacity_) add_block();
        Block& block = blocks_.back();
        new (block.records.get() + (size_ - start_of_last_)) FileRecord(record);
        ++block.left;
        ++size_;
    }

    // Calls use(record) for `count` records from position `first` on, in
    // order. Every record is taken once at most.
    template <typename Use>
    void take(std::size_t first, std::size_t count, Use&& use) {
        auto [block, offset] = locate(first);
        while (count > 0) {
            Block& here = blocks_[block];
            const std::size_t taken = std::min(count, capacity_of(block) - offset);
            for (std::size_t at = offset; at < offset + taken; ++at) use(here.records.get()[at]);
            here.left -= taken;
            if (here.left == 0) here.records.reset();
            count -= taken;
            ++block;
            offset = 0;
        }
    }

private:
    static constexpr std::size_t first_capacity = 64;
    static constexpr std::size_t doublings = 9;  // up to 32,768 records, 768 KiB

    struct Free {
        void operator()(FileRecord* records) const { ::operator delete(records); }
    };
    struct Block {
        std::unique_ptr<FileRecord, Free> records;  // storage left uninitialised
        std::size_t left = 0;                       // records added and not yet taken
    };

    static std::size_t capacity_of(std::size_t block) {
        return first_capacity << std::min(block, doublings);
    }

    // The block holding record `position`, and its place there.
    static std::pair<std::size_t, std::size_t> locate(std::size_t position) {
        const std::size_t in_growing_blocks = first_capacity * ((std::size_t{1} << doublings) - 1);
        if (position >= in_growing_blocks) {
            const std::size_t beyond = position - in_growing_blocks;
            const std::size_t largest = capacity_of(doublings);
            return {doublings + beyond / largest, beyond % largest};
        }
        std::size_t block = 0;
        while (first_capacity * ((std::size_t{2} << block) - 1) <= position) ++block;
        return {block, position - first_capacity * ((std::size_t{1} << block) - 1)};
    }

    void add_block() {
        const std::size_t capacity = capacity_of(blocks_.size());
        blocks_.reserve(blocks_.size() + 1);
        auto* records = static_cast<FileRecord*>(::operator new(capacity * sizeof(FileRecord)));
        blocks_.push_back(Block{std::unique_ptr<FileRecord, Free>(records), 0});
        start_of_last_ = capacity_;
        capacity_ += capacity;
    }

    std::vector<Block> blocks_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;       // of all blocks made so far
    std::size_t start_of_last_ = 0;  // the position of the last block's first record
};

}  // namespace orvane::walk
