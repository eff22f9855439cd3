// Reading one directory listing and querying its entries: the part of the
// walk that differs by platform, and the only part that touches the file
// system. On Linux a listing is opened beneath the root's open descriptor,
// never through a symbolic link, read with getdents64, and its entries are
// queried with fstatat relative to the listing's own descriptor, so no path
// is built or resolved from the root again. Elsewhere, or with
// ORVANE_PORTABLE_WALK, std::filesystem reads each listing by its path.
//
// A Root is shared by every worker of a walk; each Listing belongs to one
// worker, which reuses it for one listing after another.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

#if defined(__linux__) && !defined(ORVANE_PORTABLE_WALK)
#define ORVANE_POSIX_WALK 1
#else
#define ORVANE_POSIX_WALK 0
#endif

namespace orvane::walk {

enum class EntryType { directory, regular, symlink, other };

// Outcome of a query that follows symbolic links.
struct Query {
    enum class Outcome { found, not_found, failed };
    Outcome outcome;
    EntryType type;     // when found: the type of the entry or of the link's target
    std::int64_t size;  // when found by size(): the length in bytes
};

// One entry of a listing, as the walk hands it to a visitor. It stays valid
// for the visit only.
class Entry {
public:
    Entry(const std::filesystem::path& root, std::string_view relative_name, EntryType listed_type,
          int directory_fd, const char* leaf)
        : root_(root),
          relative_name_(relative_name),
          listed_type_(listed_type),
          directory_fd_(directory_fd),
          leaf_(leaf) {}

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
    // What a link holds, unresolved. False, with `target` unspecified, where
    // it cannot be read.
    bool link_target(std::filesystem::path& target) const;

private:
    const std::filesystem::path& root_;
    std::string_view relative_name_;
    EntryType listed_type_;
    int directory_fd_;  // the open directory holding the entry, where used
    const char* leaf_;  // the entry's own name in that directory, NUL-terminated
};

// How an attempt to open a listing ended.
enum class Opened {
    yes,
    refused,             // lack of permission: the directory counts as empty
    out_of_descriptors,  // the process may open no more files for now
    failed,              // any other failure, which failure_status() tells
};

// The directory a walk starts from, open for the whole walk.
class Root {
public:
    explicit Root(const std::filesystem::path& path) : path_(path) {}
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    ~Root();

    // Opens the root, following a link, as a root may be one. Listings
    // can be opened once this has returned Opened::yes.
    Opened open();
    const std::filesystem::path& path() const { return path_; }
    // The status for the failure that open() reported.
    std::int32_t failure_status() const { return failure_; }

private:
    friend class Listing;
    const std::filesystem::path& path_;
    std::int32_t failure_ = 0;
#if ORVANE_POSIX_WALK
    // Whether openat2 with RESOLVE_BENEATH answers here; learnt from the
    // first listing below the root that tries it.
    enum class Beneath { unknown, works, missing };
    int open_below(std::string_view relative) const;
    int fd_ = -1;
    mutable std::atomic<Beneath> beneath_{Beneath::unknown};
#endif
};

// One directory's listing at a time, read from its start to its end.
class Listing {
public:
    // Allocates what it needs from `memory`, which outlives it.
    explicit Listing(std::pmr::memory_resource* memory);
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing();

    // Opens the listing of the directory at `relative` below the root,
    // followed by a NUL in memory, or of the root itself when `relative` is
    // empty.
    Opened open(const Root& root, std::string_view relative);
    // Reads the next entry other than "." and "..". Returns false at the end
    // of the listing, or on a failure, which failure_status() then tells;
    // `leaf` stays valid, NUL-terminated, until the next call.
    bool next(std::string_view& leaf, EntryType& type);
    // 0, or the status of the failure that ended open() or next().
    std::int32_t failure_status() const { return failure_; }
    // The descriptor that entries are queried relative to, or -1.
    int descriptor() const;
    // Closes the listing, if open.
    void close();

private:
    std::int32_t failure_ = 0;
#if ORVANE_POSIX_WALK
    bool refill();

    int fd_ = -1;
    bool owns_fd_ = false;
    std::pmr::memory_resource* memory_;
    char* buffer_ = nullptr;  // what getdents64 returned, made at the first open
    std::size_t filled_ = 0;
    std::size_t read_ = 0;
#else
    std::filesystem::directory_iterator iterator_;
    bool started_ = false;
    std::string leaf_;
#endif
};

}  // namespace orvane::walk
