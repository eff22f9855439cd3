// Reading one directory listing and querying its entries: the part of the
// walk that differs by platform, and the only part that touches the file
// system. Each platform's part declares the same three classes:
//
//   Entry    one entry of a listing, as the walk hands it to a visitor, valid
//            for the visit only: its relative name and listed type, and the
//            queries status(), size() and link_target(), which follow links;
//   Root     the directory a walk starts from, open for the whole walk and
//            shared by every worker;
//   Listing  one directory's listing at a time, which a worker reuses for
//            one listing after another: open(), next() entry by entry in
//            the platform's order (never "." or ".."), and a close that
//            can keep the directory open for the listings below it.
//
// On Linux (listing_linux.hpp) a listing is opened beneath an open
// directory, the root's or one nearer, never through a symbolic link
// (open_beneath.hpp), read with getdents64, and its entries are queried
// with fstatat relative to the listing's own descriptor, so that no path is
// built or resolved from the root again. Elsewhere (listing_portable.hpp),
// std::filesystem reads each listing by its path. platform.hpp picks.
#pragma once

#include <cstdint>

#include "system/platform.hpp"

// What reading a listing and querying its entries come to, on every
// platform; the platform's part below uses them.
namespace orvane::walk {

// An entry's type; `unknown` where its listing did not say (some FUSE,
// network and older local file systems list every entry so), until the
// entry itself is asked (Entry::learn_type()).
enum class EntryType { directory, regular, symlink, other, unknown };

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

#if ORVANE_LINUX_PARTS
#include "walk/linux/listing_linux.hpp"
#else
#include "walk/portable/listing_portable.hpp"
#endif
