// The process-wide store: the records in order, the pieces of their names,
// and name_index, from a name to the size of its last record.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "file_index.hpp"
#include "names/id_table.hpp"
#include "names/name_hash.hpp"
#include "store/store.hpp"

namespace orvane {
namespace {

DirectoryTable directory_table;
LeafPool leaf_pool;
std::vector<FileRecord> records;  // file_list
// The positions in `records` of the last record of each name.
IdTable name_index;
// Where get_file_name builds a name; room for the longest is made by fill().
std::string name_buffer;
const FileList the_file_list;

// The size of a name in `directory` whose leaf has `leaf_size` bytes.
std::size_t name_size(DirectoryTable::Id directory, std::size_t leaf_size) {
    return directory == DirectoryTable::root ? leaf_size
                                             : directory_table.path_size(directory) + 1 + leaf_size;
}

FileName name_of(const FileRecord& record) {
    const std::string_view leaf = leaf_pool.view(record.leaf());
    return {record.directory(), leaf, name_size(record.directory(), leaf.size()),
            directory_table.is_ascii(record.directory()) && leaf_pool.is_ascii(record.leaf())};
}

// Makes room with reserve(count) for as many of `wanted` items as memory
// allows, giving up an eighth at each refusal, and returns how many. Throws
// std::bad_alloc when there is not room for even one.
template <typename Reserve>
std::size_t reserve_most(std::size_t wanted, Reserve&& reserve) {
    for (std::size_t count = wanted;; count -= count / 8 + 1) {
        try {
            reserve(count);
            return count;
        } catch (const std::bad_alloc&) {
            if (count == 0) throw;
        }
    }
}

// Records in name_index the name of each record, in order, so that a name
// holds its last record. Needs room for them all; allocates nothing.
void index_records() {
    for (std::size_t position = 0; position < records.size(); ++position) {
        FileRecord& record = records[position];
        // The hash of the whole name's bytes, on from those of its directory.
        const std::uint64_t hash = NameHash(directory_table.name_start(record.directory()))
                                       .add(leaf_pool.view(record.leaf()))
                                       .value();
        const IdTable::Slot slot = name_index.find(
            hash, [&record](std::uint32_t other) { return records[other].same_name(record); });
        if (slot.found) records[name_index.id(slot)].drop_slot();  // this one comes later
        record.take_slot(static_cast<std::uint32_t>(slot.position));
        name_index.put(slot, hash, static_cast<std::uint32_t>(position));
    }
}

bool valid_position(std::int32_t position) {
    return position >= 0 && static_cast<std::size_t>(position) < records.size();
}

}  // namespace

namespace store {

void clear() {
    name_index.clear();
    records = {};
    leaf_pool.clear();
    directory_table.clear();
    std::string().swap(name_buffer);
}

std::size_t begin_filling(std::size_t wanted) {
    // A call made from the scan's stop check may have filled the store
    // meanwhile: what this scan found replaces it.
    clear();
    // Slots and positions are 32-bit; the slots outnumber the records.
    constexpr std::size_t most = std::numeric_limits<std::int32_t>::max();
    return reserve_most(std::min(wanted, most), [](std::size_t count) { records.reserve(count); });
}

void add(DirectoryTable::Id directory, std::string_view leaf, std::int64_t size) {
    const LeafPool::Id id = leaf_pool.intern(leaf, LeafPool::hash_of(leaf));
    const std::size_t length = name_size(directory, leaf.size());
    if (length >= name_buffer.capacity()) name_buffer.reserve(length + 1);
    records.emplace_back(size, directory, id, FileRecord::unindexed);  // room was made
}

bool end_filling() {
    bool whole = true;
    try {
        const std::size_t indexed = reserve_most(records.size(), [](std::size_t count) {
            name_index.reserve(count, [](std::uint32_t) { return 0; });
        });
        whole = indexed == records.size();
        records.resize(indexed, FileRecord(0, 0, 0, 0));  // a prefix: nothing is added
        index_records();
    } catch (const std::bad_alloc&) {  // not even one record's room: none is kept
        records.clear();
        whole = false;
    }
    leaf_pool.stop_interning();
    directory_table.stop_interning();
    try {
        directory_table.make_room_for_ranks();
    } catch (const std::bad_alloc&) {  // the sort by name compares the names themselves
    }
    return whole;
}

std::vector<FileRecord>& mutable_records() { return records; }
const DirectoryTable& directories() { return directory_table; }
DirectoryTable& mutable_directories() { return directory_table; }
const LeafPool& leaves() { return leaf_pool; }

void records_moved() {
    for (std::size_t position = 0; position < records.size(); ++position) {
        const std::uint32_t slot = records[position].slot();
        if (slot != FileRecord::unindexed) {
            name_index.replace(slot, static_cast<std::uint32_t>(position));
        }
    }
}

}  // namespace store

std::size_t FileList::size() const { return records.size(); }
FileName FileList::name(std::size_t position) const { return name_of(records[position]); }
const FileList& file_list() { return the_file_list; }

void FileName::copy_to(char* out) const {
    if (directory != DirectoryTable::root) {
        directory_table.write_path(directory, out);
        out += directory_table.path_size(directory);
        *out++ = separator;
    }
    if (!leaf.empty()) std::memcpy(out, leaf.data(), leaf.size());
}

std::int32_t get_file_count() {
    constexpr auto most = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(records.size(), most));
}

std::int64_t get_total_bytes() {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    std::int64_t total = 0;
    for (const FileRecord& record : records) {
        const std::int64_t size = record.size();
        if (size > most - total) {  // sizes are never negative
            return most;
        }
        total += size;
    }
    return total;
}

std::int64_t max_file() {
    if (records.empty()) {
        return query_status::empty_store;
    }
    std::int64_t largest = records.front().size();
    for (const FileRecord& record : records) {
        largest = std::max(largest, record.size());
    }
    return largest;
}

std::int64_t search_file(const char* name) {
    if (name == nullptr || records.empty()) {
        return query_status::name_not_found;
    }
    // The name's bytes are hashed whole, and compared with each candidate's
    // pieces by their sizes, never taken apart at a byte that looks like
    // the separator.
    const std::string_view whole(name);
    const IdTable::Slot slot =
        name_index.find(NameHash().add(whole).value(), [&](std::uint32_t at) {
            const FileRecord& record = records[at];
            const std::string_view leaf = leaf_pool.view(record.leaf());
            const DirectoryTable::Id directory = record.directory();
            if (whole.size() != name_size(directory, leaf.size())) return false;
            if (whole.substr(whole.size() - leaf.size()) != leaf) return false;
            if (directory == DirectoryTable::root) return true;
            const std::size_t path = directory_table.path_size(directory);
            return whole[path] == FileName::separator &&
                   directory_table.has_path(directory, whole.substr(0, path));
        });
    if (!slot.found) return query_status::name_not_found;
    return records[name_index.id(slot)].size();
}

const char* get_file_name(std::int32_t position) {
    if (!valid_position(position)) return nullptr;
    const FileName name = name_of(records[position]);
    name_buffer.resize(name.size);  // within the room that fill() made
    name.copy_to(name_buffer.data());
    return name_buffer.c_str();
}

std::int64_t get_file_size(std::int32_t position) {
    return valid_position(position) ? records[position].size() : query_status::no_such_position;
}

}  // namespace orvane
