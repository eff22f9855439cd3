// Runs of parts in words of two halves, taken from the front by their
// worker and split by others with compare-and-swap. The parts are handed
// out once each, but no order among workers is kept: whoever reads a part
// leaves its result where the caller finds it after joining them all.
#include "lines/part_runs.hpp"

namespace orvane {
namespace {

constexpr std::uint64_t packed(std::uint64_t first, std::uint64_t end) {
    return first | (end << 32);
}
constexpr std::size_t first_of(std::uint64_t run) { return static_cast<std::uint32_t>(run); }
constexpr std::size_t end_of(std::uint64_t run) { return static_cast<std::size_t>(run >> 32); }
constexpr std::size_t length_of(std::uint64_t run) {
    return end_of(run) > first_of(run) ? end_of(run) - first_of(run) : 0;
}

}  // namespace

PartRuns::PartRuns(std::size_t parts, unsigned workers) : parts_(parts), workers_(workers) {
    for (unsigned worker = 0; worker < workers; ++worker) {
        runs_[worker].left.store(packed(parts * worker / workers, parts * (worker + 1) / workers),
                                 std::memory_order_relaxed);
    }
}

std::size_t PartRuns::take(unsigned worker) {
    Run& own = runs_[worker];
    std::uint64_t left = own.left.load(std::memory_order_relaxed);
    while (length_of(left) > 0) {
        if (own.left.compare_exchange_weak(left, left + 1, std::memory_order_relaxed)) {
            return first_of(left);
        }
    }
    // Its own run is done: the later half of the longest run left becomes its
    // own, middle part first. Parts that a thief has split off but not yet
    // made its run are in no run for that moment, and are still read: by it.
    for (;;) {
        unsigned longest = workers_;
        std::size_t most = 0;
        for (unsigned at = 0; at < workers_; ++at) {
            const std::size_t length = length_of(runs_[at].left.load(std::memory_order_relaxed));
            if (length > most) {
                most = length;
                longest = at;
            }
        }
        if (longest == workers_) return none();
        Run& other = runs_[longest];
        left = other.left.load(std::memory_order_relaxed);
        while (length_of(left) > 0) {
            const std::size_t middle = first_of(left) + length_of(left) / 2;
            if (other.left.compare_exchange_weak(left, packed(first_of(left), middle),
                                                 std::memory_order_relaxed)) {
                own.left.store(packed(middle + 1, end_of(left)), std::memory_order_relaxed);
                return middle;
            }
        }
    }
}

}  // namespace orvane
