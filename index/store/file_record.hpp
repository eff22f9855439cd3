// One loaded file as the store keeps it (store.hpp): its size, the ids of
// its directory and of its last component, each kept once for all the files
// that share it, and where name_index holds it. 20 bytes, all of them 32-bit
// words, so that the sorts move little. While the index is being built, the
// slot holds the name's key instead (name_index.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "names/directory_table.hpp"
#include "names/leaf_pool.hpp"
#include "system/big_blocks.hpp"

// How many bits a slot number of name_index takes: 32, of which all ones
// is no slot. A check of the build makes it smaller, so that a small store
// reaches its top.
#ifndef ORVANE_SLOT_BITS
#define ORVANE_SLOT_BITS 32
#endif

namespace orvane {

class FileRecord {
public:
    static constexpr unsigned slot_bits = ORVANE_SLOT_BITS;
    static_assert(slot_bits >= 8 && slot_bits <= 32, "slot numbers are 32-bit words");
    // The slot of a record that name_index does not hold: a later record of
    // the same name took it.
    static constexpr std::uint32_t unindexed = 0xFFFFFFFF >> (32 - slot_bits);

    // Left unwritten: the records are placed by many workers at once, each
    // where it belongs, and none is written twice.
    FileRecord() = default;
    FileRecord(std::int64_t size, DirectoryTable::Id directory, LeafPool::Id leaf,
               std::uint32_t slot)
        : size_low_(static_cast<std::uint32_t>(static_cast<std::uint64_t>(size))),
          size_high_(static_cast<std::uint32_t>(static_cast<std::uint64_t>(size) >> 32)),
          directory_(directory),
          leaf_(leaf),
          slot_(slot) {}

    std::int64_t size() const {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(size_high_) << 32 | size_low_);
    }
    DirectoryTable::Id directory() const { return directory_; }
    LeafPool::Id leaf() const { return leaf_; }
    // Where name_index holds it, or unindexed.
    std::uint32_t slot() const { return slot_; }
    void take_slot(std::uint32_t slot) { slot_ = slot; }
    void drop_slot() { slot_ = unindexed; }
    // The name's key, held in the slot until the record is indexed.
    std::uint32_t key() const { return slot_; }
    // Whether the two name the same file: their pieces are each kept once.
    bool same_name(const FileRecord& other) const {
        return directory_ == other.directory_ && leaf_ == other.leaf_;
    }

private:
    std::uint32_t size_low_;
    std::uint32_t size_high_;
    DirectoryTable::Id directory_;
    LeafPool::Id leaf_;
    std::uint32_t slot_;
};

// The records, in a big block (system/big_blocks.hpp), each left unwritten
// until it is placed.
using FileRecords = std::vector<FileRecord, BlockAllocator<FileRecord>>;

}  // namespace orvane
