// The process-wide store: the records in order, their names, and a hash index
// from name to size.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "name_table.hpp"
#include "store.hpp"

namespace orvane {
namespace {

// Owns the bytes of every stored name, each followed by a NUL. Names are
// packed into large blocks that never move, so the views held by the records
// and by the index stay valid until clear(), whatever the sorts do.
class NameArena {
public:
    std::string_view copy(std::string_view name) {
        const std::size_t needed = name.size() + 1;
        if (needed > space_left_) {
            new_block(needed);
        }
        char* start = next_;
        std::memcpy(start, name.data(), name.size());
        start[name.size()] = '\0';
        next_ += needed;
        space_left_ -= needed;
        return {start, name.size()};
    }

    void clear() {
        blocks_.clear();
        blocks_.shrink_to_fit();
        next_ = nullptr;
        space_left_ = 0;
    }

private:
    static constexpr std::size_t block_size = std::size_t{1} << 20;

    void new_block(std::size_t at_least) {
        const std::size_t size = std::max(block_size, at_least);
        blocks_.push_back(std::unique_ptr<char[]>(new char[size]));  // left uninitialised
        next_ = blocks_.back().get();
        space_left_ = size;
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t space_left_ = 0;
};

NameArena name_arena;
std::vector<FileRecord> records;
NameTable name_index;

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

void append(std::string_view name, std::int64_t size) {
    const std::string_view stored = name_arena.copy(name);
    records.push_back(FileRecord{stored, size});
    name_index.reserve(records.size());
}

void index_records() {
    for (const FileRecord& record : records) {
        name_index.insert_or_assign(record.name, record.size);
    }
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
