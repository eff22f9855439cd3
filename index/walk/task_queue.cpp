// A worker's queue: its stack of batches, its stack of parents each with the
// listings it found in order, and the two ends that the owner and the
// thieves take from.
#include "walk/task_queue.hpp"

#include <utility>

#include "system/invariant.hpp"

namespace orvane::walk {

void TaskQueue::push_listing(Task& listing, Task& parent) {
    const std::lock_guard lock(mutex_);
    Task::InQueue& at = parent.in_queue_;
    (at.last_unread == nullptr ? at.first_unread : at.last_unread->in_queue_.next_unread) =
        &listing;
    at.last_unread = &listing;
    if (!parent.on_stack_) {
        parent.on_stack_ = true;
        at.below = top_;
        at.above = nullptr;
        (top_ == nullptr ? bottom_ : top_->in_queue_.above) = &parent;
        top_ = &parent;
    }
    waiting_.fetch_add(1, std::memory_order_relaxed);
}

void TaskQueue::push_batch(Task& batch) {
    const std::lock_guard lock(mutex_);
    batch.in_queue_.below_batch = std::exchange(batches_, &batch);
    waiting_.fetch_add(1, std::memory_order_relaxed);
}

Task* TaskQueue::take(bool shallowest) {
    if (waiting() == 0) return nullptr;
    const std::lock_guard lock(mutex_);
    if (Task* batch = take_batch()) return batch;
    return take_listing(shallowest);
}

// Under the lock. A batch that its reader took back meanwhile is dropped
// here; it was counted when it was taken.
Task* TaskQueue::take_batch() {
    while (batches_ != nullptr) {
        Task* batch = std::exchange(batches_, batches_->in_queue_.below_batch);
        if (claim(*batch)) {
            ORVANE_EXPECT(waiting_.load(std::memory_order_relaxed) > 0,
                          "a batch taken from a queue that counts none waiting");
            waiting_.fetch_sub(1, std::memory_order_relaxed);
            return batch;
        }
    }
    return nullptr;
}

// Under the lock.
Task* TaskQueue::take_listing(bool shallowest) {
    Task* parent = shallowest ? bottom_ : top_;
    if (parent == nullptr) return nullptr;
    Task* listing = parent->in_queue_.first_unread;
    ORVANE_EXPECT(listing != nullptr, "a parent on the stack with no listing waiting");
    parent->in_queue_.first_unread = listing->in_queue_.next_unread;
    if (parent->in_queue_.first_unread == nullptr) drop_parent(*parent);
    ORVANE_EXPECT(waiting_.load(std::memory_order_relaxed) > 0,
                  "a listing taken from a queue that counts none waiting");
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return listing;
}

// Under the lock: takes a parent whose listings are all handed out off the
// stack.
void TaskQueue::drop_parent(Task& parent) {
    Task::InQueue& at = parent.in_queue_;
    (at.above == nullptr ? top_ : at.above->in_queue_.below) = at.below;
    (at.below == nullptr ? bottom_ : at.below->in_queue_.above) = at.above;
    at.below = at.above = nullptr;
    at.last_unread = nullptr;
    parent.on_stack_ = false;
}

}  // namespace orvane::walk
