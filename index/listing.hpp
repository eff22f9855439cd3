// Reading one directory listing: the part of the walk that differs by
// platform. On POSIX systems a listing is opened beneath the root's open
// descriptor, never through a symbolic link, read with readdir, and its
// entries are queried with fstatat relative to the listing's own descriptor,
// so no path is built or resolved from the root again. Elsewhere, or with
// ORVANE_PORTABLE_WALK, std::filesystem reads each listing by its path.
//
// A Root is shared by every worker of a walk; each Listing belongs to one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tree_walk.hpp"

#if defined(__unix__) && !defined(ORVANE_PORTABLE_WALK)
#define ORVANE_POSIX_WALK 1
#include <dirent.h>
#else
#define ORVANE_POSIX_WALK 0
#endif

namespace orvane::walk {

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
    // below it can be opened once this has returned Opened::yes.
    Opened open();
    const std::filesystem::path& path() const { return path_; }
    // The status for the failure that open() reported.
    std::int32_t failure_status() const { return failure_; }

private:
    friend class Listing;
    const std::filesystem::path& path_;
    std::int32_t failure_ = 0;
#if ORVANE_POSIX_WALK
    int fd_ = -1;
    bool resolves_beneath_ = false;  // openat2 with RESOLVE_BENEATH works here
#endif
};

// One directory's listing, read from its start to its end.
class Listing {
public:
    Listing() = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() { close(); }

    // Opens the listing of the directory at `relative` below the root, or
    // of the root itself when `relative` is empty.
    Opened open(const Root& root, const std::string& relative);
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
    DIR* listing_ = nullptr;
#else
    std::filesystem::directory_iterator iterator_;
    bool started_ = false;
    std::string leaf_;
#endif
};

}  // namespace orvane::walk
