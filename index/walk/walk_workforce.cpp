// The workforce: time and idle time counted as workers come and go, entry
// counts gathered from the workers' meters, and helpers started when the
// worker count says so.
#include "walk/walk_workforce.hpp"

#include <utility>

#include "system/invariant.hpp"
#include "system/worker_threads.hpp"

namespace orvane::walk {

// Keeps two running integrals, worker time and idle time, by adding up the span since the last
// change before each change to either number. Workers report entries without the lock; when a look
// is due, one of them takes the lock, brings the times up to date, hands the totals to count_ and
// copies its next due time into an atomic that the others read lock-free. Helpers are then started
// with the lock released, while adding_ keeps further looks out.
Workforce::Workforce(unsigned most, std::function<bool()> add_worker)
    : add_worker_(std::move(add_worker)), start_(Clock::now()), count_(most) {
    next_look_.store(count_.next_look(), std::memory_order_relaxed);
}

// With 3 workers, 1 of them idle, a span of 10 ms adds 30 ms to worker_time_ and 10 ms to
// idle_time_.
void Workforce::count_time() {
    const std::int64_t now = since_start(Clock::now());
    const std::int64_t span = now - counted_until_;
    worker_time_ += static_cast<std::int64_t>(workers_) * span;
    idle_time_ += static_cast<std::int64_t>(idle_) * span;
    counted_until_ = now;
}

void Workforce::idle_begins() {
    const std::lock_guard lock(mutex_);
    count_time();
    ++idle_;
}

void Workforce::idle_ends() {
    const std::lock_guard lock(mutex_);
    count_time();
    ORVANE_EXPECT(idle_ > 0, "a wait ended that never began");
    --idle_;
}

void Workforce::slept() {
    const std::lock_guard lock(mutex_);
    ++idle_waits_;
}

void Workforce::progress(std::size_t entries, Clock::time_point now) {
    // Added before any return, so the batch counts even when this caller takes no look.
    entries_.fetch_add(entries, std::memory_order_relaxed);
    if (!look_due(now)) return;
    unsigned wanted;
    {
        // A worker that finds the lock held goes back to its entries instead of queueing for it.
        const std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || adding_) return;
        count_time();
        const std::uint64_t entries_so_far = entries_.load(std::memory_order_relaxed);
        if (!count_.has_seen_enough(counted_until_, entries_so_far)) {
            next_look_.store(count_.next_look(), std::memory_order_relaxed);
            return;
        }
        if (!count_.knows_cpus()) count_.learn_cpus(usable_cpus());
        const std::int64_t waits = process_waits();
        const WorkerCount::Progress progress{
            counted_until_,
            process_cpu_time(),
            waits < 0 ? -1 : waits - static_cast<std::int64_t>(idle_waits_),
            worker_time_,
            idle_time_,
            entries_so_far};
        const unsigned target = count_.look(progress, workers_);
        next_look_.store(count_.next_look(), std::memory_order_relaxed);
        if (target <= workers_) return;
        adding_ = true;
        // Still right after the unlock, since workers_ changes only in add_workers, which adding_
        // keeps to one caller.
        wanted = target - workers_;
    }
    add_workers(wanted);
}

void Workforce::add_workers(unsigned count) {
    bool refused = false;
    for (unsigned added = 0; added < count && !refused; ++added) {
        {
            const std::lock_guard lock(mutex_);
            count_time();
            ++workers_;  // before it starts, so that its idle time has a worker's to lie in
        }
        // Called without the lock, so running workers can go on reporting their waits.
        refused = !add_worker_();
        if (refused) {
            const std::lock_guard lock(mutex_);
            count_time();
            --workers_;
        }
    }
    const std::lock_guard lock(mutex_);
    adding_ = false;
    // Final: later looks never raise the count, though helpers already started stay.
    if (refused) count_.stop_growing();
}

}  // namespace orvane::walk
