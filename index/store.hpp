// Internal interface of the record store, used by the scan and the sorts.
#pragma once

#include <cstdint>
#include <vector>

#include "file_index.hpp"
#include "tree_walk.hpp"

namespace orvane::store {

// Removes every record and index entry and releases the names.
void clear();

// Empties the store and fills it with what a walk found: its records in
// walk order, each name recorded in the index with the size of its last
// record. The record list and the index are each sized once, for exactly the records
// found, and each block of the walk's records is freed as it is copied.
// Returns the walk's status, or scan_status::other_failure when memory runs
// out: the store then holds as many of the first records as it has room
// for, each of them indexed. Throws std::bad_alloc, with the store still
// empty, when it cannot even take over the names.
std::int32_t fill(walk::Found& found);

// The records, for the sorts to permute in place.
std::vector<FileRecord>& mutable_records();

}  // namespace orvane::store
