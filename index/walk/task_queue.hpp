// One worker's own tasks (walk_schedule.hpp says who takes which): the
// listings that the tasks it ran found, and the parts of listings that it
// offered. The worker pushes and pops at one end, depth first; the others
// steal at the other, the shallowest first, which holds the most work. Each
// queue has a lock of its own, which its owner takes alone unless another
// worker is stealing from it, so that no lock is shared by every worker.
//
// Listings are kept by the task that found them (its finder), in the order
// they were found: a stack of finders, each holding the listings it found
// and not yet handed out, first found first. The owner takes the first
// unread listing of the finder on top of its stack (the deepest), a thief
// that of the finder at the bottom (the shallowest): either way the walk
// reads a directory's subdirectories in the order they were listed, so that
// it reads its listings in about walk order and meets a failure soon.
//
// Parts are kept on a stack of their own and come before listings, the one
// offered last first: each keeps its listing open. A part may also be taken
// by the reader of its listing, outside the queue (Schedule::untaken_part);
// the queue then passes it over.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "walk/walk_order.hpp"

namespace orvane::walk {

class TaskQueue;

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
    friend class TaskQueue;
    friend class Schedule;

    // Its queue's, under that queue's lock. A part that its reader took
    // stays on the stack of parts until the queue passes it over, and may be
    // a finder meanwhile: the two stacks have links of their own.
    Task* below_part = nullptr;    // on the stack of parts, toward its bottom
    Task* below = nullptr;         // on the stack of finders, toward its bottom
    Task* above = nullptr;         // on the stack of finders, toward its top
    Task* first_unread = nullptr;  // a finder: the listings it found and that wait, in order
    Task* last_unread = nullptr;
    Task* next_unread = nullptr;  // a listing: the next that its finder found
    bool finding = false;         // a finder: it stands on its queue's stack of finders

    // Its listing's reader's, which alone offers the listing's parts.
    Task* listing = nullptr;        // a part: the listing it came from
    Task* below_offered = nullptr;  // a part: on its listing's list of parts, the last first
    Task* top_offered = nullptr;    // a listing: the parts it offered

    // Any worker's.
    std::atomic<bool> claimed{false};              // a part: handed out, to one worker only
    std::atomic<std::size_t> unfinished_parts{0};  // a listing: its parts not visited yet
};

class TaskQueue {
public:
    TaskQueue() = default;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // The owner's: a listing that `finder`, the task the owner runs, found;
    // a part that the owner offers.
    void push_listing(Task& listing, Task& finder);
    void push_part(Task& part);

    // How many tasks wait here, parts taken by their reader not counted. A
    // hint, read without the lock.
    std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
    // A part or listing for the owner, or null.
    Task* pop() { return take(false); }
    // A part or listing for another worker, or null.
    Task* steal() { return take(true); }
    // Counts a part that its reader took outside the queue.
    void taken_elsewhere() { waiting_.fetch_sub(1, std::memory_order_relaxed); }
    // Takes a part for one worker, whoever asks first, in or outside a
    // queue: true for that one only.
    static bool claim(Task& part) {
        return !part.claimed.exchange(true, std::memory_order_acq_rel);
    }

    // Where its owner begins to look for a task to steal next time, so that
    // the workers spread their looks over the others' queues; the owner's.
    std::size_t next_victim = 0;

private:
    Task* take(bool shallowest);
    Task* take_part();
    Task* take_listing(bool shallowest);
    void drop_finder(Task& finder);

    std::mutex mutex_;  // guards everything below but the count
    Task* parts_ = nullptr;
    Task* top_ = nullptr;  // the stack of finders
    Task* bottom_ = nullptr;
    std::atomic<std::size_t> waiting_{0};
};

}  // namespace orvane::walk
