// Internal interface of the record store, used by the scan and the sorts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "file_index.hpp"

namespace orvane::store {

// Removes every record and index entry and releases the names.
void clear();

// Copies `name` into the store, appends a record for it, and makes room in
// the name index for one entry per record. Throws std::bad_alloc when memory
// runs out: before the append, nothing was added; after it, the record stands
// in file_list with no room for its index entry.
void append(std::string_view name, std::int64_t size);

// Records the size of every record under its name in the index, in order, so
// that each name holds the size of its last record. Called once when a scan
// ends, whatever its outcome; the room made by append() means it allocates
// nothing, except for a last record that append() could not make room for,
// where it may throw std::bad_alloc with every earlier record indexed.
void index_records();

// The records, for the sorts to permute in place.
std::vector<FileRecord>& mutable_records();

}  // namespace orvane::store
