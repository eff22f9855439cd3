// A depth-first walk over a directory tree, the one place that reads
// directory listings.
//
// What is visited: every entry below the root except "." and "..", the root
// itself not included, in pre-order: a directory's entry is visited, then
// everything below it, then the next entry of the directory that holds it.
// Within a directory the entries come in the order the platform lists them.
//
// What is entered: an entry that the listing reports as a directory. A
// symbolic link is visited but never entered, whatever it points to, so no
// cycle can arise and nothing is reached through a link.
//
// What each error means for walk():
//   - a directory (the root included) whose listing is refused for lack of
//     permission is treated as empty, and the walk goes on;
//   - any other failure to open a listing, or to read its next entry, or to
//     learn the type of an entry whose listing did not report it, ends the
//     walk with scan_status::filesystem_failure, or with
//     scan_status::other_failure when the system ran out of memory for it;
//   - a negative status returned by the visitor ends the walk with it.
// std::bad_alloc and std::length_error pass through to the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orvane::walk {

enum class EntryType { directory, regular, symlink, other };

// Outcome of a query that follows symbolic links.
struct Query {
    enum class Outcome { found, not_found, failed };
    Outcome outcome;
    EntryType type;     // when found: the type of the entry or of the link's target
    std::int64_t size;  // when found by size(): the length in bytes
};

class Entry {
public:
    // The path below the root: directory names and the entry's own name,
    // joined by the preferred separator, with no leading separator.
    std::string_view relative_name() const { return relative_name_; }
    // The type as the listing reported it; a link is a symlink here.
    EntryType listed_type() const { return listed_type_; }
    // Type of the entry, following links. not_found covers a missing target.
    Query status() const;
    // Size of a regular file, following links; anything else is failed,
    // a missing file included.
    Query size() const;
    // The root joined with relative_name().
    std::filesystem::path path() const;

private:
    friend class Walker;
    Entry(const std::filesystem::path& root, std::string_view relative_name, EntryType listed_type,
          int directory_fd, const char* leaf)
        : root_(root),
          relative_name_(relative_name),
          listed_type_(listed_type),
          directory_fd_(directory_fd),
          leaf_(leaf) {}

    const std::filesystem::path& root_;
    std::string_view relative_name_;
    EntryType listed_type_;
    int directory_fd_;  // the open directory holding the entry, where used
    const char* leaf_;  // the entry's own name in that directory, where used
};

class Visitor {
public:
    // Returns 0 to go on, or a negative status to end the walk with.
    virtual std::int32_t visit(const Entry& entry) = 0;

protected:
    ~Visitor() = default;
};

// Walks the tree below `root`, which must name a directory (or a link to
// one). Returns 0 when every listing was read to its end.
std::int32_t walk(const std::filesystem::path& root, Visitor& visitor);

}  // namespace orvane::walk
