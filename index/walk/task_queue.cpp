// A worker's queue: its stack of parts, its stack of finders each with the
// listings it found in order, and the two ends that the owner and the
// thieves take from.
#include "walk/task_queue.hpp"

#include <utility>

namespace orvane::walk {

void TaskQueue::push_listing(Task& listing, Task& finder) {
    const std::lock_guard lock(mutex_);
    (finder.last_unread == nullptr ? finder.first_unread : finder.last_unread->next_unread) =
        &listing;
    finder.last_unread = &listing;
    if (!finder.finding) {
        finder.finding = true;
        finder.below = top_;
        finder.above = nullptr;
        (top_ == nullptr ? bottom_ : top_->above) = &finder;
        top_ = &finder;
    }
    waiting_.fetch_add(1, std::memory_order_relaxed);
}

void TaskQueue::push_part(Task& part) {
    const std::lock_guard lock(mutex_);
    part.below_part = std::exchange(parts_, &part);
    waiting_.fetch_add(1, std::memory_order_relaxed);
}

Task* TaskQueue::take(bool shallowest) {
    if (waiting() == 0) return nullptr;
    const std::lock_guard lock(mutex_);
    if (Task* part = take_part()) return part;
    return take_listing(shallowest);
}

// Under the lock. A part that its reader took meanwhile is dropped here; it
// was counted when it was taken.
Task* TaskQueue::take_part() {
    while (parts_ != nullptr) {
        Task* part = std::exchange(parts_, parts_->below_part);
        if (claim(*part)) {
            waiting_.fetch_sub(1, std::memory_order_relaxed);
            return part;
        }
    }
    return nullptr;
}

// Under the lock.
Task* TaskQueue::take_listing(bool shallowest) {
    Task* finder = shallowest ? bottom_ : top_;
    if (finder == nullptr) return nullptr;
    Task* listing = finder->first_unread;
    finder->first_unread = listing->next_unread;
    if (finder->first_unread == nullptr) drop_finder(*finder);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return listing;
}

// Under the lock: takes a finder whose listings are all handed out off the
// stack.
void TaskQueue::drop_finder(Task& finder) {
    (finder.above == nullptr ? top_ : finder.above->below) = finder.below;
    (finder.below == nullptr ? bottom_ : finder.below->above) = finder.above;
    finder.below = finder.above = nullptr;
    finder.last_unread = nullptr;
    finder.finding = false;
}

}  // namespace orvane::walk
