// Which task of a walk a worker does next, and which it never needs to: the
// walk's one queue of tasks, with the earliest failure noted so far. What the
// tasks do, and the order of what they find, are the walk's (tree_walk.cpp,
// walk_order.hpp); how many workers take from the queue is the workforce's
// (walk_workforce.hpp).
//
// Tasks: a listing to read, or a part of a listing: entries that its reader
// offers to the others while a worker waits with nothing to take, a whole
// batch of them or the rest of the one it is visiting. Parts are handed out
// first, the one offered last first, as each keeps its listing open. Then
// listings: the first unread one of those that the listing found last
// found, so that the walk reads its listings in about walk order, depth
// first, meets a failure soon, and holds few listings waiting. A task that
// lies after the earliest failure noted so far is never handed out. The
// reader of a listing keeps it open until every part of it has been visited,
// and visits those that nobody took itself.
//
// The queue lives in the tasks themselves: sharing a task allocates nothing
// and cannot fail.
//
// Waiting: a worker that waits for a task, or for the parts of its listing,
// sleeps until another wakes it, and counts as idle meanwhile. The calling
// thread's worker, handed the walk's interruption (`checks` below), wakes up
// now and then to run its check (interruption.hpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "system/interruption.hpp"
#include "walk/walk_order.hpp"
#include "walk/walk_workforce.hpp"

namespace orvane::walk {

// A piece of work of a walk: it fills one node. Its kind says what it is
// (walk_tasks.hpp), and the walk's driver runs it by that.
class Task {
public:
    enum class Kind { listing, part };

    explicit Task(Kind kind) : kind(kind) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    const Kind kind;
    Node node;

protected:
    ~Task() = default;

private:
    friend class Schedule;

    // The schedule's, under its lock.
    Task* below = nullptr;             // on the stack of parts or of finders
    Task* listing = nullptr;           // a part: the listing it came from
    Task* below_offered = nullptr;     // a part: on its listing's stack of parts
    Task* top_offered = nullptr;       // a listing: the parts it offered, the last first
    std::size_t unfinished_parts = 0;  // a listing: those not visited yet
    Task* first_unread = nullptr;      // a listing: the listings it found, to be read
    Task* last_unread = nullptr;
    Task* next_unread = nullptr;  // a listing: the next that its finder found
    bool taken = false;           // a part: handed out to a worker
    bool finding = false;         // a listing: it stands on the stack of finders
};

class Schedule {
public:
    explicit Schedule(Workforce& workforce) : workforce_(workforce) {}

    // Tasks -------------------------------------------------------------------
    // Shares the root's listing, a listing that `finder` found, or a part
    // that `listing` offers.
    void share_root(Task& root);
    void share_listing(Task& task, Task& finder);
    void share_part(Task& part, Task& listing);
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

private:
    // Under the lock, all of them.
    Task* take_part(Task*& top, Task* Task::* below);
    Task* pop_listing();
    bool has_task() const { return parts_ != nullptr || finders_ != nullptr || root_ != nullptr; }
    bool lies_after_failure_locked(const Task& task) const;
    void end_of(Task& task);
    void update_wants_parts();
    template <typename Ready>
    void wait_idle(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                   Interruption* checks, Ready&& ready);

    Workforce& workforce_;
    std::atomic<bool> wants_parts_{false};
    std::atomic<bool> failed_{false};

    std::mutex mutex_;  // guards everything below
    std::condition_variable task_or_end_;
    std::condition_variable part_visited_;
    Task* parts_ = nullptr;             // the top of the stack of parts offered
    Task* finders_ = nullptr;           // the top of the stack of listings with listings unread
    Task* root_ = nullptr;              // the root's listing, until it is handed out
    std::size_t parts_waiting_ = 0;     // parts offered and not taken yet
    std::size_t listings_waiting_ = 0;  // listings found and not handed out yet
    std::size_t unfinished_ = 0;        // tasks shared and not done
    std::size_t hungry_workers_ = 0;    // workers waiting in next()
    EarliestFailure earliest_failure_;
};

}  // namespace orvane::walk
