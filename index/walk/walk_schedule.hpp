// Which task of a walk a worker does next, and which it never needs to: each
// worker's own queue of tasks (task_queue.hpp), the earliest failure noted so
// far, and the sleep of workers that find nothing to do. What the tasks do,
// and the order of what they find, are the walk's (listing_work.hpp,
// walk_order.hpp); how many workers there are is the workforce's
// (walk_workforce.hpp).
//
// Tasks: a listing to read, or a batch of a listing's entries that its
// reader handed over to the others while a worker slept with nothing to
// take, a whole batch or the rest of the one it was visiting. A worker
// shares what it finds and hands over on its own queue, and takes its next
// task from there; with none left it steals from the others' queues, and
// only when every queue is empty does it sleep. A task that lies after the
// earliest failure noted so far is never handed out. The reader of a
// listing keeps it open until every batch of it has been visited, and takes
// back those that nobody took.
//
// The queues live in the tasks themselves: sharing a task allocates nothing
// and cannot fail, and no lock is taken by every worker for every task.
//
// Sleeping: a worker that finds nothing to take looks again for a little
// while, then sleeps until a task is shared or the walk is done. A sharer
// wakes a sleeper when its queue holds more tasks than the workers looking
// can take, one each, and than its own next: a listing found at the end of
// its parent's listing is the parent's worker's own next, and waking another
// worker for it would only hand it over, a chain of directories from one
// worker to the other at every level. So a worker sleeps only while every
// task shared has a worker to take it. It counts as idle meanwhile. A
// reader whose batches are out waits for them the same way. The calling
// thread's worker, handed the walk's interruption (`checks` below), wakes
// up now and then to run its check (interruption.hpp). Every wait is a
// WaitPoint's (system/wait_point.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "system/interruption.hpp"
#include "system/platform.hpp"
#include "system/wait_point.hpp"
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
    // Shares the root's listing; a listing that `parent`, the task that the
    // worker of `queue` runs, found, with more of the parent's own entries
    // to visit after it or not; a batch of `listing` that the worker of
    // `queue`, its reader, hands over.
    void share_root(Task& root);
    void share_listing(Task& listing, Task& parent, TaskQueue& queue, bool parent_goes_on);
    void hand_over(Task& batch, Task& listing, TaskQueue& queue);
    // The next task for the worker of `own`; waits while others may still
    // share one. Null once every task shared is done.
    Task* next(TaskQueue& own, Interruption* checks);
    // A task from next() is done; for a listing, all its batches are too.
    void done(Task& task);
    // One of a listing's batches that nobody has taken, now taken back by
    // its reader, whose queue is `own`; or null.
    Task* take_back(Task& listing, TaskQueue& own);
    // Waits until every batch of the listing has been visited.
    void wait_for_batches(Task& listing, Interruption* checks);
    // Whether a batch handed over now would be visited at once: some
    // worker sleeps with nothing to take. A hint.
    bool wants_batches() const {
        return task_shared_.waiting() > batches_waiting_.load(std::memory_order_relaxed);
    }

    // Failures ----------------------------------------------------------------
    // Notes that `node` failed, after all it holds, with `status`.
    void fail(Node& node, std::int32_t status);
    // Whether a failure noted so far comes before `place`.
    bool lies_after_failure(const Place& place);
    // Whether any failure was noted.
    bool has_failed() const { return failed_.load(std::memory_order_acquire); }

private:
    Task* take(TaskQueue& own);
    bool runnable(Task& task);
    void wake_for(const TaskQueue& queue, std::size_t own_next);

    Workforce& workforce_;
    std::array<std::atomic<TaskQueue*>, most_queues> queues_{};
    std::atomic<std::size_t> queue_count_{0};
    std::atomic<Task*> root_{nullptr};
    // Every worker writes these as it shares, takes and finishes tasks: a
    // line of their own, away from what the visit of each entry reads
    // (wants_batches()), where each write would cost every reader a miss.
    alignas(cache_line) std::atomic<std::size_t> unfinished_{0};  // tasks shared and not done
    std::atomic<std::uint64_t> shared_{0};  // how many tasks have been shared so far
    // Workers that look for a task before they sleep, each taking one, and
    // those that sleep until one is shared or the walk is done.
    std::atomic<std::size_t> looking_{0};
    alignas(cache_line) std::atomic<std::size_t> batches_waiting_{0};  // handed over, not taken
    WaitPoint task_shared_;
    // Readers waiting for the batches of their listings.
    WaitPoint batch_visited_;

    std::atomic<bool> failed_{false};
    std::mutex failure_mutex_;  // guards the earliest failure
    EarliestFailure earliest_failure_;
};

}  // namespace orvane::walk
