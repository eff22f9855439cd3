// Filling a scan's contents: room for the records, their placing in pieces
// (each record comes with its name's key, and each piece counts its keys in
// each of the index's tables), and the index, built on every thread: the
// records' keys and positions sorted by table, each table filled by one
// thread, so that a name holds its last record, and then each record's slot
// written by the thread whose run of positions holds it. No two threads
// write to one place, and nothing of it is done once per record on one
// thread alone but where memory runs short, or for a few thousand records
// at most.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "store/store.hpp"
#include "system/big_blocks.hpp"
#include "system/page_memory.hpp"
#include "system/worker_threads.hpp"

namespace orvane::store {
namespace {

// Makes room with reserve(count) for as many of `wanted` items as memory
// allows, asking for all of them `whole_tries` times, then giving up an
// eighth at each refusal, and returns how many. Throws std::bad_alloc when
// there is not room for even one.
template <typename Reserve>
std::size_t reserve_most(std::size_t wanted, Reserve&& reserve, unsigned whole_tries = 1) {
    for (std::size_t count = wanted;;) {
        try {
            reserve(count);
            return count;
        } catch (const std::bad_alloc&) {
            if (count == 0) throw;
        }
        if (whole_tries > 1) {
            --whole_tries;
        } else {
            count -= count / 8 + 1;
        }
    }
}

// Whether the two records name the same file.
bool same_name(const Contents& contents, std::uint32_t a, std::uint32_t b) {
    return contents.records[a].same_name(contents.records[b]);
}

// Records the name of the record at `position`, whose slot holds its key,
// in the index, in place of an earlier record's of that name.
void index_name(Contents& contents, std::size_t position) {
    const std::uint32_t key = contents.records[position].key();
    const auto at = static_cast<std::uint32_t>(position);
    const NameIndex::Slot slot = contents.index.find(
        key, [&contents, at](std::uint32_t other) { return same_name(contents, other, at); });
    contents.index.put(slot, key, at);
}

// Fewer records than this are indexed one after another on the calling
// thread: the parallel way costs some microseconds over the index's 256
// tables whatever the records. Set on 2027-01-03 on a 15-CPU x86-64 VM
// (AMD EPYC), one CPU: a scan of 11 files took 20.4 us in place of 21.9,
// and trees of 2,907 to 21,207 files took the same time with 4,096 as with
// 0 or 32,768 here.
constexpr std::size_t least_indexed_in_parallel = 4096;

// The most records that the index can hold: their slots (a seventh more
// than the records, and one more for each table, NameIndex::lay_out) all
// stay below FileRecord::unindexed, which stands for no slot.
constexpr std::size_t most_indexed =
    (std::size_t{FileRecord::unindexed} - NameIndex::table_count - 1) / 8 * 7;

}  // namespace

std::size_t Filling::make_room(std::size_t count, std::size_t longest_name, FileRecords& earlier) {
    // get_file_name builds a name there, and so allocates nothing; nor does
    // a name's directory path.
    contents_.name_buffer.reserve(longest_name + 1);
    contents_.last_path.reserve(longest_name);
    // Positions are 32-bit, and so are the slots, which outnumber the
    // records.
    constexpr std::size_t most =
        std::min<std::size_t>(std::numeric_limits<std::int32_t>::max(), most_indexed);
    FileRecords& records = contents_.records;
    const std::size_t wanted = std::min(count, most);
    // The earlier block where it fits; where the pages beyond the records
    // cannot be given back, only one of their very number, as those pages
    // would stay resident with nothing in them.
    const bool reused = earlier.capacity() >= wanted && earlier.capacity() / 2 <= wanted &&
                        (pages_can_be_released || earlier.capacity() == wanted);
    if (reused) records.swap(earlier);
    FileRecords().swap(earlier);
    const std::size_t room =
        reserve_most(wanted, [&](std::size_t tried) { records.reserve(tried); });
    records.resize(room);  // left unwritten: each is placed once
    if (reused) release_pages(records.data() + records.size(), records.data() + records.capacity());
    return room;
}

std::size_t Filling::expect(std::size_t pieces) {
    owned_pieces_.reset();
    if (pieces > 1) owned_pieces_.reset(new (std::nothrow) Counts[pieces]());
    pieces_ = owned_pieces_ ? owned_pieces_.get() : &one_piece_;
    piece_count_ = owned_pieces_ ? pieces : 1;
    one_piece_ = {};
    return piece_count_;
}

void Filling::keep_first(std::size_t pieces, std::size_t records) {
    piece_count_ = std::min(piece_count_, pieces);
    contents_.records.resize(std::min(contents_.records.size(), records));  // allocates nothing
}

std::size_t Filling::most_index_bytes() const {
    const std::size_t records = contents_.records.size();
    if (records < least_indexed_in_parallel) return 0;  // from the heap
    return (records + 1) * sizeof(Ordered) + NameIndex::most_bytes(records);
}

Filling::Indexed Filling::index(Crew& crew, Interruption* stop, SparePages& spare) {
    Indexed indexed;
    if (contents_.records.size() < least_indexed_in_parallel) {
        // Asks twice for the whole index, as the parallel way's refusal
        // leaves it a second try.
        indexed = index_in_order(2) ? Indexed::whole : Indexed::short_of_memory;
    } else {
        try {
            indexed = index_in_parallel(crew, stop, spare);
        } catch (const std::bad_alloc&) {  // no room for the order of the records by table
            indexed = index_in_order(1) ? Indexed::whole : Indexed::short_of_memory;
        }
    }
    spare.give_back();
    if (indexed == Indexed::stopped) {
        contents_.index.clear();
        return indexed;
    }
    owned_pieces_.reset();
    pieces_ = &one_piece_;
    try {
        contents_.names.directories.make_room_for_ranks();
    } catch (const std::bad_alloc&) {  // the sort by name compares the names themselves
    }
    return indexed;
}

Filling::Indexed Filling::index_in_parallel(Crew& crew, Interruption* stop, SparePages& spare) {
    const std::size_t records = contents_.records.size();
    std::array<std::size_t, NameIndex::table_count> counts{};
    for (std::size_t piece = 0; piece < piece_count_; ++piece) {
        for (std::size_t table = 0; table < NameIndex::table_count; ++table) {
            counts[table] += pieces_[piece][table];
        }
    }
    BlockFree order_free;
    auto* const order_block = static_cast<Ordered*>(
        allocate_block_from(&spare, (records + 1) * sizeof(Ordered), order_free));
    const std::unique_ptr<Ordered[], BlockFree> order(order_block, order_free);
    contents_.index.lay_out(counts, &spare);
    // Where each table's run of the order starts, and each piece's place in
    // each run: the positions of a table stand in walk order.
    std::array<std::size_t, NameIndex::table_count + 1> table_starts{};
    for (std::size_t table = 0; table < NameIndex::table_count; ++table) {
        table_starts[table + 1] = table_starts[table] + counts[table];
    }
    const std::unique_ptr<Counts[]> places(new Counts[piece_count_]);
    std::vector<std::size_t> piece_starts(piece_count_ + 1, 0);
    std::array<std::size_t, NameIndex::table_count> next = {};
    std::copy(table_starts.begin(), table_starts.end() - 1, next.begin());
    for (std::size_t piece = 0; piece < piece_count_; ++piece) {
        std::size_t in_piece = 0;
        for (std::size_t table = 0; table < NameIndex::table_count; ++table) {
            const std::uint32_t keys = pieces_[piece][table];
            places[piece][table] = static_cast<std::uint32_t>(next[table]);
            next[table] += keys;
            in_piece += keys;
        }
        piece_starts[piece + 1] = piece_starts[piece] + in_piece;
    }
    // Whether the crew's member is to take no more work: the calling
    // thread, member 0, runs the check, which reads the clock, at every
    // 16th piece or table it takes; every member looks whether it asked to
    // stop at each.
    const auto stopping = [stop](unsigned member, std::size_t taken) {
        if (stop == nullptr) return false;
        return member == 0 && taken % 16 == 0 ? stop->stop_due() : stop->stopped();
    };

    std::atomic<std::size_t> next_piece{0};
    crew.run([&](unsigned member) {
        for (std::size_t piece, taken = 0;
             !stopping(member, taken++) && (piece = next_piece++) < piece_count_;) {
            Counts& place = places[piece];
            for (std::size_t at = piece_starts[piece]; at < piece_starts[piece + 1]; ++at) {
                const std::uint32_t key = contents_.records[at].key();
                order[place[NameIndex::table_of(key)]++] = {key, static_cast<std::uint32_t>(at)};
            }
        }
    });
    if (stop != nullptr && stop->stopped()) return Indexed::stopped;
    // Each table filled by one thread, from the keys and positions of its
    // run of the order; the index holds places in the order meanwhile, and
    // then the positions, while each place of the order takes its slot.
    std::atomic<std::size_t> next_table{0};
    crew.run([&](unsigned member) {
        for (std::size_t table, taken = 0;
             !stopping(member, taken++) && (table = next_table++) < NameIndex::table_count;) {
            fill_table(table, order.get(), table_starts[table], table_starts[table + 1]);
        }
    });
    if (stop != nullptr && stop->stopped()) return Indexed::stopped;
    // Each record takes the slot of its place in the order, a piece of
    // positions at a time: a piece's places in each table lie in walk order,
    // up to where the scattering left them. Once begun, this runs to its
    // end, as it writes over the keys.
    next_piece = 0;
    crew.run([&](unsigned) {
        for (std::size_t piece; (piece = next_piece++) < piece_count_;) {
            Counts& place = places[piece];
            for (std::size_t at = piece_starts[piece + 1]; at-- > piece_starts[piece];) {
                FileRecord& record = contents_.records[at];
                record.take_slot(order[--place[NameIndex::table_of(record.key())]].at);
            }
        }
    });
    return Indexed::whole;
}

// Fills a table from the keys and positions in its run of the order,
// `from` to `to`, each name with its last record, and leaves in each place
// of the run the slot that its record took, or FileRecord::unindexed where a
// later record took the name's. Meanwhile the table holds places of the
// order, whose entries hold the positions. A record is read only where its
// key is another's too.
void Filling::fill_table(std::size_t table, Ordered* order, std::size_t from, std::size_t to) {
    NameIndex& index = contents_.index;
    index.empty_table(table);
    for (std::size_t at = from; at < to; ++at) {
        const Ordered entry = order[at];
        const NameIndex::Slot slot = index.find(entry.key, [&](std::uint32_t other) {
            return order[other].key == entry.key && same_name(contents_, order[other].at, entry.at);
        });
        if (slot.found)
            order[index.id(slot)].at = FileRecord::unindexed;  // the name's earlier record
        index.put(slot, entry.key, static_cast<std::uint32_t>(at));
    }
    index.for_each_slot(table, [&](std::size_t slot, std::uint32_t& id) {
        const std::uint32_t at = id;
        id = order[at].at;
        order[at].at = static_cast<std::uint32_t>(slot);
    });
}

// The records indexed one after another on this thread, as many of the
// first as the index finds room for, where they are few or there is no room
// for their order.
bool Filling::index_in_order(unsigned whole_tries) {
    FileRecords& records = contents_.records;
    const std::size_t wanted = records.size();
    const std::size_t indexed = reserve_most(
        wanted,
        [&](std::size_t count) {
            std::array<std::size_t, NameIndex::table_count> counts{};
            for (std::size_t at = 0; at < count; ++at) {
                ++counts[NameIndex::table_of(records[at].key())];
            }
            contents_.index.lay_out(counts);
        },
        whole_tries);
    records.resize(indexed);  // a prefix: nothing is added
    for (std::size_t table = 0; table < NameIndex::table_count; ++table) {
        contents_.index.empty_table(table);
    }
    for (std::size_t at = 0; at < indexed; ++at) index_name(contents_, at);
    for (std::size_t at = 0; at < indexed; ++at) records[at].drop_slot();
    for (std::size_t table = 0; table < NameIndex::table_count; ++table) {
        contents_.index.for_each_slot(table, [&](std::size_t slot, std::uint32_t& id) {
            records[id].take_slot(static_cast<std::uint32_t>(slot));
        });
    }
    return indexed == wanted;
}

}  // namespace orvane::store
