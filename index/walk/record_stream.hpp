// A worker's records during a walk: each one's size and last component, and
// for a record named by a link's target the name of that target's directory
// too, packed one after another in blocks that never move, taken from the
// worker's memory (walk_memory.hpp). The blocks grow with use, from 4 KiB to
// 1 MiB, so that a small walk touches little memory and a large one few
// blocks; each block is freed as soon as every record in it has been read
// back, so that the store, which takes the records in walk order, never
// holds them twice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string_view>
#include <vector>

namespace orvane::walk {

// One record as the walk found it.
struct FoundRecord {
    std::int64_t size;
    std::string_view leaf;       // the file's own name
    std::string_view directory;  // a target's directory, its names joined by NULs
    bool elsewhere;              // named by a target whose directory is `directory`
};

class RecordStream {
public:
    // Takes blocks from `large`, those smaller than `smallest_large` from
    // `small`.
    RecordStream(std::pmr::memory_resource* small, std::pmr::memory_resource* large,
                 std::size_t smallest_large)
        : small_(small), large_(large), smallest_large_(smallest_large) {}
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;
    ~RecordStream() {
        for (Block& block : blocks_) release(block);
    }

    // Where a record starts.
    struct Position {
        std::size_t block = 0;
        std::size_t offset = 0;
    };

    // How many records have been appended.
    std::size_t size() const { return size_; }
    // Where the next record appended will start.
    Position end() const {
        if (blocks_.empty()) return {};
        return {blocks_.size() - 1, blocks_.back().used};
    }

    // Appends a record of the entry at hand, named in its listing's
    // directory, or, with `elsewhere`, named `leaf` in the directory
    // `directory`. Throws std::bad_alloc when a block is needed and cannot be
    // had; nothing is appended then.
    void append(std::int64_t size, std::string_view leaf) { append({size, leaf, {}, false}); }
    void append(const FoundRecord& record) {
        const std::size_t length_of_leaf = record.leaf.size() * 2 + (record.elsewhere ? 1 : 0);
        const std::size_t needed =
            sizeof record.size + varint_size(length_of_leaf) + record.leaf.size() +
            (record.elsewhere ? varint_size(record.directory.size()) + record.directory.size() : 0);
        if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < needed) {
            add_block(needed);
        }
        Block& block = blocks_.back();
        char* at = block.bytes + block.used;
        std::memcpy(at, &record.size, sizeof record.size);
        at = put_varint(at + sizeof record.size, length_of_leaf);
        copy(at, record.leaf);
        at += record.leaf.size();
        if (record.elsewhere) copy(put_varint(at, record.directory.size()), record.directory);
        block.used += needed;
        ++block.left;
        ++size_;
    }

    // Reads back `count` records from `from` on, in order, calling use(record)
    // for each, whose views are valid during that call; frees each block once
    // every record in it has been read. Returns where the next record starts.
    // Every record is read once at most.
    template <typename Use>
    Position read(Position from, std::size_t count, Use&& use) {
        while (count > 0) {
            Block& block = blocks_[from.block];
            if (from.offset == block.used) {  // the record did not fit, and went on
                ++from.block;
                from.offset = 0;
                continue;
            }
            const char* at = block.bytes + from.offset;
            FoundRecord record;
            std::memcpy(&record.size, at, sizeof record.size);
            std::size_t length_of_leaf;
            at = get_varint(at + sizeof record.size, length_of_leaf);
            record.elsewhere = (length_of_leaf & 1) != 0;
            record.leaf = {at, length_of_leaf / 2};
            at += record.leaf.size();
            if (record.elsewhere) {
                std::size_t length;
                at = get_varint(at, length);
                record.directory = {at, length};
                at += length;
            } else {
                record.directory = {};
            }
            use(static_cast<const FoundRecord&>(record));
            from.offset = static_cast<std::size_t>(at - block.bytes);
            if (--block.left == 0) release(block);
            --count;
        }
        return from;
    }

private:
    static constexpr std::size_t first_capacity = std::size_t{4} << 10;
    static constexpr std::size_t doublings = 8;  // up to 1 MiB

    struct Block {
        char* bytes = nullptr;  // left uninitialised past `used`
        std::size_t capacity = 0;
        std::size_t used = 0;
        std::size_t left = 0;  // records appended and not yet read
    };

    static void copy(char* to, std::string_view bytes) {
        if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
    }
    static std::size_t varint_size(std::size_t value) {
        std::size_t size = 1;
        while (value >= 0x80) {
            value >>= 7;
            ++size;
        }
        return size;
    }
    static char* put_varint(char* at, std::size_t value) {
        while (value >= 0x80) {
            *at++ = static_cast<char>((value & 0x7F) | 0x80);
            value >>= 7;
        }
        *at++ = static_cast<char>(value);
        return at;
    }
    static const char* get_varint(const char* at, std::size_t& value) {
        value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*at++);
            value |= static_cast<std::size_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) return at;
        }
    }

    // A block for a record of `needed` bytes at least, after the last.
    void add_block(std::size_t needed) {
        const std::size_t grown = first_capacity << std::min(blocks_.size(), doublings);
        const std::size_t capacity = std::max(grown, needed);
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.size() * 2 + 4);
        Block block;
        block.bytes = static_cast<char*>(memory_for(capacity)->allocate(capacity, 1));
        block.capacity = capacity;
        blocks_.push_back(block);
    }

    void release(Block& block) {
        if (block.bytes == nullptr) return;
        memory_for(block.capacity)->deallocate(block.bytes, block.capacity, 1);
        block.bytes = nullptr;
    }

    std::pmr::memory_resource* memory_for(std::size_t capacity) const {
        return capacity < smallest_large_ ? small_ : large_;
    }

    std::pmr::memory_resource* small_;
    std::pmr::memory_resource* large_;
    std::size_t smallest_large_;
    std::vector<Block> blocks_;
    std::size_t size_ = 0;
};

}  // namespace orvane::walk
