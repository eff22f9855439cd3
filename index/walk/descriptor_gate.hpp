// Opening a walk's listings within the descriptors that the process may
// have, and keeping a few directories open for the listings below them.
//
// Kept directories: once a worker has read a listing, it keeps the
// directory open, a few of them at most (the one used longest ago goes
// first), so that the directories found in it are opened from it, by their
// own names, or from the nearest one kept above them, by their names from
// there. Opened from the root by their whole paths instead, a chain of
// nested directories would cost the square of its depth. Each worker keeps
// its own, so that opening and closing a listing takes no lock that the
// others take; a worker that took a directory from another opens it from
// the nearest of its own above it, or from the root.
//
// Descriptors: a listing that cannot be opened for want of a descriptor
// first closes the worker's kept directories and tries again, and from then
// on no worker keeps one; with none left, it waits while another worker
// holds a listing, and tries again once one is closed, so that a low
// descriptor limit fails the walk only where a single worker would fail it
// too. A wait counts as idle time of the workforce.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "system/interruption.hpp"
#include "walk/listed_directory.hpp"
#include "walk/listing.hpp"
#include "walk/walk_workforce.hpp"

namespace orvane::walk {

class DescriptorGate;

// One worker's kept directories; it closes them when it goes. Its worker
// alone keeps and uses them, taking a descriptor out of its place while it
// opens a listing from it; a worker that finds no descriptor may close any
// that stands in its place.
class KeptDirectories {
public:
    KeptDirectories() = default;
    KeptDirectories(const KeptDirectories&) = delete;
    KeptDirectories& operator=(const KeptDirectories&) = delete;
    ~KeptDirectories();

private:
    friend class DescriptorGate;
    static constexpr std::size_t most = 4;

    struct Kept {
        const ListedDirectory* directory = nullptr;  // the worker's
        std::atomic<int> descriptor{-1};             // -1 for an empty place
        std::uint64_t used = 0;                      // the worker's
    };
    // The nearest kept directory that holds `directory`, its descriptor
    // taken out of its place, or null.
    Kept* take_nearest_above(const ListedDirectory& directory, int& descriptor);
    // Closes every descriptor in its place; how many there were.
    std::size_t close_all();

    std::array<Kept, most> kept_{};
    std::uint64_t uses_ = 0;
};

class DescriptorGate {
public:
    // Room for the kept directories of `most` workers.
    static constexpr std::size_t most_workers = 64;

    explicit DescriptorGate(Workforce& workforce) : workforce_(workforce) {}
    DescriptorGate(const DescriptorGate&) = delete;
    DescriptorGate& operator=(const DescriptorGate&) = delete;

    // A worker's kept directories, which any worker may close when
    // descriptors run out; `most_workers` at most.
    void join(KeptDirectories& kept);

    // Opens the listing of `directory` for the worker whose kept
    // directories are `own`, waiting for a descriptor while another worker
    // holds one; `checks` as the schedule's waits take it.
    Opened open(Listing& listing, const Root& root, const ListedDirectory& directory,
                KeptDirectories& own, Interruption* checks);
    // Closes a listing that open() opened, and keeps its directory among
    // `own` where it can.
    void close(Listing& listing, const ListedDirectory& directory, KeptDirectories& own);

private:
    void keep(KeptDirectories& own, const ListedDirectory& directory, int descriptor);
    void put_back(KeptDirectories::Kept& kept, int descriptor, KeptDirectories& own);
    // Counts `count` descriptors closed, for a worker that waits for one.
    void closed(std::size_t count);
    void release_holding();
    std::size_t close_every_kept();
    bool wait_for_a_descriptor(std::uint64_t closed_before, Interruption* checks);

    Workforce& workforce_;
    std::array<std::atomic<KeptDirectories*>, most_workers> all_kept_{};
    std::atomic<std::size_t> kept_count_{0};
    std::atomic<std::size_t> holding_{0};   // workers holding a listing or opening one
    std::atomic<std::uint64_t> closed_{0};  // descriptors closed so far
    std::atomic<bool> short_{false};        // a listing found no descriptor: none is kept
    std::atomic<std::size_t> waiting_{0};   // workers waiting for a descriptor
    std::mutex mutex_;                      // for those waits alone
    std::condition_variable descriptor_freed_;
};

}  // namespace orvane::walk
