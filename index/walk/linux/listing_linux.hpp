// The listing of directories, and the queries of their entries, on Linux
// (listing.hpp says what each class does, and platform.hpp when this one is
// used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory_resource>
#include <string>
#include <string_view>

#include "walk/linux/open_beneath.hpp"
#include "walk/listed_directory.hpp"
#include "walk/listing.hpp"
#include "walk/target_path.hpp"

namespace orvane::walk {

class Root;

class Entry {
public:
    // Entry `leaf` (followed by a NUL in memory) of `directory`'s listing,
    // read from the descriptor `directory_fd`.
    Entry(const Root& root, const ListedDirectory& directory, std::string_view leaf,
          EntryType listed_type, int directory_fd)
        : root_(root),
          directory_(directory),
          leaf_(leaf),
          type_(listed_type),
          directory_fd_(directory_fd) {}

    // The path below the root: directory names and the entry's own name,
    // joined by the preferred separator, with no leading separator. Built
    // at the first call, which may throw std::bad_alloc.
    std::string_view relative_name() const;
    // The type as the listing reported it, or as learn_type() learnt it of
    // the entry itself; a link is a symlink here.
    EntryType type() const { return type_; }
    // Asks the entry itself (not a link's target) for its type where the
    // listing gave none: one query, whose size serves size() for a regular
    // file. not_found for an entry that is gone.
    Query learn_type();
    // Type of the entry, following links. not_found covers a missing target.
    Query status() const;
    // Size of a regular file, following links; anything else is failed,
    // a missing file included.
    Query size() const;
    // The root joined with relative_name().
    std::filesystem::path path() const;
    // What a link holds, unresolved, in `target`. False, with `target`
    // unspecified, where it cannot be read.
    bool link_target(NativeString& target) const;
    // The status of `path`, narrow and followed by a NUL in memory, not
    // following it where it is a link: a path below the root, an absolute
    // one, or, `beside`, a name in the entry's own directory; one query,
    // whose size is the file's where it is a regular one. not_found where
    // it, or a directory on its way, is missing.
    Query status_without_following(std::string_view path, bool beside) const;
    // What the link at such a path holds, as link_target() reads it.
    bool link_target_of(std::string_view path, bool beside, NativeString& target) const;

private:
    static bool read_link(int directory, const char* path, NativeString& target);

    const Root& root_;
    const ListedDirectory& directory_;
    std::string_view leaf_;
    EntryType type_;
    int directory_fd_;               // the open directory holding the entry
    std::int64_t learnt_size_ = -1;  // of a regular file, by learn_type()
    mutable std::string relative_name_;
};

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
    friend class Entry;
    const std::filesystem::path& path_;
    std::int32_t failure_ = 0;
    int fd_ = -1;
    BeneathOpener opener_;
};

// The weakly canonical form of the root at `path`, in `out`, as
// weakly_canonical_path() gives it; false where it cannot be had. Resolved
// in memory of the stack, so that the worker that asks leaves no heap.
bool canonical_root_path(const std::filesystem::path& path, NativeString& out);

class Listing {
public:
    // Allocates what it needs from `memory`, and its buffer of entries,
    // `buffer_size` bytes, from `buffer_memory`; both outlive it.
    Listing(std::pmr::memory_resource* memory, std::pmr::memory_resource* buffer_memory,
            std::size_t buffer_size)
        : buffer_memory_(buffer_memory), buffer_size_(buffer_size), path_(memory) {}
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing();

    // Opens the listing of `directory`, from `near`, a directory that holds
    // it at some depth and is open as the descriptor `near_fd`, or, where
    // `near` is null, from the root.
    Opened open(const Root& root, const ListedDirectory& directory, const ListedDirectory* near,
                int near_fd);
    // Reads the next entry other than "." and "..". Returns false at the end
    // of the listing, or on a failure, which failure_status() then tells;
    // `leaf` stays valid, NUL-terminated, until the next call.
    bool next(std::string_view& leaf, EntryType& type);
    // 0, or the status of the failure that ended open() or next().
    std::int32_t failure_status() const { return failure_; }
    // The descriptor that entries are queried relative to, or -1.
    int descriptor() const { return fd_; }
    // Closes the listing, if open.
    void close();
    // Closes the listing but not its directory, whose descriptor it hands
    // to the caller, to open the directories below from; -1 for the root's.
    int close_keeping_directory();
    // Closes the listing, if open, and gives its buffer back; the next
    // open() makes another.
    void free_buffer();

private:
    bool refill();

    std::pmr::memory_resource* buffer_memory_;
    std::size_t buffer_size_;
    char* buffer_ = nullptr;  // what getdents64 returned, made at the first open
    std::pmr::string path_;   // of a directory opened from an ancestor, or from the root
    std::size_t filled_ = 0;
    std::size_t read_ = 0;
    std::int32_t failure_ = 0;
    int fd_ = -1;
    bool owns_fd_ = false;  // the root's is the root's
};

}  // namespace orvane::walk
