// One worker's own tasks (walk_schedule.hpp says who takes which): the
// listings that the tasks it ran found, and the batches of listings that it
// handed over. The worker pushes and pops at one end, depth first; the
// others steal at the other, the shallowest first, which holds the most
// work. Each queue has a lock of its own, which its owner takes alone unless
// another worker is stealing from it, so that no lock is shared by every
// worker.
//
// Listings are kept by the task that found them, their parent, in the
// order they were found: a stack of parents, each holding the listings it
// found and not yet handed out, first found first. The owner takes the
// first unread listing of the parent on top of its stack (the deepest), a
// thief that of the parent at the bottom (the shallowest): either way the
// walk reads a directory's subdirectories in the order they were listed, so
// that it reads its listings in about walk order and meets a failure soon.
//
// Batches are kept on a stack of their own and come before listings, the
// one handed over last first: each keeps its listing open. A batch may also
// be taken back by the reader of its listing, outside the queue
// (Schedule::take_back); the queue then passes it over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "walk/walk_order.hpp"

namespace orvane::walk {

class TaskQueue;

// A piece of work of a walk: it fills one node. Its kind says what it is
// (walk_tasks.hpp), and the walk's driver runs it by that.
class Task {
public:
    enum class Kind : std::uint8_t { listing, batch };

    explicit Task(Kind kind) : kind(kind) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    const Kind kind;

private:
    friend class TaskQueue;
    friend class Schedule;

    // Beside the kind, so that the four take one word.
    std::atomic<bool> claimed_{false};  // any worker's: a batch taken, by one worker only
    bool on_stack_ = false;  // its queue's, under the lock: a parent on the stack of parents
    std::atomic<std::uint32_t> unvisited_batches_{0};  // any worker's: a listing's, not visited

public:
    // Filled by the worker that runs the task (walk_order.hpp).
    Node node;

protected:
    ~Task() = default;

private:
    // Its place in a queue, which that queue's lock guards. A batch that its
    // reader took back stays on the stack of batches until the queue passes
    // it over, and may be a parent meanwhile: the two stacks have links of
    // their own.
    struct InQueue {
        Task* below_batch = nullptr;   // on the stack of batches, toward its bottom
        Task* below = nullptr;         // on the stack of parents, toward its bottom
        Task* above = nullptr;         // on the stack of parents, toward its top
        Task* first_unread = nullptr;  // a parent: the listings it found that wait, in order
        Task* last_unread = nullptr;
        Task* next_unread = nullptr;  // a listing: the next that its parent found
    };
    InQueue in_queue_;

    // Its listing's reader's, which alone hands the listing's batches over
    // and takes back those that nobody took.
    struct HandedOver {
        Task* listing = nullptr;  // a batch: the listing it came from
        Task* below = nullptr;    // a batch: on its listing's list of batches, the last first
        Task* top = nullptr;      // a listing: the last of its batches handed over
    };
    HandedOver handed_over_;
};

class TaskQueue {
public:
    TaskQueue() = default;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // The owner's: a listing that `parent`, the task the owner runs, found;
    // a batch that the owner hands over.
    void push_listing(Task& listing, Task& parent);
    void push_batch(Task& batch);

    // How many tasks wait here, batches taken back by their reader not
    // counted. A hint, read without the lock.
    std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
    // A batch or listing for the owner, or null.
    Task* pop() { return take(false); }
    // A batch or listing for another worker, or null.
    Task* steal() { return take(true); }
    // Counts a batch that its reader took back outside the queue.
    void taken_back() { waiting_.fetch_sub(1, std::memory_order_relaxed); }
    // Takes a batch for one worker, whoever asks first, in or outside a
    // queue: true for that one only.
    static bool claim(Task& batch) {
        return !batch.claimed_.exchange(true, std::memory_order_acq_rel);
    }

    // Where its owner begins to look for a task to steal next time, so that
    // the workers spread their looks over the others' queues; the owner's.
    std::size_t next_victim = 0;

private:
    Task* take(bool shallowest);
    Task* take_batch();
    Task* take_listing(bool shallowest);
    void drop_parent(Task& parent);

    std::mutex mutex_;  // guards everything below but the count, and the tasks' InQueue
    Task* batches_ = nullptr;
    Task* top_ = nullptr;  // the stack of parents
    Task* bottom_ = nullptr;
    std::atomic<std::size_t> waiting_{0};
};

}  // namespace orvane::walk
