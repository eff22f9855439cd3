// Internal interface of the record store, used by the scan and the sorts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "file_index.hpp"

namespace orvane::store {

// Removes every record and index entry and releases the names.
void clear();

// Copies `name` into the store and appends a record for it. The index is not
// touched: it is rebuilt in one pass by build_index() once a scan is done.
void append(std::string_view name, std::int64_t size);

// Makes the name index hold, for every distinct name in file_list, the size of
// the last record of that name in scan order. Called once at the end of every
// scan, whatever its outcome; may throw std::bad_alloc, leaving the index
// holding a prefix of the records.
void build_index();

// The records, for the sorts to permute in place.
std::vector<FileRecord>& mutable_records();

}  // namespace orvane::store
