// What reading a listing and querying its entries come to, on every
// platform (listing.hpp).
#pragma once

#include <cstdint>

namespace orvane::walk {

enum class EntryType { directory, regular, symlink, other };

// Outcome of a query that follows symbolic links.
struct Query {
    enum class Outcome { found, not_found, failed };
    Outcome outcome;
    EntryType type;     // when found: the type of the entry or of the link's target
    std::int64_t size;  // when found by size(): the length in bytes

    static Query found(EntryType type, std::int64_t size = 0) {
        return {Outcome::found, type, size};
    }
    static Query not_found() { return {Outcome::not_found, EntryType::other, 0}; }
    static Query failed() { return {Outcome::failed, EntryType::other, 0}; }
};

// How an attempt to open a listing ended.
enum class Opened {
    yes,
    refused,             // lack of permission: the directory counts as empty
    out_of_descriptors,  // the process may open no more files for now
    failed,              // any other failure, which failure_status() tells
};

}  // namespace orvane::walk
