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

#include "file_index.hpp"
#include "names/directory_table.hpp"
#include "names/leaf_pool.hpp"
#include "store/file_record.hpp"
#include "walk/tree_walk.hpp"

namespace orvane {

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
