// Opening a walk's listings within the descriptors that the process may
// have, and keeping a few directories open for the listings below them.
//
// Open directories: once a worker has read a listing that found
// subdirectories, it keeps the directory open in a small cache of its own,
// of four, so that the directories found in it are opened from it, by their
// own names, or from the nearest one kept above them, by their names from
// there. Opened from the root by their whole paths instead, a chain of
// nested directories would cost the square of its depth. A directory with no
// subdirectory is not kept: nothing is opened from it, and keeping it would
// push out one that its siblings are opened from. When the four places are
// full, the one used longest ago among those that do not hold the directory
// to keep goes first, as a walk depth first has left those behind (holders
// are looked for a bounded way up); where all hold it, or the search stops
// short of the root, the one used longest ago. Each worker keeps its
// own, so that opening and closing a listing takes no lock that the others
// take; a worker that took a directory from another opens it from the
// nearest of its own above it, or from the root.
//
// Descriptors: a listing that cannot be opened for want of a descriptor
// first closes every worker's cached directories and tries again, and from
// then on no worker caches one; with none left, it waits while another
// worker holds a listing, and tries again once one is closed, so that a low
// descriptor limit fails the walk only where a single worker would fail it
// too. A wait counts as idle time of the workforce.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "system/interruption.hpp"
#include "system/platform.hpp"
#include "system/wait_point.hpp"
#include "walk/listed_directory.hpp"
#include "walk/listing.hpp"
#include "walk/walk_workforce.hpp"

namespace orvane::walk {

class DescriptorGate;

// One worker's cache of open directories, closed when it goes. Its worker
// alone puts directories in and uses them, taking a descriptor out of its
// place while it opens a listing from it; a worker that finds no descriptor
// may close any that stands in its place.
class OpenDirectoryCache {
public:
    OpenDirectoryCache() = default;
    OpenDirectoryCache(const OpenDirectoryCache&) = delete;
    OpenDirectoryCache& operator=(const OpenDirectoryCache&) = delete;
    ~OpenDirectoryCache();

private:
    friend class DescriptorGate;
    // Set on 2026-12-17, on an 8-CPU x86-64 VM (AMD EPYC), with the caches
    // of each worker's own; not measured against other sizes. A worker
    // mostly opens the directories of the listing it read last.
    static constexpr std::size_t most = 4;
    // How far above a directory to keep the cache looks for the places that
    // hold it; where that does not reach the root, the place is chosen by
    // use alone, so that a chain of nested directories costs no more at its
    // end than at its start.
    static constexpr std::size_t most_levels_up = 64;

    struct Place {
        const ListedDirectory* directory = nullptr;  // the worker's
        std::atomic<int> descriptor{-1};             // -1 for an empty place
        std::uint64_t used = 0;                      // the worker's
    };
    // The nearest cached directory that holds `directory`, its descriptor
    // taken out of its place, or null.
    Place* take_nearest_above(const ListedDirectory& directory, int& descriptor);
    // Closes every descriptor in its place; how many there were.
    std::size_t close_all();

    std::array<Place, most> places_{};
    std::uint64_t uses_ = 0;
};

class DescriptorGate {
public:
    // Room for the caches of `most` workers.
    static constexpr std::size_t most_workers = 64;

    explicit DescriptorGate(Workforce& workforce) : workforce_(workforce) {}
    DescriptorGate(const DescriptorGate&) = delete;
    DescriptorGate& operator=(const DescriptorGate&) = delete;

    // A worker's cache, which any worker may close when descriptors run
    // out; `most_workers` at most.
    void join(OpenDirectoryCache& cache);

    // Opens the listing of `directory` for the worker whose cache is `own`,
    // waiting for a descriptor while another worker holds one; `checks` as
    // the schedule's waits take it. Throws what Listing::open throws, with
    // nothing held.
    Opened open_listing(Listing& listing, const Root& root, const ListedDirectory& directory,
                        OpenDirectoryCache& own, Interruption* checks);
    // Closes a listing that open_listing() opened, and caches its directory
    // among `own` where it can, if it has subdirectories: one without any
    // has nothing below it to open, and would only push out a directory
    // that has.
    void close_listing(Listing& listing, const ListedDirectory& directory, OpenDirectoryCache& own,
                       bool has_subdirectories);

private:
    class HeldListing;
    class BorrowedDirectory;

    void cache(OpenDirectoryCache& own, const ListedDirectory& directory, int descriptor);
    void put_back(OpenDirectoryCache::Place& place, int descriptor, OpenDirectoryCache& own);
    // Counts `count` descriptors closed, for a worker that waits for one.
    void count_closed(std::size_t count);
    void release_holding();
    std::size_t close_every_cache();
    // Closes every descriptor that `own` caches where descriptors ran short,
    // once the caller has put one in its place.
    void close_cache_if_short(OpenDirectoryCache& own);
    bool wait_for_a_descriptor(std::uint64_t closed_before, Interruption* checks);

    Workforce& workforce_;
    std::array<std::atomic<OpenDirectoryCache*>, most_workers> caches_{};
    std::atomic<std::size_t> cache_count_{0};
    // Written as every listing opens and closes, by every worker: a line of
    // their own, away from the flag below, which each close reads. The
    // workers holding a listing or opening one, and the descriptors closed
    // so far.
    alignas(cache_line) std::atomic<std::size_t> holding_{0};
    std::atomic<std::uint64_t> closed_{0};
    // A listing found no descriptor: no directory is cached from then on.
    // Whoever puts a descriptor in a cache's place, and whoever sets this,
    // reads the other's after a fence, so that no cached descriptor is
    // missed by both (close_cache_if_short(), open_listing()).
    alignas(cache_line) std::atomic<bool> descriptors_short_{false};
    WaitPoint descriptor_freed_;  // a descriptor was closed, or no listing is held
};

}  // namespace orvane::walk
