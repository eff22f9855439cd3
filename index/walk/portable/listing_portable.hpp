// The listing of directories, and the queries of their entries, with
// std::filesystem alone, by their paths: what every platform but Linux uses,
// and Linux too with ORVANE_PORTABLE (listing.hpp says what each class does,
// and platform.hpp when this one is used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory_resource>
#include <string>
#include <string_view>

#include "walk/listed_directory.hpp"
#include "walk/listing.hpp"
#include "walk/target_path.hpp"

namespace orvane::walk {

class Root;

class Entry {
public:
    // Entry `leaf` (followed by a NUL in memory) of `directory`'s listing,
    // read from the descriptor `directory_fd` where the listing has one.
    Entry(const Root& root, const ListedDirectory& directory, std::string_view leaf,
          EntryType listed_type, int directory_fd)
        : root_(root), directory_(directory), leaf_(leaf), type_(listed_type) {
        (void)directory_fd;
    }

    // The path below the root: directory names and the entry's own name,
    // joined by the preferred separator, with no leading separator. Built
    // at the first call, which may throw std::bad_alloc.
    std::string_view relative_name() const;
    // The type as the listing reported it, or as learn_type() learnt it of
    // the entry itself; a link is a symlink here.
    EntryType type() const { return type_; }
    // Asks the entry itself (not a link's target) for its type where the
    // listing gave none. not_found for an entry that is gone.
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
    std::filesystem::path path_of(std::string_view path, bool beside) const;

    const Root& root_;
    const ListedDirectory& directory_;
    std::string_view leaf_;
    EntryType type_;
    mutable std::string relative_name_;
};

class Root {
public:
    explicit Root(const std::filesystem::path& path) : path_(path) {}
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    // The root is opened with its first listing: a root that cannot be
    // listed for lack of permission is then empty.
    Opened open() { return Opened::yes; }
    const std::filesystem::path& path() const { return path_; }
    std::int32_t failure_status() const { return 0; }

private:
    const std::filesystem::path& path_;
};

// The weakly canonical form of the root at `path`, in `out`; false where it
// cannot be had.
inline bool canonical_root_path(const std::filesystem::path& path, NativeString& out) {
    return weakly_canonical_path(path, out);
}

class Listing {
public:
    // The iterator keeps its own buffer of entries.
    Listing(std::pmr::memory_resource*, std::pmr::memory_resource*, std::size_t) {}
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // Opens the listing of `directory`, by its path; `near` is never open
    // here.
    Opened open(const Root& root, const ListedDirectory& directory, const ListedDirectory* near,
                int near_fd);
    // Reads the next entry other than "." and "..". Returns false at the end
    // of the listing, or on a failure, which failure_status() then tells;
    // `leaf` stays valid, NUL-terminated, until the next call. Throws
    // std::system_error for a name that the narrow encoding cannot hold.
    bool next(std::string_view& leaf, EntryType& type);
    std::int32_t failure_status() const { return failure_; }
    // No descriptor is at hand: entries are queried by their paths.
    int descriptor() const { return -1; }
    void close();
    // Closes the listing; nothing is kept, as each listing is opened by its
    // path from the root.
    int close_keeping_directory() {
        close();
        return -1;
    }
    // Closes the listing, if open; its buffer is the iterator's.
    void free_buffer() { close(); }

private:
    std::int32_t failure_ = 0;
    std::string path_;  // of the directory at hand
    std::filesystem::directory_iterator iterator_;
    bool started_ = false;
    std::string leaf_;
};

}  // namespace orvane::walk
