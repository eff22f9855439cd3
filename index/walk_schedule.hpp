// Who does which task of a walk, how many workers there are, and how they
// wait for descriptors. What the tasks do, and the order of what they find,
// are the walk's (tree_walk.cpp, walk_order.hpp).
//
// Tasks: a listing to read, or a part of a listing: entries that its reader
// offers to the others while a worker waits with nothing to take, a whole
// batch of them or the rest of the one it is visiting. Parts are handed out
// first, as each keeps its listing open, the one offered last first. Then
// listings: the first unread one of those that the listing found last
// found, so that the walk reads its listings in about walk order, depth
// first, a failure is met soon, and few listings wait. A task that lies
// after the earliest failure noted so far is never handed out. The reader of a listing keeps it
// open until every part of it has been visited, visiting those that nobody took itself.
//
// Workers: a walk starts on the calling thread alone, so that a small tree
// costs no thread. Once it has run for a millisecond and read 64 entries (or
// ten milliseconds and 16 entries, on a slow file system), helpers join it up
// to one per CPU that the calling thread may use. From then on it looks at
// its progress every ten milliseconds: while its workers have tasks for three
// quarters of their time or more, but spend a fifth of that time or more
// waiting on the file system, rather than running or waiting for a CPU (a
// cold disk, a network share), it doubles their number, up to `most`, as
// long as each doubling raised the rate at which entries are read by 15% or
// more. A doubling that did not pay puts off the next try, twice as long
// each time. A thread that cannot be started
// is done without, and no start is tried again in that walk.
//
// Descriptors: a listing that cannot be opened for want of a descriptor waits
// while another worker holds one, so that a low descriptor limit fails the
// walk only where a single worker would fail it too.
//
// Waiting: a worker that waits for a task, for the parts of its listing or
// for a descriptor sleeps until another worker wakes it. The calling thread's
// worker, which is handed the walk's interruption (`checks` below), wakes up
// every Interruption::check_interval meanwhile to run its check, without the
// lock; once the check has asked to stop, it waits as the others do.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "interruption.hpp"
#include "listing.hpp"
#include "walk_order.hpp"

namespace orvane::walk {

// A piece of work of a walk: it fills one node.
struct Task {
    enum class Kind { listing, part };

    explicit Task(Kind kind) : kind(kind) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    const Kind kind;
    Node node;
    Task* listing = nullptr;   // for a part: the listing task it came from
    Task* found_in = nullptr;  // for a listing: the one that listed it, but for the root's

    // Kept by the schedule, under its lock.
    bool taken = false;                // a part: handed out to a worker
    std::vector<Task*> offered_parts;  // a listing: the parts it offered
    std::size_t unfinished_parts = 0;  // a listing: those not visited yet
    std::vector<Task*> unread;         // a listing: the listings it found, to be read
    std::size_t next_unread = 0;       // the first of them not handed out
    bool has_unread = false;           // whether it stands on the stack of finders
};

// How many workers a walk should have, from what it has seen of its
// progress (see the head of this file). Plain arithmetic, no clock.
class WorkerCount {
public:
    // What the walk has done since it started, all times in nanoseconds.
    struct Progress {
        std::int64_t elapsed;
        std::int64_t cpu;          // the process's CPU time, or -1 where unknown
        std::int64_t waits;        // of its threads for anything but a task, or -1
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
    unsigned failed_doublings_ = 0;
    unsigned waiting_in_a_row_ = 0;  // epochs in a row in which more would have helped
    unsigned epochs_to_wait_ = 0;
};

class Schedule {
public:
    using Clock = std::chrono::steady_clock;

    // `add_worker` starts one more worker and tells whether it could.
    Schedule(unsigned most, std::function<bool()> add_worker);

    // Tasks -------------------------------------------------------------------
    // Shares a listing to read, or a part (with its listing set) to visit.
    // Throws std::bad_alloc with nothing shared.
    void share(Task& task);
    // The next task for a worker; waits while others may still share one.
    // Null once every task shared is done.
    Task* next(Interruption* checks);
    // A task from next() is done; for a listing, all its parts are too.
    void done(Task& task);
    // One of a listing's parts that nobody has taken, now taken by the
    // caller, or null.
    Task* untaken_part(Task& listing);
    // Waits until every part of the listing has been visited.
    void wait_for_parts(Task& listing, Interruption* checks);
    // Whether a part offered now would be visited at once: some worker
    // waits with nothing to take. A hint, read without the lock.
    bool wants_parts() const { return wants_parts_.load(std::memory_order_relaxed); }

    // Failures ----------------------------------------------------------------
    // Notes that `node` failed, after all it holds, with `status`.
    void fail(Node& node, std::int32_t status);
    // Whether a failure noted so far comes before `place`.
    bool lies_after_failure(const Place& place);

    // Descriptors -------------------------------------------------------------
    // Opens a listing, waiting for a descriptor while another worker holds
    // one.
    Opened open(Listing& listing, const Root& root, std::string_view relative,
                Interruption* checks);
    // Closes a listing that open() opened.
    void close(Listing& listing);

    // Workers -----------------------------------------------------------------
    // Whether a look at the walk's progress is due at `now`: a read of what
    // the workers share but seldom change.
    bool look_due(Clock::time_point now) const {
        return since_start(now) >= next_look_.load(std::memory_order_relaxed);
    }
    // Counts entries read by `now`, and adds workers when a look is due and
    // calls for them.
    void progress(std::size_t entries, Clock::time_point now);

private:
    std::int64_t since_start(Clock::time_point now = Clock::now()) const;
    void add_workers(unsigned count);
    // Adds the time since the last count to worker_time_ and idle_time_,
    // before the number of workers or of idle ones changes.
    void count_workers_time();
    // Waits on `condition` until `ready`, counting the time as idle, and
    // runs `checks` meanwhile, where given (see Waiting, above).
    template <typename Ready>
    void wait_idle(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                   Ready&& ready, Interruption* checks);
    Task* take_part(std::vector<Task*>& stack);
    Task* pop_listing();
    bool has_task() const;
    bool lies_after_failure_locked(const Task& task) const;
    void end_of(Task& task);
    void release_holding();
    void update_wants_parts();

    // Each worker reads the first group often and seldom writes it, adds to
    // entries_ now and then, and takes the lock for every task: each stands
    // on a cache line of its own, so that one's writes do not slow the
    // others' reads.
    static constexpr std::size_t cache_line = 64;

    std::function<bool()> add_worker_;
    const Clock::time_point start_;
    alignas(cache_line) std::atomic<std::int64_t> next_look_;
    std::atomic<bool> wants_parts_{false};
    std::atomic<bool> failed_{false};
    alignas(cache_line) std::atomic<std::uint64_t> entries_{0};

    alignas(cache_line) std::mutex mutex_;  // guards everything below
    std::condition_variable task_or_end_;
    std::condition_variable part_visited_;
    std::condition_variable descriptor_freed_;
    std::vector<Task*> parts_;
    std::vector<Task*> finders_;      // listings that found listings not handed out yet
    Task* root_ = nullptr;            // the root's listing, until it is handed out
    std::size_t parts_waiting_ = 0;   // parts on the stack not taken yet
    std::size_t unfinished_ = 0;      // tasks shared and not done
    std::size_t idle_ = 0;            // workers waiting for anything
    std::uint64_t idle_waits_ = 0;    // how often a worker began waiting so far
    std::size_t hungry_workers_ = 0;  // of those idle, the ones waiting in next()
    EarliestFailure earliest_failure_;
    std::size_t holding_ = 0;   // workers holding a listing or opening one
    std::uint64_t closed_ = 0;  // listings closed so far
    WorkerCount count_;
    unsigned workers_ = 1;
    bool adding_ = false;  // one worker at a time adds workers
    std::int64_t worker_time_ = 0;
    std::int64_t idle_time_ = 0;
    std::int64_t counted_until_ = 0;  // worker_time_ covers the walk up to here
};

}  // namespace orvane::walk
