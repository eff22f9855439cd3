// How many workers a walk should have, from what it has seen of its own
// progress: plain arithmetic over the figures that the walk hands it (time,
// the process's CPU time and waits, the workers' time and idle time, entries
// read), with no clock or system call of its own.
//
// A walk starts with one worker. Once it has run for a millisecond and read
// 64 entries, or for ten milliseconds and 16 entries (a slow file system),
// helpers bring it up to one worker per usable CPU. From then on it looks
// at its progress every ten-millisecond epoch that read 64 entries or more,
// or every 100 ms: when, for two epochs in a row, its workers had a task for
// 3/4 of their time or more, ran (the process's CPU time) for less than 4/5
// of that busy time, and each made 4 or more waits for something other than
// a task (a cold disk, a network share: they wait on the file system, not
// for a CPU), their number doubles, up to `most`. A doubling must raise the
// rate of entries by 15%: one that does not puts the next try off for 2, 4,
// ... up to 64 epochs. Once no worker can be added, the count stays.
#pragma once

#include <cstdint>

namespace orvane::walk {

class WorkerCount {
public:
    // What the walk has done since it started, all times in nanoseconds.
    struct Progress {
        std::int64_t elapsed;
        std::int64_t cpu;          // the process's CPU time, or -1 where unknown
        std::int64_t waits;        // of its threads, for anything but a task, or -1
        std::int64_t worker_time;  // the time of every worker, summed
        std::int64_t idle_time;    // of that, the time spent with no task
        std::uint64_t entries;     // listing entries read
    };

    explicit WorkerCount(unsigned most);

    // The CPUs that the calling thread may use, learnt at the first look,
    // which it takes itself: a walk that ends sooner never asks.
    bool knows_cpus() const { return cpus_ != 0; }
    void learn_cpus(unsigned cpus) { cpus_ = cpus; }

    // When, in time elapsed, the next look is due.
    std::int64_t next_look() const { return next_look_; }
    // Whether the walk has run long enough and read enough entries since
    // the last look for another, which needs the process's counts; puts the
    // next look off when not.
    bool has_seen_enough(std::int64_t elapsed, std::uint64_t entries);
    // How many workers there should be now, given `workers` at present.
    unsigned look(const Progress& now, unsigned workers);
    // No worker can be added any more.
    void stop_growing() { can_grow_ = false; }

private:
    bool more_would_help(const Progress& since, unsigned workers, double rate) const;
    void judge_last_doubling(double rate);

    unsigned cpus_ = 0;
    unsigned most_;
    bool can_grow_ = true;
    bool helpers_started_ = false;
    std::int64_t next_look_;
    Progress last_{};       // at the start of the current epoch
    bool judging_ = false;  // whether the last epoch began with a doubling
    double rate_before_doubling_ = 0;
    unsigned failed_doublings_ = 0;  // in a row, each putting the next try off twice as long
    unsigned waiting_in_a_row_ = 0;  // epochs in a row in which more would have helped
    unsigned epochs_to_wait_ = 0;
};

}  // namespace orvane::walk
