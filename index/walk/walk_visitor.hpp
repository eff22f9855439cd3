// What a walk hands its visitor (tree_walk.hpp says when and from which
// threads): each entry, and a Records into which the visitor puts the
// records it makes of it. A record goes into the worker's stream at once,
// named by the listing's directory and a leaf, or by a directory of its own
// when the record is a link target's that lies elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "walk/listed_directory.hpp"
#include "walk/listing.hpp"
#include "walk/record_stream.hpp"

namespace orvane::walk {

class BatchVisitor;

// Where a visitor puts the records it makes of one worker's entries. A
// record is kept as its directory and its last component, apart.
class Records {
public:
    // Adds a record of the entry being visited, named as the walk names it:
    // the listing's directory, and the entry's own name. Throws
    // std::bad_alloc when memory runs out; the record is then not added.
    void add(std::int64_t size) { stream_.append(size, leaf_); }
    // Adds a record named `name` instead (a link's target's): a path
    // relative to the root, which may begin with ".." elements; each of its
    // elements is converted to the narrow encoding on its own. Throws as
    // add() does, and std::system_error for an element that the narrow
    // encoding cannot hold.
    void add_named(const std::filesystem::path& name, std::int64_t size);

private:
    friend class BatchVisitor;
    Records(RecordStream& stream, const ListedDirectory& directory)
        : stream_(stream), directory_(directory) {}

    RecordStream& stream_;
    const ListedDirectory& directory_;  // the listing's
    std::string_view leaf_;             // the name of the entry being visited
};

class Visitor {
public:
    // Called once for every entry, from whichever worker read it, so several
    // calls may run at once. Adds the entry's records, if any, to `records`.
    // Returns 0 to go on, or a negative status to end the walk there.
    virtual std::int32_t visit(const Entry& entry, Records& records) const = 0;

protected:
    ~Visitor() = default;
};

}  // namespace orvane::walk
