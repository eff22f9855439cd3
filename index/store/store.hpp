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
// name_index finds the last record of a name by its key (name_index.hpp);
// each record that it holds knows its slot there, so that a sort, which
// moves the records, tells the index where they went.
//
// A scan builds what it loads apart from the store, in a Contents of its
// own, and the store then takes it in place of what it held, at once: a call
// into the module made while the scan waits (from its stop check) sees the
// store as it stood, and what that call loads is replaced in turn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "names/names.hpp"
#include "store/file_record.hpp"
#include "store/name_index.hpp"
#include "system/interruption.hpp"
#include "system/spare_pages.hpp"
#include "system/worker_threads.hpp"

namespace orvane::store {

// What the store holds, or a scan builds: the pieces of the names, the
// records in order, the index, and where get_file_name builds a name (with
// room for the longest).
struct Contents {
    Names names;
    FileRecords records;
    NameIndex index;
    std::string name_buffer;
    // The path of the directory whose file's name was written last, which
    // the next name in it copies rather than walking up its directories
    // again, and that directory; room for the longest is made with
    // name_buffer's.
    std::string last_path;
    DirectoryTable::Id last_path_of = DirectoryTable::not_added;
};

// Empties the store and releases what it held, but the block of its
// records where that is one of pages of its own (big_blocks.hpp), which it
// returns, with no record in it, for the next scan to place its own in
// (Filling::make_room). Such a block costs the system its release, then a
// fault and a page of zeros for each page made again; a smaller one, from
// the heap, would add to the walk's peak all that it holds, which the heap
// can give back at once.
FileRecords clear_keeping_records();
// Empties the store, and makes it hold `contents` instead.
void adopt(std::unique_ptr<Contents> contents);

// What the store holds, or null when it is empty; for the sorts.
Contents* contents();
// Tells the index where each record now stands, after a sort permuted
// them. Allocates nothing.
void records_moved();

// Fills a Contents whose names are complete with the records that a scan
// found, in walk order, from several threads at once, and indexes them:
//   make_room(count) makes room for the records;
//   expect(pieces) prepares for them to come in that many pieces, each a run
//     of positions that no other piece holds, in order;
//   placer(piece, first) puts the records of a piece, from position `first`
//     on, one after another, on any thread, each piece on one;
//   keep_first(pieces) keeps the records of the first pieces only;
//   index(...) indexes every record kept, so that a name holds its last
//     record, then releases what finds names (the names' tables).
class Filling {
public:
    // Of contents whose names are complete: what found the pieces already
    // there is released first, before the records grow beside it.
    explicit Filling(Contents& contents) : contents_(contents) { contents_.names.stop_interning(); }

    // Room for lending names of `longest_name` bytes, and for `count`
    // records, or for as many of them as memory allows (and 2^31 - 1 at
    // most): how many. The records go in `earlier`, an empty block that
    // held the records of the scan before, where it has room for them all
    // and no more than twice that: its pages are resident already, and the
    // whole pages beyond the records are given back to the system, so that
    // the store holds what a fresh block would hold. Elsewhere `earlier` is
    // freed first, and the records go in a fresh block. Throws
    // std::bad_alloc where there is room for none.
    std::size_t make_room(std::size_t count, std::size_t longest_name, FileRecords& earlier);
    // Prepares for `pieces` pieces; where there is no memory for their
    // counts, for one piece, which then holds every record. Returns how many
    // it prepared for. Never throws.
    std::size_t expect(std::size_t pieces);

    using Counts = std::array<std::uint32_t, NameIndex::table_count>;
    class Placer {
    public:
        // A record whose name has `key` (names/name_hash.hpp).
        void put(std::int64_t size, DirectoryTable::Id directory, LeafPool::Id leaf,
                 std::uint32_t key) {
            *next_++ = FileRecord(size, directory, leaf, key);
            ++keys_[NameIndex::table_of(key)];
        }

    private:
        friend class Filling;
        Placer(FileRecord* next, Counts& keys) : next_(next), keys_(keys) {}

        FileRecord* next_;
        Counts& keys_;  // the piece's, in each table
    };
    Placer placer(std::size_t piece, std::size_t first) {
        return Placer(contents_.records.data() + first, pieces_[piece]);
    }
    // Keeps the first `pieces` pieces, every one of them placed, and the
    // first `records` records, which they hold.
    void keep_first(std::size_t pieces, std::size_t records);

    // How indexing ended.
    enum class Indexed {
        whole,            // every record kept is indexed
        short_of_memory,  // as many of the first as memory allowed, each indexed
        stopped,          // a stop came first: nothing is indexed yet
    };
    // The most bytes that index() asks for on its way: the order of the
    // records and the index itself, which `spare`'s pages are kept for.
    std::size_t most_index_bytes() const;
    // Indexes the records kept, on the threads of `crew`, a few thousand
    // or fewer on the calling thread alone; its blocks are made of `spare`'s
    // pages as far as they go, and what is left of them is freed after.
    // Where `stop` is given, its check runs on the calling thread between
    // tables and pieces, and a stop ends the indexing soon, with nothing
    // indexed but every record still placed, so that keep_first() and
    // index() can follow; a few thousand records are indexed before a stop
    // is looked at.
    Indexed index(Crew& crew, Interruption* stop, SparePages& spare);

private:
    // A record's entry in the order of the records by table: its name's
    // key, which filling its table reads here, in turn, rather than from
    // the record, which lies anywhere; and its position, where the filling
    // leaves the slot that the record took.
    struct Ordered {
        std::uint32_t key;
        std::uint32_t at;
    };
    Indexed index_in_parallel(Crew& crew, Interruption* stop, SparePages& spare);
    void fill_table(std::size_t table, Ordered* order, std::size_t from, std::size_t to);
    // As many of the first records as the index finds room for, one after
    // another; whether that is all. Asks `whole_tries` times for room for
    // all of them before it gives up any.
    bool index_in_order(unsigned whole_tries);

    Contents& contents_;
    // The keys of each piece's records in each table.
    std::unique_ptr<Counts[]> owned_pieces_;
    Counts one_piece_{};  // where there is no memory for more
    Counts* pieces_ = &one_piece_;
    std::size_t piece_count_ = 1;
};

}  // namespace orvane::store
