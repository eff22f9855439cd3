// Internal interface of the record store, used by the scan and the sorts.
//
// The store keeps each directory's relative name once (DirectoryTable) and
// each distinct last component once (LeafPool). A record, file_list's
// element, holds its size and the ids of its directory and its leaf.
// name_index finds the last record of a name by the hash of its pieces; each
// record that it holds knows its slot there, so that a sort, which moves the
// records, tells the index where they went.
#pragma once

#include <cstdint>
#include <vector>

#include "directory_table.hpp"
#include "file_index.hpp"
#include "leaf_pool.hpp"
#include "tree_walk.hpp"

namespace orvane {

// One loaded file: 20 bytes, all of them 32-bit words.
class FileRecord {
public:
    // The slot of a record that name_index does not hold: a later record of
    // the same name took it.
    static constexpr std::uint32_t unindexed = 0xFFFFFFFF;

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

namespace store {

// Removes every record and index entry and releases the names.
void clear();

// Empties the store and fills it with what a walk found: its records in
// walk order, each name recorded in the index with its last record. The
// record list and the index are each sized once,
// for exactly the records found, and each block of the walk's records is
// freed as soon as it has been taken. Returns the walk's status, or
// scan_status::other_failure when memory runs out or a size limit is met
// (4 GiB of distinct leaves, 2^32 directories, 2^31 records): the store then
// holds as many of the first records as it could take, each of them
// indexed.
std::int32_t fill(walk::Found& found);

// What the sorts work on: the records, to permute in place, and the names'
// pieces, to compare. After permuting them, a sort calls records_moved().
std::vector<FileRecord>& mutable_records();
const DirectoryTable& directories();
DirectoryTable& mutable_directories();
const LeafPool& leaves();
// Tells the index where each record now stands. Allocates nothing.
void records_moved();

}  // namespace store
}  // namespace orvane
