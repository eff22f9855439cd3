// The workers of a walk as a whole: how many there are, how much of their
// time they spend waiting with no work (idle), how many entries they have
// read, and when to add some, which WorkerCount (worker_count.hpp) decides
// from those figures and the process's CPU time and waits. The waits of the
// schedule and of the descriptor gate report here; each worker counts the
// entries it visits through an EntryMeter of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "system/interruption.hpp"
#include "system/platform.hpp"
#include "walk/worker_count.hpp"

namespace orvane::walk {

class Workforce {
public:
    using Clock = std::chrono::steady_clock;

    // `add_worker` starts one more worker and tells whether it could; the
    // walk starts with one worker, and has at most `most`.
    Workforce(unsigned most, std::function<bool()> add_worker);

    // A worker begins, or ends, a wait with no work to do; each time it goes
    // to sleep meanwhile is a wait of its own, which the process's count of
    // waits holds and slept() takes back out.
    void idle_begins();
    void idle_ends();
    void slept();

    // Whether a look at the walk's progress is due at `now`.
    bool look_due(Clock::time_point now) const {
        return since_start(now) >= next_look_.load(std::memory_order_relaxed);
    }
    // Counts `entries` read by `now`, and adds workers when a look is due
    // and calls for them.
    void progress(std::size_t entries, Clock::time_point now);

private:
    std::int64_t since_start(Clock::time_point now) const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
    }
    // Adds the time since the last count to worker_time_ and idle_time_,
    // before the number of workers or of idle ones changes. Under the lock.
    void count_time();
    void add_workers(unsigned count);

    std::function<bool()> add_worker_;
    const Clock::time_point start_;

    // Each worker reads the first often and seldom writes it, and adds to
    // entries_ now and then: each stands on a cache line of its own, so that
    // one's writes do not slow the others' reads.
    alignas(cache_line) std::atomic<std::int64_t> next_look_;
    alignas(cache_line) std::atomic<std::uint64_t> entries_{0};

    alignas(cache_line) std::mutex mutex_;  // guards everything below
    WorkerCount count_;
    unsigned workers_ = 1;
    std::size_t idle_ = 0;          // workers waiting with no work
    std::uint64_t idle_waits_ = 0;  // how often one went to sleep so far
    bool adding_ = false;           // one worker at a time adds workers
    std::int64_t worker_time_ = 0;
    std::int64_t idle_time_ = 0;
    std::int64_t counted_until_ = 0;  // worker_time_ covers the walk up to here
};

// Counts one worker's entries into the workforce, a batch of them at a
// time, so that workers seldom write what they share and seldom read the
// clock; on the calling thread it also runs the interruption's check with
// the same clock reading.
//
// The clock is read every few entries while they come slowly, as from a
// cold disk, where a look that comes late waits for the entries between;
// while they come fast, from the cache, the reads grow further apart, up to
// a span of entries that still takes some 80 us at most. Storage that turns
// slow just after a fast span, as a server reached after a cached part of
// the tree, is seen at most 16 of its entries late.
class EntryMeter {
public:
    // `checks` is the calling thread's interruption, or null on a helper.
    EntryMeter(Workforce& workforce, Interruption* checks)
        : workforce_(workforce), checks_(checks), last_read_(Workforce::Clock::now()) {}

    // Counts an entry visited; whether the walk is to stop, as `interruption`
    // (the walk's) says.
    bool count(const Interruption& interruption) {
        ++uncounted_;
        if (--until_read_ == 0) {
            const auto now = Workforce::Clock::now();
            next_read(now);
            if (checks_ != nullptr && checks_->stop_due(now)) return true;
            if (uncounted_ >= entries_per_count || workforce_.look_due(now)) {
                workforce_.progress(uncounted_, now);
                uncounted_ = 0;
            }
        }
        return interruption.stopped();
    }

private:
    // A clock read costs some 25 ns, and the status query of a cached file
    // some 1 to 2 us: reading it at every entry took 2.3% of a warm walk of
    // /usr on a 2-CPU x86-64 VM (2026-12-16), every fourth entry still
    // 0.5% of one of 2,000,000 files on a 15-CPU AMD EPYC VM (2027-01-04);
    // every 16th a quarter of that.
    static constexpr std::size_t least_between_reads = 4;
    static constexpr std::size_t most_between_reads = 16;
    // Entries since the last read that took less than this each, on the
    // average, came fast.
    static constexpr Workforce::Clock::duration fast_entry = std::chrono::microseconds(5);
    static constexpr std::size_t entries_per_count = 16;

    // Sets when the clock is read next, from how fast the entries since the
    // last read came.
    void next_read(Workforce::Clock::time_point now) {
        const bool fast =
            now - last_read_ < static_cast<Workforce::Clock::rep>(between_reads_) * fast_entry;
        between_reads_ =
            fast ? std::min(2 * between_reads_, most_between_reads) : least_between_reads;
        until_read_ = between_reads_;
        last_read_ = now;
    }

    Workforce& workforce_;
    Interruption* checks_;
    std::size_t uncounted_ = 0;
    std::size_t between_reads_ = least_between_reads;
    std::size_t until_read_ = least_between_reads;
    Workforce::Clock::time_point last_read_;
};

}  // namespace orvane::walk
