// The process-wide store: the records in order, their names, and a hash index
// from name to size.
#include <algorithm>
#include <limits>
#include <new>

#include "name_arena.hpp"
#include "name_table.hpp"
#include "store.hpp"

namespace orvane {
namespace {

NameArena name_arena;
std::vector<FileRecord> records;
NameTable name_index;

// Makes room with reserve(count) for as many of `wanted` items as memory
// allows, giving up an eighth at each refusal, and returns how many; calls
// refused() when that is fewer than `wanted`.
template <typename Reserve, typename Refused>
std::size_t reserve_most(std::size_t wanted, Reserve&& reserve, Refused&& refused) {
    for (std::size_t count = wanted;; count -= count / 8 + 1) {
        try {
            reserve(count);
            if (count < wanted) refused();
            return count;
        } catch (const std::bad_alloc&) {
            if (count == 0) throw;
        }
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
    name_arena.clear();
}

std::int32_t fill(walk::Found& found) {
    // A call made from the scan's stop check may have filled the store
    // meanwhile: what this scan found replaces it.
    clear();
    std::int32_t status = found.status();
    const auto out_of_memory = [&status] { status = scan_status::other_failure; };
    found.give_names_to(name_arena);
    const std::size_t listed = reserve_most(
        found.size(), [](std::size_t count) { records.reserve(count); }, out_of_memory);
    found.move_into(records, listed);
    // The index is sized once the walk's blocks are freed, so that the two
    // never take memory at the same time.
    const std::size_t indexed =
        reserve_most(listed, [](std::size_t count) { name_index.reserve(count); }, out_of_memory);
    records.resize(indexed);
    name_index.assign_all(records);
    return status;
}

std::vector<FileRecord>& mutable_records() { return records; }

}  // namespace store

const std::vector<FileRecord>& file_list() { return records; }

std::int32_t get_file_count() {
    constexpr auto most = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(std::min(records.size(), most));
}

std::int64_t get_total_bytes() {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    std::int64_t total = 0;
    for (const FileRecord& record : records) {
        if (record.size > most - total) {  // sizes are never negative
            return most;
        }
        total += record.size;
    }
    return total;
}

std::int64_t max_file() {
    if (records.empty()) {
        return query_status::empty_store;
    }
    std::int64_t largest = records.front().size;
    for (const FileRecord& record : records) {
        largest = std::max(largest, record.size);
    }
    return largest;
}

std::int64_t search_file(const char* name) {
    if (name == nullptr) {
        return query_status::name_not_found;
    }
    const std::int64_t* size = name_index.find(std::string_view(name));
    return size == nullptr ? query_status::name_not_found : *size;
}

const char* get_file_name(std::int32_t position) {
    return valid_position(position) ? records[position].name.data() : nullptr;
}

std::int64_t get_file_size(std::int32_t position) {
    return valid_position(position) ? records[position].size : query_status::no_such_position;
}

}  // namespace orvane
