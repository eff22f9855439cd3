// The worker-count policy: when helpers join, when a look at the progress
// is due, and when the count doubles or a doubling is put off.
#include "walk/worker_count.hpp"

#include <algorithm>
#include <iterator>

namespace orvane::walk {
namespace {

constexpr std::int64_t millisecond = 1'000'000;
// How long a walk runs alone, and how many entries it reads, before helpers
// join it: a millisecond and 64 entries, or, where the file system is slow,
// ten milliseconds and 16 entries. A small tree is done before either, however
// long a preemption made it take, and either is little beside a walk that
// helpers speed up.
struct HelpersAfter {
    std::int64_t elapsed;
    std::uint64_t entries;
};
constexpr HelpersAfter helpers_after[] = {{1 * millisecond, 64}, {10 * millisecond, 16}};
// How soon a walk that has run long enough but read too few entries for
// helpers looks again.
constexpr std::int64_t look_again_after = millisecond / 10;
// How often the walk looks at its progress, and the fewest entries that make
// a look worth taking: fewer say too little about the rate.
constexpr std::int64_t epoch = 10 * millisecond;
constexpr std::uint64_t fewest_entries = 64;
constexpr std::int64_t longest_epoch = 10 * epoch;
// Tasks, not workers, are lacking when workers have one for less than this
// share of their time.
constexpr double mostly_busy = 0.75;
// Workers wait on the file system when they run for less than this share of
// the time in which they have a task, and wait for something other than a
// task at least this often in an epoch, each, for this many epochs in a row:
// a few page faults that a warm walk happens to take do not make it grow. A
// cold disk has them run for most of their time, much of it in the kernel,
// and wait for the rest. Workers that wait for a CPU, whoever holds it, do
// not count as waiting: a CPU taken from a thread is no wait of its own.
constexpr double running_at_most = 0.8;
constexpr double waits_per_worker = 4.0;
constexpr unsigned waiting_epochs = 2;
// A doubling pays when the rate rises by at least this factor. Whether the
// CPUs are the limit shows here too: a disk kept busier may take less CPU
// time per entry, so that the process's CPU time alone does not tell.
constexpr double paying_gain = 1.15;
// The longest that a doubling that did not pay puts the next try off, as a
// power of two: 2^6 = 64 epochs.
constexpr unsigned most_failed_doublings = 6;
// All of the above were chosen on 2026-12-16 on a 2-CPU x86-64 VM. There a
// cold scan of a tree of 2,000,000 files kept two workers, which ran for
// 60-90% of their time, and took 11-12 s; with the thresholds above it grew
// to 16-32 workers and took 9.1-9.9 s, while a warm scan of /usr stayed at
// two. They are worth measuring again on machines of many more CPUs, and on
// network file systems.

WorkerCount::Progress difference(const WorkerCount::Progress& now,
                                 const WorkerCount::Progress& then) {
    const auto change = [](std::int64_t later, std::int64_t earlier) {
        return later < 0 || earlier < 0 ? -1 : later - earlier;
    };
    return {now.elapsed - then.elapsed,     change(now.cpu, then.cpu),
            change(now.waits, then.waits),  now.worker_time - then.worker_time,
            now.idle_time - then.idle_time, now.entries - then.entries};
}

}  // namespace

WorkerCount::WorkerCount(unsigned most) : most_(most), next_look_(helpers_after[0].elapsed) {}

bool WorkerCount::has_seen_enough(std::int64_t elapsed, std::uint64_t entries) {
    if (!helpers_started_) {
        const bool due = std::any_of(
            std::begin(helpers_after), std::end(helpers_after), [&](const HelpersAfter& after) {
                return elapsed >= after.elapsed && entries >= after.entries;
            });
        if (!due) next_look_ = elapsed + look_again_after;
        return due;
    }
    const bool enough =
        entries - last_.entries >= fewest_entries || elapsed - last_.elapsed >= longest_epoch;
    if (!enough) next_look_ = elapsed + epoch;
    return enough;
}

unsigned WorkerCount::look(const Progress& now, unsigned workers) {
    if (!helpers_started_) {
        helpers_started_ = true;
        last_ = now;
        next_look_ = now.elapsed + epoch;
        return can_grow_ ? std::max(workers, std::min(cpus_, most_)) : workers;
    }
    next_look_ = now.elapsed + epoch;
    const Progress since = difference(now, last_);
    last_ = now;
    const double rate = static_cast<double>(since.entries) / static_cast<double>(since.elapsed);
    if (judging_) judge_last_doubling(rate);
    waiting_in_a_row_ = more_would_help(since, workers, rate) ? waiting_in_a_row_ + 1 : 0;
    if (epochs_to_wait_ > 0) {
        --epochs_to_wait_;
        return workers;
    }
    if (!can_grow_ || workers >= most_ || waiting_in_a_row_ < waiting_epochs) return workers;
    judging_ = true;
    rate_before_doubling_ = rate;
    return std::min(most_, workers * 2);
}

// Whether the workers had tasks and spent that time waiting on the file
// system: then more of them would keep more requests in flight. A count
// that the platform does not tell lets the others decide.
bool WorkerCount::more_would_help(const Progress& since, unsigned workers, double rate) const {
    if (since.cpu < 0 || rate <= 0) return false;
    const auto busy = static_cast<double>(since.worker_time - since.idle_time);
    const auto cpu = static_cast<double>(since.cpu);
    const double each = static_cast<double>(workers);
    const bool has_tasks = busy >= mostly_busy * static_cast<double>(since.worker_time);
    const bool waits_on_files =
        cpu < running_at_most * busy &&
        (since.waits < 0 || static_cast<double>(since.waits) >= waits_per_worker * each);
    return has_tasks && waits_on_files;
}

void WorkerCount::judge_last_doubling(double rate) {
    judging_ = false;
    if (rate >= paying_gain * rate_before_doubling_) {
        failed_doublings_ = 0;
        return;
    }
    failed_doublings_ = std::min(failed_doublings_ + 1, most_failed_doublings);
    epochs_to_wait_ = 1u << failed_doublings_;
}

}  // namespace orvane::walk
