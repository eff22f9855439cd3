// The process-wide store: what the last scan loaded (the records in order,
// the pieces of their names, and name_index, from a name to the size of its
// last record), and the queries that read it.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "file_index.hpp"
#include "names/name_hash.hpp"
#include "store/store.hpp"
#include "system/big_blocks.hpp"

namespace orvane {
namespace {

// Null while the store is empty.
std::unique_ptr<store::Contents> held;
// Holds no records itself: size() and name() read the store at the time of the call, so a
// reference from file_list() stays usable when the store is replaced or emptied.
const FileList the_file_list;

// Lets the queries treat an empty store as one with zero records. The reference lasts only until
// adopt() or clear().
const FileRecords& records() {
    static const FileRecords none;
    return held ? held->records : none;
}

// The size of a name in `directory` whose leaf has `leaf_size` bytes.
std::size_t name_size(const DirectoryTable& directories, DirectoryTable::Id directory,
                      std::size_t leaf_size) {
    // A name directly in the root has no path and no separator before it. Elsewhere, a path of 7
    // bytes and a leaf of 5 give 7 + 1 + 5 = 13.
    return directory == DirectoryTable::root ? leaf_size
                                             : directories.path_size(directory) + 1 + leaf_size;
}

// Needs a store that is not empty. The result borrows the leaf's bytes, so it must not outlive the
// contents it came from.
FileName name_of(const FileRecord& record) {
    const Names& names = held->names;
    const std::string_view leaf = names.leaves.view(record.leaf());
    return {record.directory(), leaf, name_size(names.directories, record.directory(), leaf.size()),
            names.directories.is_ascii(record.directory()) && names.leaves.is_ascii(record.leaf())};
}

// The path of `directory`, not the root, copied from the last one written
// where it is that one's.
std::string_view path_of(DirectoryTable::Id directory) {
    store::Contents& contents = *held;
    if (contents.last_path_of != directory) {
        const DirectoryTable& directories = contents.names.directories;
        // Within the room that the filling made.
        contents.last_path.resize(directories.path_size(directory));
        directories.write_path(directory, contents.last_path.data());
        contents.last_path_of = directory;
    }
    return contents.last_path;
}

// True also implies that held is not null, since an empty store has no valid position;
// get_file_name relies on this.
bool valid_position(std::int32_t position) {
    return position >= 0 && static_cast<std::size_t>(position) < records().size();
}

}  // namespace

namespace store {

// The fewest bytes of records whose block the store keeps for the next
// scan: a block of pages of its own (big_blocks.hpp). A check of the build
// makes it smaller, so that a tree of a few thousand files passes it.
#ifndef ORVANE_KEPT_RECORDS_BYTES
#define ORVANE_KEPT_RECORDS_BYTES big_block_size
#endif
constexpr std::size_t fewest_kept_records_bytes = ORVANE_KEPT_RECORDS_BYTES;

FileRecords clear_keeping_records() {
    FileRecords kept;
    if (held && held->records.capacity() * sizeof(FileRecord) >= fewest_kept_records_bytes) {
        kept.swap(held->records);
    }
    held.reset();
    kept.clear();  // the records hold nothing to destroy
    return kept;
}

void adopt(std::unique_ptr<Contents> contents) {
    held = std::move(contents);
    // Keeps the rule that held is either null or has at least one record.
    if (held && held->records.empty()) held.reset();
}

Contents* contents() { return held.get(); }

// Each record carries its slot, so nothing is hashed or compared: a record with slot 40 that a
// sort moved from position 7 to 2 has slot 40 rewritten from 7 to 2.
void records_moved() {
    if (!held) return;
    FileRecords& all = held->records;
    for (std::size_t position = 0; position < all.size(); ++position) {
        const std::uint32_t slot = all[position].slot();
        // A record whose name a later one took has no slot to update, and unindexed is no place in
        // the index's block.
        if (slot != FileRecord::unindexed) {
            held->index.replace(slot, static_cast<std::uint32_t>(position));
        }
    }
}

}  // namespace store

std::size_t FileList::size() const { return records().size(); }
FileName FileList::name(std::size_t position) const { return name_of(records()[position]); }
const FileList& file_list() { return the_file_list; }

void FileName::copy_to(char* out) const {
    if (directory != DirectoryTable::root) {
        const std::string_view path = path_of(directory);
        std::memcpy(out, path.data(), path.size());
        out += path.size();
        *out++ = separator;
    }
    if (!leaf.empty()) std::memcpy(out, leaf.data(), leaf.size());
}

std::int32_t get_file_count() {
    constexpr auto most = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(records().size(), most));
}

std::int64_t get_total_bytes() {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    std::int64_t total = 0;
    for (const FileRecord& record : records()) {
        const std::int64_t size = record.size();
        // Compares with the room left, since adding first could overflow: with total at most - 5,
        // a size of 6 returns most.
        if (size > most - total) {  // sizes are never negative
            return most;
        }
        total += size;
    }
    return total;
}

std::int64_t max_file() {
    const FileRecords& all = records();
    if (all.empty()) {
        return query_status::empty_store;
    }
    std::int64_t largest = all.front().size();
    for (const FileRecord& record : all) {
        largest = std::max(largest, record.size());
    }
    return largest;
}

std::int64_t search_file(const char* name) {
    if (name == nullptr || !held) {
        return query_status::name_not_found;
    }
    // The name's bytes are hashed whole, and compared with each candidate's
    // pieces by their sizes, never taken apart at a byte that looks like
    // the separator.
    const std::string_view whole(name);
    const FileRecords& all = held->records;
    const DirectoryTable& directories = held->names.directories;
    const LeafPool& leaves = held->names.leaves;
    const NameIndex::Slot slot =
        held->index.find(NameHash().add(whole).key(), [&](std::uint32_t at) {
            const FileRecord& record = all[at];
            const std::string_view leaf = leaves.view(record.leaf());
            const DirectoryTable::Id directory = record.directory();
            // Different names can share a key, so the pieces decide. Equal sizes also keep the
            // offsets below in range: for 13 bytes and a leaf of 5, the leaf starts at 8 and the
            // separator is at 7.
            if (whole.size() != name_size(directories, directory, leaf.size())) return false;
            if (whole.substr(whole.size() - leaf.size()) != leaf) return false;
            // In the root the leaf is the whole name, already compared.
            if (directory == DirectoryTable::root) return true;
            const std::size_t path = directories.path_size(directory);
            return whole[path] == FileName::separator &&
                   directories.has_path(directory, whole.substr(0, path));
        });
    if (!slot.found) return query_status::name_not_found;
    return all[held->index.id(slot)].size();
}

// The text is overwritten by the next call and goes with the store's contents, so a caller that
// keeps it must copy it.
const char* get_file_name(std::int32_t position) {
    if (!valid_position(position)) return nullptr;
    const FileName name = name_of(held->records[position]);
    held->name_buffer.resize(name.size);  // within the room that the filling made
    name.copy_to(held->name_buffer.data());
    return held->name_buffer.c_str();
}

std::int64_t get_file_size(std::int32_t position) {
    return valid_position(position) ? records()[position].size() : query_status::no_such_position;
}

}  // namespace orvane
