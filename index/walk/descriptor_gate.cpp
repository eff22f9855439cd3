// The descriptor gate: each worker's few cached directories, those left behind
// giving way first, the count of listings held open, and a wait for a
// descriptor to be freed when the process has none left. Every descriptor
// that a cache holds is closed here, and counted as it is.
#include "walk/descriptor_gate.hpp"

#include <array>
#include <cstddef>

#include "system/invariant.hpp"
#include "system/platform.hpp"

#if ORVANE_LINUX_PARTS
#include <unistd.h>
#endif

namespace orvane::walk {
namespace {

void close_descriptor(int descriptor) {
#if ORVANE_LINUX_PARTS
    ::close(descriptor);
#else
    (void)descriptor;  // nothing is cached where listings are opened by their paths
#endif
}

}  // namespace

// A listing held, or being opened, by one worker, counted in holding_ until
// it is released, by hand or when this goes.
class DescriptorGate::HeldListing {
public:
    explicit HeldListing(DescriptorGate& gate) : gate_(gate) {
        gate_.holding_.fetch_add(1, std::memory_order_relaxed);
    }
    ~HeldListing() { release(); }
    HeldListing(const HeldListing&) = delete;
    HeldListing& operator=(const HeldListing&) = delete;

    void release() {
        if (held_) gate_.release_holding();
        held_ = false;
    }
    // Keeps it counted past this: the listing is open.
    void keep() { held_ = false; }

private:
    DescriptorGate& gate_;
    bool held_ = true;
};

// The nearest cached directory above the one to open, taken out of its
// place while a listing is opened from it, and put back when this goes.
class DescriptorGate::BorrowedDirectory {
public:
    BorrowedDirectory(DescriptorGate& gate, OpenDirectoryCache& own,
                      const ListedDirectory& directory)
        : gate_(gate), own_(own), place_(own.take_nearest_above(directory, descriptor_)) {}
    ~BorrowedDirectory() {
        if (place_ != nullptr) gate_.put_back(*place_, descriptor_, own_);
    }
    BorrowedDirectory(const BorrowedDirectory&) = delete;
    BorrowedDirectory& operator=(const BorrowedDirectory&) = delete;

    const ListedDirectory* directory() const {
        return place_ != nullptr ? place_->directory : nullptr;
    }
    int descriptor() const { return descriptor_; }

private:
    DescriptorGate& gate_;
    OpenDirectoryCache& own_;
    int descriptor_ = -1;
    OpenDirectoryCache::Place* place_;
};

OpenDirectoryCache::~OpenDirectoryCache() { close_all(); }

OpenDirectoryCache::Place* OpenDirectoryCache::take_nearest_above(const ListedDirectory& directory,
                                                                  int& descriptor) {
    for (const ListedDirectory* above = directory.parent; above != nullptr; above = above->parent) {
        for (Place& place : places_) {
            if (place.directory != above) continue;
            descriptor = place.descriptor.exchange(-1, std::memory_order_acq_rel);
            if (descriptor >= 0) return &place;
        }
    }
    return nullptr;
}

std::size_t OpenDirectoryCache::close_all() {
    std::size_t count = 0;
    for (Place& place : places_) {
        const int descriptor = place.descriptor.exchange(-1, std::memory_order_acq_rel);
        if (descriptor < 0) continue;
        close_descriptor(descriptor);
        ++count;
    }
    return count;
}

void DescriptorGate::join(OpenDirectoryCache& cache) {
    const std::size_t at = cache_count_.load(std::memory_order_relaxed);
    ORVANE_EXPECT(at < most_workers, "more caches than the gate has room for");
    caches_[at].store(&cache, std::memory_order_relaxed);
    cache_count_.store(at + 1, std::memory_order_release);
}

std::size_t DescriptorGate::close_every_cache() {
    std::size_t count = 0;
    const std::size_t workers = cache_count_.load(std::memory_order_acquire);
    for (std::size_t at = 0; at < workers; ++at) {
        count += caches_[at].load(std::memory_order_relaxed)->close_all();
    }
    return count;
}

// Caches `descriptor` in the worker's empty place; else in that of the
// directory used longest ago among those that do not hold `directory`,
// which a walk depth first has mostly left behind, their subdirectories
// opened; else in that of the one used longest ago. Closes the descriptor
// that it takes the place of.
void DescriptorGate::cache(OpenDirectoryCache& own, const ListedDirectory& directory,
                           int descriptor) {
    auto& places = own.places_;
    OpenDirectoryCache::Place* place = nullptr;
    for (OpenDirectoryCache::Place& candidate : places) {
        if (candidate.descriptor.load(std::memory_order_relaxed) < 0) {
            place = &candidate;
            break;
        }
    }
    if (place == nullptr) {
        // By place: whether it holds `directory`, looked for up to
        // most_levels_up above it; the search ends once every place is found.
        std::array<bool, OpenDirectoryCache::most> holding{};
        std::size_t unmatched = places.size();
        const ListedDirectory* above = directory.parent;
        for (std::size_t level = 0;
             above != nullptr && unmatched > 0 && level < OpenDirectoryCache::most_levels_up;
             above = above->parent, ++level) {
            for (std::size_t at = 0; at < places.size(); ++at) {
                if (!holding[at] && places[at].directory == above) {
                    holding[at] = true;
                    --unmatched;
                }
            }
        }
        if (above != nullptr) holding.fill(true);  // not looked for far enough: by use alone
        std::size_t chosen = 0;
        for (std::size_t at = 1; at < places.size(); ++at) {
            if (holding[at] != holding[chosen] ? holding[chosen]
                                               : places[at].used < places[chosen].used) {
                chosen = at;
            }
        }
        place = &places[chosen];
    }
    const int before = place->descriptor.exchange(-1, std::memory_order_acq_rel);
    if (before >= 0) {
        close_descriptor(before);
        count_closed(1);
    }
    place->directory = &directory;
    place->used = ++own.uses_;
    place->descriptor.store(descriptor, std::memory_order_release);
}

void DescriptorGate::count_closed(std::size_t count) {
    if (count == 0) return;
    closed_.fetch_add(count, std::memory_order_relaxed);
    descriptor_freed_.wake_all();
}

void DescriptorGate::release_holding() {
    const std::size_t held = holding_.fetch_sub(1, std::memory_order_relaxed);
    ORVANE_EXPECT(held > 0, "a listing released that was never held");
    descriptor_freed_.wake_all();
}

void DescriptorGate::close_cache_if_short(OpenDirectoryCache& own) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (descriptors_short_.load(std::memory_order_relaxed)) count_closed(own.close_all());
}

// Waits while another worker holds a listing and no descriptor has been
// closed since `closed_before`; whether one has.
bool DescriptorGate::wait_for_a_descriptor(std::uint64_t closed_before, Interruption* checks) {
    const auto freed = [&] {
        return closed_.load(std::memory_order_relaxed) != closed_before ||
               holding_.load(std::memory_order_relaxed) == 0;
    };
    workforce_.idle_begins();
    descriptor_freed_.wait(freed, checks, [this] { workforce_.slept(); });
    workforce_.idle_ends();
    return closed_.load(std::memory_order_relaxed) != closed_before;
}

Opened DescriptorGate::open_listing(Listing& listing, const Root& root,
                                    const ListedDirectory& directory, OpenDirectoryCache& own,
                                    Interruption* checks) {
    for (;;) {
        // Counted as holding a listing from before it tries to open one, so
        // that a worker that ran out of descriptors meanwhile waits.
        HeldListing held(*this);
        const std::uint64_t closed_before = closed_.load(std::memory_order_acquire);
        Opened opened;
        {
            const BorrowedDirectory near(*this, own, directory);
            opened = listing.open(root, directory, near.directory(), near.descriptor());
        }
        if (opened == Opened::yes) {
            held.keep();
            return opened;
        }
        held.release();
        if (opened != Opened::out_of_descriptors) return opened;
        // From now on no directory is cached, and those cached make room.
        descriptors_short_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (const std::size_t count = close_every_cache(); count > 0) {
            count_closed(count);
            continue;
        }
        if (!wait_for_a_descriptor(closed_before, checks)) return opened;
    }
}

// Puts a cached directory's descriptor back in its place once a listing was
// opened from it, or closes it where descriptors ran out meanwhile.
void DescriptorGate::put_back(OpenDirectoryCache::Place& place, int descriptor,
                              OpenDirectoryCache& own) {
    place.used = ++own.uses_;
    place.descriptor.store(descriptor, std::memory_order_release);
    close_cache_if_short(own);
}

void DescriptorGate::close_listing(Listing& listing, const ListedDirectory& directory,
                                   OpenDirectoryCache& own, bool has_subdirectories) {
    const int kept = listing.close_keeping_directory();
    if (kept >= 0 && has_subdirectories && !descriptors_short_.load(std::memory_order_relaxed)) {
        cache(own, directory, kept);  // its directory stays open
    } else {
        if (kept >= 0) close_descriptor(kept);
        count_closed(1);  // the listing's
    }
    close_cache_if_short(own);
    release_holding();
}

}  // namespace orvane::walk
