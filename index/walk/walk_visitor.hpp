// What a walk hands its visitor (tree_walk.hpp says when and from which
// threads): each entry, and a Records into which the visitor puts the
// records it makes of it. A record's leaf and directory are found or added
// in the names' tables at once (names/names.hpp), and the record goes into
// the worker's stream as its size and their two ids: the listing's
// directory and the entry's own name, or a directory of its own when the
// record is a link target's that lies elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "names/names.hpp"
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
    // std::bad_alloc when memory runs out, and std::length_error when the
    // names reach a size limit; the record is then not added.
    void add(std::int64_t size) { add_in(directory_.id, directory_.path_size, leaf_, size); }
    // Adds a record named `name` instead (a link's target's): a path
    // relative to the root, which may begin with ".." elements; each of its
    // elements is converted to the narrow encoding on its own. Throws as
    // add() does, and std::system_error for an element that the narrow
    // encoding cannot hold.
    void add_named(const std::filesystem::path& name, std::int64_t size);

    // The length of the longest name added so far.
    std::size_t longest() const { return longest_; }

private:
    friend class BatchVisitor;
    Records(RecordStream& stream, const ListedDirectory& directory, Names& names,
            NameMemory::Writer& writer, LeafPool::Recent& recent, std::size_t& longest)
        : stream_(stream),
          directory_(directory),
          names_(names),
          writer_(writer),
          recent_(recent),
          longest_(longest) {}

    // Adds a record of a file named `leaf` in the directory `in`, whose
    // path below the root has `path_size` bytes.
    void add_in(DirectoryTable::Id in, std::size_t path_size, std::string_view leaf,
                std::int64_t size);

    RecordStream& stream_;
    const ListedDirectory& directory_;  // the listing's
    Names& names_;
    NameMemory::Writer& writer_;
    LeafPool::Recent& recent_;
    std::size_t& longest_;   // the worker's
    std::string_view leaf_;  // the name of the entry being visited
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
