// The schedule: its stacks of tasks, the earliest failure, and the waits of
// workers with nothing to take, which count as idle time.
#include "walk/walk_schedule.hpp"

#include <utility>

namespace orvane::walk {

template <typename Ready>
void Schedule::wait_idle(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                         Interruption* checks, Ready&& ready) {
    if (ready()) return;
    workforce_.idle_begins();
    wait_checking(lock, condition, checks, ready, [this] { workforce_.slept(); });
    workforce_.idle_ends();
}

void Schedule::update_wants_parts() {
    const bool wanted = hungry_workers_ > parts_waiting_;
    if (wants_parts_.load(std::memory_order_relaxed) != wanted) {
        wants_parts_.store(wanted, std::memory_order_relaxed);
    }
}

// Tasks -------------------------------------------------------------------------

void Schedule::share_root(Task& root) {
    {
        const std::lock_guard lock(mutex_);
        root_ = &root;
        ++unfinished_;
    }
    task_or_end_.notify_one();
}

void Schedule::share_listing(Task& task, Task& finder) {
    bool another_is_wanted;
    {
        const std::lock_guard lock(mutex_);
        (finder.last_unread == nullptr ? finder.first_unread : finder.last_unread->next_unread) =
            &task;
        finder.last_unread = &task;
        if (!finder.finding) {
            finder.finding = true;
            finder.below = std::exchange(finders_, &finder);
        }
        ++listings_waiting_;
        ++unfinished_;
        // A lone task is the sharer's own next: waking another worker for
        // it would only hand it over, a chain of directories from one
        // worker to the other at every level.
        another_is_wanted = listings_waiting_ + parts_waiting_ > 1;
    }
    if (another_is_wanted) task_or_end_.notify_one();
}

void Schedule::share_part(Task& part, Task& listing) {
    {
        const std::lock_guard lock(mutex_);
        part.listing = &listing;
        part.below_offered = std::exchange(listing.top_offered, &part);
        part.below = std::exchange(parts_, &part);
        ++listing.unfinished_parts;
        ++parts_waiting_;
        update_wants_parts();
        ++unfinished_;
    }
    task_or_end_.notify_one();
}

bool Schedule::lies_after_failure_locked(const Task& task) const {
    return task.node.parent != nullptr && earliest_failure_.precedes(place_of(task.node));
}

// Counts a task as done.
void Schedule::end_of(Task& task) {
    if (task.listing != nullptr) {  // a part
        --task.listing->unfinished_parts;
        part_visited_.notify_all();
    }
    if (--unfinished_ == 0) task_or_end_.notify_all();
}

// Takes the part on top of a stack (the shared one, or a listing's) that
// nobody has taken yet, passing over, and counting as done, those that lie
// after a failure. A part stands on both stacks, and is taken from either.
Task* Schedule::take_part(Task*& top, Task* Task::* below) {
    while (top != nullptr) {
        Task* part = std::exchange(top, top->*below);
        if (part->taken) continue;
        part->taken = true;
        --parts_waiting_;
        update_wants_parts();
        if (!lies_after_failure_locked(*part)) return part;
        end_of(*part);
    }
    return nullptr;
}

Task* Schedule::pop_listing() {
    if (Task* root = std::exchange(root_, nullptr)) return root;
    while (finders_ != nullptr) {
        Task& finder = *finders_;
        Task* listing = finder.first_unread;
        if (listing == nullptr) {  // all it found are handed out
            finder.finding = false;
            finder.last_unread = nullptr;
            finders_ = std::exchange(finder.below, nullptr);
            continue;
        }
        finder.first_unread = listing->next_unread;
        if (finder.first_unread == nullptr) finder.last_unread = nullptr;
        --listings_waiting_;
        if (!lies_after_failure_locked(*listing)) return listing;
        end_of(*listing);
    }
    return nullptr;
}

Task* Schedule::next(Interruption* checks) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (Task* part = take_part(parts_, &Task::below)) return part;
        if (Task* listing = pop_listing()) return listing;
        if (unfinished_ == 0) return nullptr;
        ++hungry_workers_;
        update_wants_parts();
        wait_idle(lock, task_or_end_, checks, [this] { return has_task() || unfinished_ == 0; });
        --hungry_workers_;
        update_wants_parts();
    }
}

void Schedule::done(Task& task) {
    const std::lock_guard lock(mutex_);
    end_of(task);
}

Task* Schedule::untaken_part(Task& listing) {
    const std::lock_guard lock(mutex_);
    return take_part(listing.top_offered, &Task::below_offered);
}

void Schedule::wait_for_parts(Task& listing, Interruption* checks) {
    std::unique_lock lock(mutex_);
    wait_idle(lock, part_visited_, checks, [&listing] { return listing.unfinished_parts == 0; });
}

// Failures ------------------------------------------------------------------------

void Schedule::fail(Node& node, std::int32_t status) {
    node.status = status;
    const Place place = place_after(node);
    const std::lock_guard lock(mutex_);
    earliest_failure_.note(place);
    failed_.store(true, std::memory_order_relaxed);
}

bool Schedule::lies_after_failure(const Place& place) {
    if (!failed_.load(std::memory_order_relaxed)) return false;
    const std::lock_guard lock(mutex_);
    return earliest_failure_.precedes(place);
}

}  // namespace orvane::walk
