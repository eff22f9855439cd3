// What a walk hands its visitor (tree_walk.hpp says when and from which
// threads): each entry, and a RecordSink into which the visitor puts the
// records it makes of it; and RecordLoader, the visitor that a scan walks
// with. A record's leaf and directory are found or added
// in the names' tables at once (names/names.hpp), and the record goes into
// the worker's stream as its size and their two ids: the listing's
// directory and the entry's own name, or a directory of its own when the
// record is a link target's that lies elsewhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "names/names.hpp"
#include "system/interruption.hpp"
#include "system/page_memory.hpp"
#include "walk/listed_directory.hpp"
#include "walk/listing.hpp"
#include "walk/record_stream.hpp"
#include "walk/target_path.hpp"

namespace orvane::walk {

class ListingWork;

// Where a visitor puts the records it makes of one worker's entries. A
// record is kept as its directory and its last component, apart.
class RecordSink {
public:
    // Adds a record of the entry being visited, named as the walk names it:
    // the listing's directory, and the entry's own name. Throws
    // std::bad_alloc when memory runs out, and std::length_error when the
    // names reach a size limit; the record is then not added.
    void add(std::int64_t size) { add_in(directory_.id, directory_.path_size, leaf_, size); }
    // Adds a record named `leaf` instead (a link's target's), in the
    // directory whose path relative to the root has the narrow names
    // `directory_names`, joined by NULs, which may begin with "..". Throws
    // as add() does.
    void add_named(std::string_view directory_names, std::string_view leaf, std::int64_t size);
    // Adds a record named `leaf` in the directory `in` of the names'
    // (a link target's, found there). Throws as add() does.
    void add_in_directory(DirectoryTable::Id in, std::string_view leaf, std::int64_t size) {
        add_in(in, names_.directories.path_size(in), leaf, size);
    }

    // The names' directories, which a visitor may look up and add to with
    // writer(), and the id there of the listing's directory.
    DirectoryTable& directories() { return names_.directories; }
    NameMemory::Writer& writer() { return writer_; }
    DirectoryTable::Id listing_directory() const { return directory_.id; }

    // The length of the longest name added so far.
    std::size_t longest() const { return longest_; }

private:
    friend class ListingWork;
    RecordSink(RecordStream& stream, const ListedDirectory& directory, Names& names,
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
    virtual std::int32_t visit(const Entry& entry, RecordSink& records) const = 0;

protected:
    ~Visitor() = default;
};

// RecordLoader, the visitor that a scan walks with: one record of each regular file, and
// of each symbolic link whose target is one.
//
// - A regular file's record is named as the walk names it, its path below
//   the root, and holds the size that the entry's query gives.
// - A link's record holds its target's size, and is named by its target:
//   the target's path relative to the root, both in weakly canonical form.
//   A target inside the tree gets the name it has there; one outside gets a
//   name that climbs out with ".." elements. The walk enters no link, so
//   every directory that it listed, and every one that the names hold, is
//   a real one: a target is followed as the kernel follows it, through
//   those without a request, through any other directory by one status
//   query each, through another link by what it holds (40 links at most,
//   as the kernel allows), and its last element is asked once, not
//   following it, for its type and size. So the usual link, to a file of a
//   directory that the walk knows, costs two requests: what it holds, and
//   its target's status.
// - A link to nothing, or to anything but a regular file, and every entry
//   that is neither a regular file nor a link, makes no record.
//
// visit() returns scan_status::ok, scan_status::filesystem_failure when a
// query fails (a size, a link's target, the root's canonical form, a loop
// of links), or
// scan_status::stopped when the stop was asked for between the requests of
// a link, which takes several: it makes no further request then. It throws
// as RecordSink::add does, and std::system_error for an element of a
// target that the narrow encoding cannot hold. Workers may call it at once.
class RecordLoader final : public Visitor {
public:
    // Loads the records of a walk of `root`, which the loader reads until
    // it ends, and asks `interruption` whether to stop.
    RecordLoader(const std::filesystem::path& root, const Interruption& interruption)
        : root_(root), interruption_(interruption) {}

    std::int32_t visit(const Entry& entry, RecordSink& records) const override;

private:
    // The root in weakly canonical form, worked out by the first worker
    // that meets a link and shared by all: a walk that meets none never
    // asks. Null where it cannot be had.
    const NativeString* canonical_root() const;
    struct Position;
    struct Target;
    bool push_target(NativeView path, Position& at, std::pmr::vector<NativeView>& pending) const;
    void settle(Position& at) const;
    Target follow(const Entry& entry, RecordSink& records, NativeView target, Position& at,
                  std::pmr::memory_resource* memory) const;
    bool climb_out(NativeView outside, std::pmr::string& names) const;
    std::int32_t visit_link(const Entry& entry, RecordSink& records) const;

    const std::filesystem::path& root_;
    const Interruption& interruption_;
    mutable std::mutex canonical_mutex_;
    mutable std::atomic<bool> canonical_ready_{false};
    // Room for the usual canonical root; a longer one takes pages.
    alignas(std::max_align_t) mutable std::byte canonical_room_[512];
    mutable std::pmr::monotonic_buffer_resource canonical_memory_{
        canonical_room_, sizeof canonical_room_, page_memory()};
    mutable NativeString canonical_root_{&canonical_memory_};
    mutable bool canonical_failed_ = false;
};

}  // namespace orvane::walk
