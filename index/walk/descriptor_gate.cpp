// The descriptor gate: each worker's few kept directories, the one used
// longest ago giving way, the count of listings held open, and a wait for a
// descriptor to be freed when the process has none left. Every descriptor
// that a worker keeps is closed here, and counted as it is.
#include "walk/descriptor_gate.hpp"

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
    (void)descriptor;  // nothing is kept where listings are opened by their paths
#endif
}

}  // namespace

KeptDirectories::~KeptDirectories() { close_all(); }

KeptDirectories::Kept* KeptDirectories::take_nearest_above(const ListedDirectory& directory,
                                                           int& descriptor) {
    for (const ListedDirectory* above = directory.parent; above != nullptr; above = above->parent) {
        for (Kept& kept : kept_) {
            if (kept.directory != above) continue;
            descriptor = kept.descriptor.exchange(-1, std::memory_order_acq_rel);
            if (descriptor >= 0) return &kept;
        }
    }
    return nullptr;
}

std::size_t KeptDirectories::close_all() {
    std::size_t count = 0;
    for (Kept& kept : kept_) {
        const int descriptor = kept.descriptor.exchange(-1, std::memory_order_acq_rel);
        if (descriptor < 0) continue;
        close_descriptor(descriptor);
        ++count;
    }
    return count;
}

void DescriptorGate::join(KeptDirectories& kept) {
    const std::size_t at = kept_count_.load(std::memory_order_relaxed);
    all_kept_[at].store(&kept, std::memory_order_relaxed);
    kept_count_.store(at + 1, std::memory_order_release);
}

std::size_t DescriptorGate::close_every_kept() {
    std::size_t count = 0;
    const std::size_t workers = kept_count_.load(std::memory_order_acquire);
    for (std::size_t at = 0; at < workers; ++at) {
        count += all_kept_[at].load(std::memory_order_relaxed)->close_all();
    }
    return count;
}

// Keeps `descriptor` in the worker's empty place, or in that of the
// directory used longest ago, whose descriptor it closes.
void DescriptorGate::keep(KeptDirectories& own, const ListedDirectory& directory, int descriptor) {
    KeptDirectories::Kept* place = &own.kept_.front();
    for (KeptDirectories::Kept& kept : own.kept_) {
        if (kept.descriptor.load(std::memory_order_relaxed) < 0) {
            place = &kept;
            break;
        }
        if (kept.used < place->used) place = &kept;
    }
    const int before = place->descriptor.exchange(-1, std::memory_order_acq_rel);
    if (before >= 0) {
        close_descriptor(before);
        closed(1);
    }
    place->directory = &directory;
    place->used = ++own.uses_;
    place->descriptor.store(descriptor, std::memory_order_release);
}

void DescriptorGate::closed(std::size_t count) {
    if (count == 0) return;
    closed_.fetch_add(count, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) > 0) {
        {
            const std::lock_guard lock(mutex_);
        }
        descriptor_freed_.notify_all();
    }
}

void DescriptorGate::release_holding() {
    holding_.fetch_sub(1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) > 0) {
        {
            const std::lock_guard lock(mutex_);
        }
        descriptor_freed_.notify_all();
    }
}

// Waits while another worker holds a listing and no descriptor has been
// closed since `closed_before`; whether one has.
bool DescriptorGate::wait_for_a_descriptor(std::uint64_t closed_before, Interruption* checks) {
    const auto freed = [&] {
        return closed_.load(std::memory_order_seq_cst) != closed_before ||
               holding_.load(std::memory_order_seq_cst) == 0;
    };
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    if (!freed()) {
        std::unique_lock lock(mutex_);
        workforce_.idle_begins();
        wait_checking(lock, descriptor_freed_, checks, freed, [this] { workforce_.slept(); });
        workforce_.idle_ends();
    }
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
    return closed_.load(std::memory_order_seq_cst) != closed_before;
}

Opened DescriptorGate::open(Listing& listing, const Root& root, const ListedDirectory& directory,
                            KeptDirectories& own, Interruption* checks) {
    for (;;) {
        // Counted as holding a listing from before it tries to open one, so
        // that a worker that ran out of descriptors meanwhile waits.
        holding_.fetch_add(1, std::memory_order_seq_cst);
        const std::uint64_t closed_before = closed_.load(std::memory_order_seq_cst);
        int near_fd = -1;
        KeptDirectories::Kept* near = own.take_nearest_above(directory, near_fd);
        Opened opened;
        try {
            opened = near != nullptr ? listing.open(root, directory, near->directory, near_fd)
                                     : listing.open(root, directory, nullptr, -1);
        } catch (...) {
            if (near != nullptr) put_back(*near, near_fd, own);
            release_holding();
            throw;
        }
        if (near != nullptr) put_back(*near, near_fd, own);
        if (opened == Opened::yes) return opened;
        release_holding();
        if (opened != Opened::out_of_descriptors) return opened;
        // From now on no directory is kept, and those kept make room.
        short_.store(true, std::memory_order_seq_cst);
        if (const std::size_t count = close_every_kept(); count > 0) {
            closed(count);
            continue;
        }
        if (!wait_for_a_descriptor(closed_before, checks)) return opened;
    }
}

// Puts a kept directory's descriptor back in its place once a listing was
// opened from it, or closes it where descriptors ran out meanwhile.
void DescriptorGate::put_back(KeptDirectories::Kept& kept, int descriptor, KeptDirectories& own) {
    kept.used = ++own.uses_;
    kept.descriptor.store(descriptor, std::memory_order_seq_cst);
    if (short_.load(std::memory_order_seq_cst)) closed(own.close_all());
}

void DescriptorGate::close(Listing& listing, const ListedDirectory& directory,
                           KeptDirectories& own) {
    const int kept = listing.close_keeping_directory();
    std::size_t count = 1;  // the listing's
    if (kept >= 0 && !short_.load(std::memory_order_seq_cst)) {
        keep(own, directory, kept);
        count = 0;  // its directory is still open
    } else if (kept >= 0) {
        close_descriptor(kept);
    }
    if (short_.load(std::memory_order_seq_cst)) count += own.close_all();
    closed(count);
    release_holding();
}

}  // namespace orvane::walk
