// The schedule: the workers' queues and stealing from them, the earliest
// failure, and the sleep of workers with nothing to take, which counts as
// idle time.
#include "walk/walk_schedule.hpp"

#include <chrono>
#include <utility>

namespace orvane::walk {
namespace {

// How long a worker that found nothing keeps looking before it sleeps: a
// sleep and a wake-up cost a few microseconds each and a switch of the CPU,
// while a task shared elsewhere is often only a listing away. It looks again
// after a pause of a few hundred cycles, which leaves the CPU's other
// hyperthread to run.
constexpr auto look_for = std::chrono::microseconds(50);
constexpr int pauses_between_looks = 64;

void pause_a_while() {
    for (int pause = 0; pause < pauses_between_looks; ++pause) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#else
        std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
    }
}

}  // namespace

void Schedule::join(TaskQueue& queue) {
    const std::size_t at = queue_count_.load(std::memory_order_relaxed);
    queues_[at].store(&queue, std::memory_order_relaxed);
    queue_count_.store(at + 1, std::memory_order_release);
}

// Tasks -------------------------------------------------------------------------

void Schedule::share_root(Task& root) {
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    root_.store(&root, std::memory_order_release);
}

void Schedule::share_listing(Task& task, Task& finder, TaskQueue& queue) {
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    queue.push_listing(task, finder);
    // A lone task is the sharer's own next: waking another worker for it
    // would only hand it over, a chain of directories from one worker to
    // the other at every level.
    if (queue.waiting() > 1) wake_if_none_looks();
}

// Wakes a sleeper where one sleeps and no worker is looking for a task,
// which would find the one just shared sooner.
void Schedule::wake_if_none_looks() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (looking_.load(std::memory_order_relaxed) == 0 &&
        sleeping_.load(std::memory_order_relaxed) > 0) {
        wake_one();
    }
}

void Schedule::share_part(Task& part, Task& listing, TaskQueue& queue) {
    part.listing = &listing;
    part.below_offered = std::exchange(listing.top_offered, &part);
    listing.unfinished_parts.fetch_add(1, std::memory_order_relaxed);
    parts_waiting_.fetch_add(1, std::memory_order_relaxed);
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    queue.push_part(part);
    wake_if_none_looks();
}

bool Schedule::runnable(Task& task) {
    if (!failed_.load(std::memory_order_acquire) || task.node.parent == nullptr) return true;
    const std::lock_guard lock(failure_mutex_);
    return !earliest_failure_.precedes(place_of(task.node));
}

// Counts a task as done.
void Schedule::end_of(Task& task) {
    if (task.listing != nullptr &&  // a part, the last of its listing's
        task.listing->unfinished_parts.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (readers_waiting_.load(std::memory_order_relaxed) > 0) {
            {
                const std::lock_guard lock(parts_mutex_);
            }
            part_visited_.notify_all();
        }
    }
    if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_all();
}

void Schedule::wake_one() {
    {
        const std::lock_guard lock(sleep_mutex_);
        ++wakes_;
    }
    shared_or_done_.notify_one();
}

void Schedule::wake_all() {
    {
        const std::lock_guard lock(sleep_mutex_);
        ++wakes_;
    }
    shared_or_done_.notify_all();
}

// The root's listing, else the worker's own next task, else one stolen from
// another worker, each queue tried in turn from a place that moves on with
// every try; tasks that lie after a failure are counted done and passed
// over.
Task* Schedule::take(TaskQueue& own) {
    for (;;) {
        Task* task = nullptr;
        if (root_.load(std::memory_order_relaxed) != nullptr) {
            task = root_.exchange(nullptr, std::memory_order_acq_rel);
        }
        if (task == nullptr) task = own.pop();
        if (task == nullptr) {
            const std::size_t count = queue_count_.load(std::memory_order_acquire);
            const std::size_t start = own.next_victim++;
            for (std::size_t tried = 0; tried < count && task == nullptr; ++tried) {
                TaskQueue* queue = queues_[(start + tried) % count].load(std::memory_order_relaxed);
                if (queue != &own) task = queue->steal();
            }
        }
        if (task == nullptr) return nullptr;
        if (task->kind == Task::Kind::part) parts_waiting_.fetch_sub(1, std::memory_order_relaxed);
        if (runnable(*task)) return task;
        end_of(*task);
    }
}

Task* Schedule::next(TaskQueue& own, Interruption* checks) {
    if (Task* task = take(own)) return task;
    workforce_.idle_begins();
    Task* task = nullptr;
    const auto working = [this] { return unfinished_.load(std::memory_order_acquire) != 0; };
    while (task == nullptr && working()) {
        looking_.fetch_add(1, std::memory_order_seq_cst);
        const auto until = std::chrono::steady_clock::now() + look_for;
        do {
            pause_a_while();
            task = take(own);
        } while (task == nullptr && working() && std::chrono::steady_clock::now() < until);
        looking_.fetch_sub(1, std::memory_order_seq_cst);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (checks != nullptr) checks->stop_due();
        if (task == nullptr && working()) task = sleep_until_shared(own, checks);
    }
    workforce_.idle_ends();
    return task;
}

// Counts the worker among the sleepers, looks once more, and sleeps until a
// task is shared or the walk is done. The task found by that last look, or
// null.
Task* Schedule::sleep_until_shared(TaskQueue& own, Interruption* checks) {
    std::unique_lock lock(sleep_mutex_);
    const std::uint64_t seen = wakes_;
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    lock.unlock();
    // Either this look sees what a sharer shared, or the sharer sees this
    // worker asleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    Task* task = take(own);
    if (task == nullptr && unfinished_.load(std::memory_order_seq_cst) != 0) {
        lock.lock();
        wait_checking(
            lock, shared_or_done_, checks, [&] { return wakes_ != seen; },
            [this] { workforce_.slept(); });
        lock.unlock();
    }
    sleeping_.fetch_sub(1, std::memory_order_relaxed);
    return task;
}

void Schedule::done(Task& task) { end_of(task); }

Task* Schedule::untaken_part(Task& listing, TaskQueue& own) {
    while (Task* part = listing.top_offered) {
        listing.top_offered = part->below_offered;
        if (TaskQueue::claim(*part)) {
            own.taken_elsewhere();
            parts_waiting_.fetch_sub(1, std::memory_order_relaxed);
            return part;
        }
    }
    return nullptr;
}

void Schedule::wait_for_parts(Task& listing, Interruption* checks) {
    const auto visited = [&listing] {
        return listing.unfinished_parts.load(std::memory_order_acquire) == 0;
    };
    if (visited()) return;
    readers_waiting_.fetch_add(1, std::memory_order_seq_cst);
    std::unique_lock lock(parts_mutex_);
    workforce_.idle_begins();
    wait_checking(lock, part_visited_, checks, visited, [this] { workforce_.slept(); });
    workforce_.idle_ends();
    lock.unlock();
    readers_waiting_.fetch_sub(1, std::memory_order_relaxed);
}

// Failures ------------------------------------------------------------------------

void Schedule::fail(Node& node, std::int32_t status) {
    node.status = status;
    const Place place = place_after(node);
    const std::lock_guard lock(failure_mutex_);
    earliest_failure_.note(place);
    failed_.store(true, std::memory_order_release);
}

bool Schedule::lies_after_failure(const Place& place) {
    if (!failed_.load(std::memory_order_acquire)) return false;
    const std::lock_guard lock(failure_mutex_);
    return earliest_failure_.precedes(place);
}

}  // namespace orvane::walk
