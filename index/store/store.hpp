// The store layer: the records in their current order and the index by
// name, over the names layer. Every record that it holds is indexed, a name
// holding its last record; a sort only permutes the records.
//
// Internal interface of the record store, used by the scan and the sorts;
// the store's own file (store.cpp) also defines the queries of the face
// (file_index.hpp). It knows nothing of the walk that feeds it.
//
// The store keeps each directory's relative name once (DirectoryTable) and
// each distinct last component once (LeafPool). A record, file_list's
// element, holds its size and the ids of its directory and its leaf.
// name_index finds the last record of a name by the hash of its pieces; each
// record that it holds knows its slot there, so that a sort, which moves the
// records, tells the index where they went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "names/directory_table.hpp"
#include "names/leaf_pool.hpp"
#include "store/file_record.hpp"

namespace orvane {

namespace store {

// Removes every record and index entry and releases the names.
void clear();

// Filling the store, from a scan, in three steps:
//   begin_filling(wanted) empties it and makes room for `wanted` records, or
//     for as many of them as memory allows (and 2^31 - 1 at most), and
//     returns how many;
//   add() appends each record in turn, within that room, its directory
//     found or added through mutable_directories(), and its leaf interned;
//   end_filling() records each name in the index with its last record,
//     taking the room that is free by then, and no more. Where the index
//     can take only a prefix of the records, that prefix is all that the
//     store keeps, each of them indexed, and it returns false.
// Either of the first two throws std::bad_alloc or std::length_error (4 GiB
// of distinct leaves, 2^32 directories) with the store as it was; the
// caller then ends the filling with the records added so far.
std::size_t begin_filling(std::size_t wanted);
void add(DirectoryTable::Id directory, std::string_view leaf, std::int64_t size);
bool end_filling();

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
