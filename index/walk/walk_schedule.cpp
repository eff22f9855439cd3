// The schedule: the workers' queues and stealing from them, the earliest
// failure, and the sleep of workers with nothing to take, which counts as
// idle time.
#include "walk/walk_schedule.hpp"

#include <chrono>
#include <utility>

#include "system/invariant.hpp"
#include "system/platform.hpp"

namespace orvane::walk {
namespace {

// How long a worker that found nothing keeps looking before it sleeps: a
// sleep and a wake-up cost a few microseconds each and a switch of the CPU,
// while a task shared elsewhere is often only a listing away. It looks again
// after a pause of a few hundred cycles, which leaves the CPU's other
// hyperthread to run. Set on 2026-12-17, on an 8-CPU x86-64 VM (AMD EPYC),
// with each worker's own queue: the two cut a warm scan of /usr from some
// 27,000 context switches to some 200, and were not measured apart. Worth
// measuring again on many more CPUs.
constexpr auto look_for = std::chrono::microseconds(50);
constexpr int pauses_between_looks = 64;

void pause_a_while() {
    for (int pause = 0; pause < pauses_between_looks; ++pause) pause_cpu();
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

void Schedule::share_listing(Task& listing, Task& parent, TaskQueue& queue, bool parent_goes_on) {
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    queue.push_listing(listing, parent);
    shared_.fetch_add(1, std::memory_order_relaxed);
    wake_for(queue, parent_goes_on ? 0 : 1);
}

// Wakes a sleeper where the queue holds more tasks than the workers looking
// for one can take, one each, and than the sharer's own next (`own_next`,
// 0 or 1). A sleeper that this misses looks at every queue before it sleeps
// (WaitPoint's protocol), and a looker looks until it finds one.
void Schedule::wake_for(const TaskQueue& queue, std::size_t own_next) {
    if (queue.waiting() > looking_.load(std::memory_order_relaxed) + own_next) {
        task_shared_.wake_one();
    }
}

void Schedule::hand_over(Task& batch, Task& listing, TaskQueue& queue) {
    batch.handed_over_.listing = &listing;
    batch.handed_over_.below = std::exchange(listing.handed_over_.top, &batch);
    listing.unvisited_batches_.fetch_add(1, std::memory_order_relaxed);
    batches_waiting_.fetch_add(1, std::memory_order_relaxed);
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    queue.push_batch(batch);
    shared_.fetch_add(1, std::memory_order_relaxed);
    wake_for(queue, 0);
}

bool Schedule::runnable(Task& task) {
    if (!failed_.load(std::memory_order_acquire) || task.node.parent == nullptr) return true;
    const std::lock_guard lock(failure_mutex_);
    return !earliest_failure_.precedes(place_of(task.node));
}

void Schedule::done(Task& task) {
    if (Task* listing = task.handed_over_.listing;  // a batch, the last of its listing's
        listing != nullptr &&
        listing->unvisited_batches_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        batch_visited_.wake_all();
    }
    const std::size_t unfinished = unfinished_.fetch_sub(1, std::memory_order_acq_rel);
    ORVANE_EXPECT(unfinished > 0, "a task done that was never shared");
    if (unfinished == 1) task_shared_.wake_all();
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
        if (task->kind == Task::Kind::batch) {
            batches_waiting_.fetch_sub(1, std::memory_order_relaxed);
        }
        if (runnable(*task)) return task;
        done(*task);
    }
}

Task* Schedule::next(TaskQueue& own, Interruption* checks) {
    if (Task* task = take(own)) return task;
    workforce_.idle_begins();
    Task* task = nullptr;
    const auto working = [this] { return unfinished_.load(std::memory_order_acquire) != 0; };
    while (task == nullptr && working()) {
        looking_.fetch_add(1, std::memory_order_relaxed);
        const auto until = std::chrono::steady_clock::now() + look_for;
        do {
            pause_a_while();
            task = take(own);
        } while (task == nullptr && working() && std::chrono::steady_clock::now() < until);
        looking_.fetch_sub(1, std::memory_order_relaxed);
        if (checks != nullptr) checks->stop_due();
        if (task == nullptr) {
            // One more look at every queue, then a sleep until something is
            // shared after it, or the walk is done. The condition takes no
            // task itself: taking one may end another that lies after a
            // failure (done()), whose wake-up takes the wait's own lock.
            const std::uint64_t seen = shared_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            task = take(own);
            if (task == nullptr) {
                task_shared_.wait(
                    [&] { return shared_.load(std::memory_order_relaxed) != seen || !working(); },
                    checks, [this] { workforce_.slept(); });
            }
        }
    }
    workforce_.idle_ends();
    return task;
}

Task* Schedule::take_back(Task& listing, TaskQueue& own) {
    while (Task* batch = listing.handed_over_.top) {
        listing.handed_over_.top = batch->handed_over_.below;
        if (TaskQueue::claim(*batch)) {
            own.taken_back();
            batches_waiting_.fetch_sub(1, std::memory_order_relaxed);
            return batch;
        }
    }
    return nullptr;
}

void Schedule::wait_for_batches(Task& listing, Interruption* checks) {
    const auto visited = [&listing] {
        return listing.unvisited_batches_.load(std::memory_order_acquire) == 0;
    };
    if (visited()) return;
    workforce_.idle_begins();
    batch_visited_.wait(visited, checks, [this] { workforce_.slept(); });
    workforce_.idle_ends();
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
