// Which task of a walk a worker does next, and which it never needs to: each
// worker's own queue of tasks (task_queue.hpp), the earliest failure noted so
// far, and the sleep of workers that find nothing to do. What the tasks do,
// and the order of what they find, are the walk's (tree_walk.cpp,
// walk_order.hpp); how many workers there are is the workforce's
// (walk_workforce.hpp).
//
// Tasks: a listing to read, or a part of a listing: entries that its reader
// offers to the others while a worker sleeps with nothing to take, a whole
// batch of them or the rest of the one it is visiting. A worker shares what
// it finds and offers on its own queue, and takes its next task from there;
// with none left it steals from the others' queues, and only when every
// queue is empty does it sleep. A task that lies after the earliest failure
// noted so far is never handed out. The reader of a listing keeps it open
// until every part of it has been visited, and visits those that nobody took
// itself.
//
// The queues live in the tasks themselves: sharing a task allocates nothing
// and cannot fail, and no lock is taken by every worker for every task.
//
// Sleeping: a worker that finds nothing to take looks again for a little
// while, then sleeps until another shares work (a part, or a second
// listing: a lone listing is its sharer's own next, and waking another
// worker for it would only hand it over) while no worker is looking, or
// until the walk is done. It counts as
// idle meanwhile. A worker whose listing's parts are out waits for them the
// same way. The calling thread's worker, handed the walk's interruption
// (`checks` below), wakes up now and then to run its check
// (interruption.hpp).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "system/interruption.hpp"
#include "walk/task_queue.hpp"
#include "walk/walk_order.hpp"
#include "walk/walk_workforce.hpp"

namespace orvane::walk {

class Schedule {
public:
    // Room for the queues of `most` workers.
    static constexpr std::size_t most_queues = 64;

    explicit Schedule(Workforce& workforce) : workforce_(workforce) {}

    // A worker's queue, for the others to steal from; `most_queues` at most.
    void join(TaskQueue& queue);

    // Tasks -------------------------------------------------------------------
    // Shares the root's listing, a listing that `finder` (the task that the
    // worker of `queue` runs) found, or a part of `listing` that the
    // worker of `queue`, its reader, offers.
    void share_root(Task& root);
    void share_listing(Task& task, Task& finder, TaskQueue& queue);
    void share_part(Task& part, Task& listing, TaskQueue& queue);
    // The next task for the worker of `own`; waits while others may still
    // share one. Null once every task shared is done.
    Task* next(TaskQueue& own, Interruption* checks);
    // A task from next() is done; for a listing, all its parts are too.
    void done(Task& task);
    // One of a listing's parts that nobody has taken, now taken by its
    // reader, whose queue is `own`; or null.
    Task* untaken_part(Task& listing, TaskQueue& own);
    // Waits until every part of the listing has been visited.
    void wait_for_parts(Task& listing, Interruption* checks);
    // Whether a part offered now would be visited at once: some worker
    // sleeps with nothing to take. A hint.
    bool wants_parts() const {
        return sleeping_.load(std::memory_order_relaxed) >
               parts_waiting_.load(std::memory_order_relaxed);
    }

    // Failures ----------------------------------------------------------------
    // Notes that `node` failed, after all it holds, with `status`.
    void fail(Node& node, std::int32_t status);
    // Whether a failure noted so far comes before `place`.
    bool lies_after_failure(const Place& place);

private:
    Task* take(TaskQueue& own);
    bool runnable(Task& task);
    void end_of(Task& task);
    void wake_if_none_looks();
    void wake_one();
    void wake_all();
    Task* sleep_until_shared(TaskQueue& own, Interruption* checks);

    Workforce& workforce_;
    std::array<std::atomic<TaskQueue*>, most_queues> queues_{};
    std::atomic<std::size_t> queue_count_{0};
    std::atomic<Task*> root_{nullptr};
    std::atomic<std::size_t> unfinished_{0};     // tasks shared and not done
    std::atomic<std::size_t> parts_waiting_{0};  // parts offered and not taken yet

    // Sleeping: a worker counts itself in sleeping_ and then looks once
    // more before it sleeps; a sharer that sees a sleeper, and no worker
    // looking for a task (looking_), bumps the wake count, so that no
    // wake-up is lost between the two.
    std::atomic<std::size_t> looking_{0};
    std::atomic<std::size_t> sleeping_{0};
    std::mutex sleep_mutex_;
    std::condition_variable shared_or_done_;
    std::uint64_t wakes_ = 0;  // under sleep_mutex_

    // Readers waiting for the parts of their listings.
    std::atomic<std::size_t> readers_waiting_{0};
    std::mutex parts_mutex_;
    std::condition_variable part_visited_;

    std::atomic<bool> failed_{false};
    std::mutex failure_mutex_;  // guards the earliest failure
    EarliestFailure earliest_failure_;
};

}  // namespace orvane::walk
