// Opening a walk's listings within the descriptors that the process may
// have, and keeping a few directories open for the listings below them.
//
// Kept directories: once a listing has been read, its directory stays open,
// a few of them at most (the one used longest ago goes first), so that the
// directories found in it are opened from it by their own names. Opened from
// the root by their whole paths instead, a chain of nested directories would
// cost the square of its depth. A kept directory serves one opening at a
// time, and goes back once it has.
//
// Descriptors: a listing that cannot be opened for want of a descriptor
// first closes a kept directory and tries again; with none left, it waits
// while another worker holds a listing, and tries again once one is closed,
// so that a low descriptor limit fails the walk only where a single worker
// would fail it too. A wait counts as idle time of the workforce.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "system/interruption.hpp"
#include "walk/listed_directory.hpp"
#include "walk/listing.hpp"
#include "walk/walk_workforce.hpp"

namespace orvane::walk {

class DescriptorGate {
public:
    explicit DescriptorGate(Workforce& workforce) : workforce_(workforce) {}
    DescriptorGate(const DescriptorGate&) = delete;
    DescriptorGate& operator=(const DescriptorGate&) = delete;
    ~DescriptorGate();  // closes the kept directories

    // Opens the listing of `directory`, waiting for a descriptor while
    // another worker holds one; `checks` as the schedule's waits take it.
    Opened open(Listing& listing, const Root& root, const ListedDirectory& directory,
                Interruption* checks);
    // Closes a listing that open() opened, and keeps its directory for the
    // listings below it where it can.
    void close(Listing& listing, const ListedDirectory& directory);

private:
    // Room for this many kept directories: about one a worker and more, so
    // that the last few listings that workers read are there.
    static constexpr std::size_t most_kept = 16;

    struct Kept {
        const ListedDirectory* directory = nullptr;
        int descriptor = -1;  // -1 for an empty place
        std::uint64_t used = 0;
    };

    // Under the lock, all of them. Every descriptor closed counts in
    // closed_, so that a worker that waits for one sees it.
    int take_kept(const ListedDirectory* directory);
    void keep(const ListedDirectory* directory, int descriptor);
    bool close_a_kept_one();
    void closed(int descriptor);
    void release_holding();

    Workforce& workforce_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable descriptor_freed_;
    std::size_t holding_ = 0;   // workers holding a listing or opening one
    std::uint64_t closed_ = 0;  // descriptors closed so far
    std::array<Kept, most_kept> kept_{};
    std::uint64_t uses_ = 0;
};

}  // namespace orvane::walk
