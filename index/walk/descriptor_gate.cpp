// The descriptor gate: a few slots of kept directories, the one used
// longest ago giving way, a count of the listings held open, and a wait for
// a descriptor to be freed when the process has none left. Every descriptor
// that a slot holds is closed here, and counted as it is.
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

DescriptorGate::~DescriptorGate() {
    for (const Kept& kept : kept_) {
        if (kept.descriptor >= 0) close_descriptor(kept.descriptor);
    }
}

int DescriptorGate::take_kept(const ListedDirectory* directory) {
    if (directory == nullptr) return -1;
    for (Kept& kept : kept_) {
        if (kept.descriptor >= 0 && kept.directory == directory) {
            const int descriptor = kept.descriptor;
            kept.descriptor = -1;
            return descriptor;
        }
    }
    return -1;
}

void DescriptorGate::keep(const ListedDirectory* directory, int descriptor) {
    Kept* place = &kept_.front();
    for (Kept& kept : kept_) {
        if (kept.descriptor < 0) {
            place = &kept;
            break;
        }
        if (kept.used < place->used) place = &kept;
    }
    if (place->descriptor >= 0) closed(place->descriptor);
    *place = {directory, descriptor, ++uses_};
}

bool DescriptorGate::close_a_kept_one() {
    Kept* oldest = nullptr;
    for (Kept& kept : kept_) {
        if (kept.descriptor >= 0 && (oldest == nullptr || kept.used < oldest->used)) {
            oldest = &kept;
        }
    }
    if (oldest == nullptr) return false;
    closed(oldest->descriptor);
    oldest->descriptor = -1;
    return true;
}

void DescriptorGate::closed(int descriptor) {
    close_descriptor(descriptor);
    ++closed_;
    descriptor_freed_.notify_all();
}

void DescriptorGate::release_holding() {
    --holding_;
    descriptor_freed_.notify_all();
}

Opened DescriptorGate::open(Listing& listing, const Root& root, const ListedDirectory& directory,
                            Interruption* checks) {
    for (;;) {
        std::uint64_t closed_before;
        int near;
        {
            // Counted as holding a listing from before it tries to open one,
            // so that a worker that ran out of descriptors meanwhile waits.
            const std::lock_guard lock(mutex_);
            ++holding_;
            closed_before = closed_;
            near = take_kept(directory.parent);
        }
        Opened opened;
        try {
            opened = listing.open(root, directory, near);
        } catch (...) {
            const std::lock_guard lock(mutex_);
            if (near >= 0) keep(directory.parent, near);
            release_holding();
            throw;
        }
        std::unique_lock lock(mutex_);
        if (opened == Opened::out_of_descriptors && near >= 0) {
            // The directory at hand makes room: the listing is opened from
            // the root instead.
            closed(near);
            release_holding();
            continue;
        }
        if (near >= 0) keep(directory.parent, near);  // for the next directory it holds
        if (opened == Opened::yes) return opened;
        release_holding();
        if (opened != Opened::out_of_descriptors) return opened;
        if (close_a_kept_one()) continue;
        // Waits while another worker holds a listing and none has been
        // closed since; tries again once one has.
        const auto freed = [&] { return closed_ != closed_before || holding_ == 0; };
        if (!freed()) {
            workforce_.idle_begins();
            wait_checking(lock, descriptor_freed_, checks, freed, [this] { workforce_.slept(); });
            workforce_.idle_ends();
        }
        if (closed_ == closed_before) return opened;
    }
}

void DescriptorGate::close(Listing& listing, const ListedDirectory& directory) {
    const int kept = listing.close_keeping_directory();
    const std::lock_guard lock(mutex_);
    if (kept >= 0) keep(&directory, kept);
    ++closed_;
    release_holding();
}

}  // namespace orvane::walk
