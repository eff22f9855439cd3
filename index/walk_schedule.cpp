#include "walk_schedule.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "worker_threads.hpp"

namespace orvane::walk {
namespace {

constexpr std::int64_t millisecond = 1'000'000;
// How long a walk runs alone, and how many entries it reads, before helpers
// join it: a millisecond and 64 entries, or, where the file system is slow,
// ten milliseconds and 16 entries. A small tree is done before either, however
// long a preemption made it take, and either is little beside a walk that
// helpers speed up.
struct HelpersAfter {
    std::int64_t elapsed;
    std::uint64_t entries;
};
constexpr HelpersAfter helpers_after[] = {{1 * millisecond, 64}, {10 * millisecond, 16}};
// How soon a walk that has run long enough but read too few entries for
// helpers looks again.
constexpr std::int64_t look_again_after = millisecond / 10;
// How often the walk looks at its progress, and the fewest entries that make
// a look worth taking: fewer say too little about the rate.
constexpr std::int64_t epoch = 10 * millisecond;
constexpr std::uint64_t fewest_entries = 64;
constexpr std::int64_t longest_epoch = 10 * epoch;
// Tasks, not workers, are lacking when workers have one for less than this
// share of their time.
constexpr double mostly_busy = 0.75;
// Workers wait on the file system when they run for less than this share of
// the time in which they have a task, and wait for something other than a
// task at least this often in an epoch, each, for this many epochs in a row:
// a few page faults that a warm walk happens to take do not make it grow. A
// cold disk has them run for most of their time, much of it in the kernel,
// and wait for the rest. Workers that wait for a CPU, whoever holds it, do
// not count as waiting: a CPU taken from a thread is no wait of its own.
constexpr double running_at_most = 0.8;
constexpr double waits_per_worker = 4.0;
constexpr unsigned waiting_epochs = 2;
// A doubling pays when the rate rises by at least this factor. Whether the
// CPUs are the limit shows here too: a disk kept busier may take less CPU
// time per entry, so that the process's CPU time alone does not tell.
constexpr double paying_gain = 1.15;
constexpr unsigned longest_put_off = 64;  // epochs

WorkerCount::Progress difference(const WorkerCount::Progress& now,
                                 const WorkerCount::Progress& then) {
    const auto change = [](std::int64_t later, std::int64_t earlier) {
        return later < 0 || earlier < 0 ? -1 : later - earlier;
    };
    return {now.elapsed - then.elapsed,     change(now.cpu, then.cpu),
            change(now.waits, then.waits),  now.worker_time - then.worker_time,
            now.idle_time - then.idle_time, now.entries - then.entries};
}

}  // namespace

// Worker count ----------------------------------------------------------------

WorkerCount::WorkerCount(unsigned most) : most_(most), next_look_(helpers_after[0].elapsed) {}

bool WorkerCount::has_seen_enough(std::int64_t elapsed, std::uint64_t entries) {
    if (!helpers_started_) {
        const bool due = std::any_of(
            std::begin(helpers_after), std::end(helpers_after), [&](const HelpersAfter& after) {
                return elapsed >= after.elapsed && entries >= after.entries;
            });
        if (!due) next_look_ = elapsed + look_again_after;
        return due;
    }
    const bool enough =
        entries - last_.entries >= fewest_entries || elapsed - last_.elapsed >= longest_epoch;
    if (!enough) next_look_ = elapsed + epoch;
    return enough;
}

unsigned WorkerCount::look(const Progress& now, unsigned workers) {
    if (!helpers_started_) {
        helpers_started_ = true;
        last_ = now;
        next_look_ = now.elapsed + epoch;
        return can_grow_ ? std::max(workers, std::min(cpus_, most_)) : workers;
    }
    next_look_ = now.elapsed + epoch;
    const Progress since = difference(now, last_);
    last_ = now;
    const double rate = static_cast<double>(since.entries) / static_cast<double>(since.elapsed);
    if (judging_) judge_last_doubling(rate);
    waiting_in_a_row_ = more_would_help(since, workers, rate) ? waiting_in_a_row_ + 1 : 0;
    if (epochs_to_wait_ > 0) {
        --epochs_to_wait_;
        return workers;
    }
    if (!can_grow_ || workers >= most_ || waiting_in_a_row_ < waiting_epochs) return workers;
    judging_ = true;
    rate_before_doubling_ = rate;
    return std::min(most_, workers * 2);
}

// Whether the workers had tasks and spent that time waiting on the file
// system: then more of them would keep more requests in flight. A count
// that the platform does not tell lets the others decide.
bool WorkerCount::more_would_help(const Progress& since, unsigned workers, double rate) const {
    if (since.cpu < 0 || rate <= 0) return false;
    const auto busy = static_cast<double>(since.worker_time - since.idle_time);
    const auto cpu = static_cast<double>(since.cpu);
    const double each = static_cast<double>(workers);
    const bool has_tasks = busy >= mostly_busy * static_cast<double>(since.worker_time);
    const bool waits_on_files =
        cpu < running_at_most * busy &&
        (since.waits < 0 || static_cast<double>(since.waits) >= waits_per_worker * each);
    return has_tasks && waits_on_files;
}

void WorkerCount::judge_last_doubling(double rate) {
    judging_ = false;
    if (rate >= paying_gain * rate_before_doubling_) {
        failed_doublings_ = 0;
        return;
    }
    failed_doublings_ = std::min(failed_doublings_ + 1, 6u);
    epochs_to_wait_ = std::min(longest_put_off, 1u << failed_doublings_);
}

// Schedule ----------------------------------------------------------------------

Schedule::Schedule(unsigned most, std::function<bool()> add_worker)
    : add_worker_(std::move(add_worker)), start_(Clock::now()), count_(most) {
    next_look_.store(count_.next_look(), std::memory_order_relaxed);
}

std::int64_t Schedule::since_start(Clock::time_point now) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
}

void Schedule::count_workers_time() {
    const std::int64_t now = since_start();
    const std::int64_t span = now - counted_until_;
    worker_time_ += static_cast<std::int64_t>(workers_) * span;
    idle_time_ += static_cast<std::int64_t>(idle_) * span;
    counted_until_ = now;
}

template <typename Ready>
void Schedule::wait_idle(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                         Ready&& ready, Interruption* checks) {
    if (ready()) return;
    count_workers_time();
    ++idle_;
    for (;;) {
        ++idle_waits_;
        if (checks == nullptr || checks->stopped()) {
            condition.wait(lock, ready);
            break;
        }
        if (condition.wait_for(lock, Interruption::check_interval, ready)) break;
        // The check may run code for a while: the others go on meanwhile.
        lock.unlock();
        checks->stop_due();
        lock.lock();
        if (ready()) break;
    }
    count_workers_time();
    --idle_;
}

void Schedule::update_wants_parts() {
    const bool wanted = hungry_workers_ > parts_waiting_;
    if (wants_parts_.load(std::memory_order_relaxed) != wanted) {
        wants_parts_.store(wanted, std::memory_order_relaxed);
    }
}

// Tasks -------------------------------------------------------------------------

void Schedule::share(Task& task) {
    {
        const std::lock_guard lock(mutex_);
        if (task.kind == Task::Kind::part) {
            Task& listing = *task.listing;
            listing.offered_parts.push_back(&task);
            try {
                parts_.push_back(&task);
            } catch (...) {
                listing.offered_parts.pop_back();
                throw;
            }
            ++listing.unfinished_parts;
            ++parts_waiting_;
            update_wants_parts();
        } else if (task.found_in == nullptr) {
            root_ = &task;
        } else {
            Task& finder = *task.found_in;
            finder.unread.push_back(&task);
            if (!finder.has_unread) {
                try {
                    finders_.push_back(&finder);
                } catch (...) {
                    finder.unread.pop_back();
                    throw;
                }
                finder.has_unread = true;
            }
        }
        ++unfinished_;
    }
    task_or_end_.notify_one();
}

bool Schedule::lies_after_failure_locked(const Task& task) const {
    return task.node.parent != nullptr && earliest_failure_.precedes(place_of(task.node));
}

// Counts a task as done, under the lock.
void Schedule::end_of(Task& task) {
    if (task.kind == Task::Kind::part) {
        --task.listing->unfinished_parts;
        part_visited_.notify_all();
    }
    if (--unfinished_ == 0) task_or_end_.notify_all();
}

// Takes the part last pushed on `stack` that nobody has taken yet, passing
// over, and counting as done, those that lie after a failure. A part stands
// both on the shared stack and on its listing's, and is taken from either.
Task* Schedule::take_part(std::vector<Task*>& stack) {
    while (!stack.empty()) {
        Task* part = stack.back();
        stack.pop_back();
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
    while (!finders_.empty()) {
        Task& finder = *finders_.back();
        if (finder.next_unread == finder.unread.size()) {
            finders_.pop_back();
            finder.has_unread = false;
            std::vector<Task*>().swap(finder.unread);
            finder.next_unread = 0;
            continue;
        }
        Task* listing = finder.unread[finder.next_unread++];
        if (!lies_after_failure_locked(*listing)) return listing;
        end_of(*listing);
    }
    return nullptr;
}

bool Schedule::has_task() const { return !parts_.empty() || !finders_.empty() || root_ != nullptr; }

Task* Schedule::next(Interruption* checks) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (Task* part = take_part(parts_)) return part;
        if (Task* listing = pop_listing()) return listing;
        if (unfinished_ == 0) return nullptr;
        ++hungry_workers_;
        update_wants_parts();
        wait_idle(lock, task_or_end_, [this] { return has_task() || unfinished_ == 0; }, checks);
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
    return take_part(listing.offered_parts);
}

void Schedule::wait_for_parts(Task& listing, Interruption* checks) {
    std::unique_lock lock(mutex_);
    wait_idle(lock, part_visited_, [&listing] { return listing.unfinished_parts == 0; }, checks);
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

// Descriptors -----------------------------------------------------------------------

Opened Schedule::open(Listing& listing, const Root& root, std::string_view relative,
                      Interruption* checks) {
    for (;;) {
        std::uint64_t closed_before;
        {
            // Counted as holding a listing from before it tries to open one,
            // so that a worker that ran out of descriptors meanwhile waits.
            const std::lock_guard lock(mutex_);
            ++holding_;
            closed_before = closed_;
        }
        Opened opened;
        try {
            opened = listing.open(root, relative);
        } catch (...) {
            const std::lock_guard lock(mutex_);
            release_holding();
            throw;
        }
        if (opened == Opened::yes) return opened;
        std::unique_lock lock(mutex_);
        release_holding();
        if (opened != Opened::out_of_descriptors) return opened;
        // Waits while another worker holds a listing and none has been
        // closed since; tries again once one has.
        wait_idle(
            lock, descriptor_freed_, [&] { return closed_ != closed_before || holding_ == 0; },
            checks);
        if (closed_ == closed_before) return opened;
    }
}

void Schedule::close(Listing& listing) {
    listing.close();
    const std::lock_guard lock(mutex_);
    ++closed_;
    release_holding();
}

void Schedule::release_holding() {
    --holding_;
    descriptor_freed_.notify_all();
}

// Workers ---------------------------------------------------------------------------

void Schedule::progress(std::size_t entries, Clock::time_point now) {
    entries_.fetch_add(entries, std::memory_order_relaxed);
    if (!look_due(now)) return;
    unsigned wanted;
    {
        const std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || adding_ || unfinished_ == 0) return;
        count_workers_time();
        const std::uint64_t entries_so_far = entries_.load(std::memory_order_relaxed);
        if (!count_.has_seen_enough(counted_until_, entries_so_far)) {
            next_look_.store(count_.next_look(), std::memory_order_relaxed);
            return;
        }
        if (!count_.knows_cpus()) count_.learn_cpus(usable_cpus());
        const std::int64_t waits = process_waits();
        const WorkerCount::Progress now{
            counted_until_,
            process_cpu_time(),
            waits < 0 ? -1 : waits - static_cast<std::int64_t>(idle_waits_),
            worker_time_,
            idle_time_,
            entries_so_far};
        const unsigned target = count_.look(now, workers_);
        next_look_.store(count_.next_look(), std::memory_order_relaxed);
        if (target <= workers_) return;
        adding_ = true;
        wanted = target - workers_;
    }
    add_workers(wanted);
}

void Schedule::add_workers(unsigned count) {
    bool refused = false;
    for (unsigned added = 0; added < count && !refused; ++added) {
        {
            const std::lock_guard lock(mutex_);
            count_workers_time();
            ++workers_;  // before it starts, so that its idle time has a worker's to lie in
            update_wants_parts();
        }
        refused = !add_worker_();
        if (refused) {
            const std::lock_guard lock(mutex_);
            count_workers_time();
            --workers_;
            update_wants_parts();
        }
    }
    const std::lock_guard lock(mutex_);
    adding_ = false;
    if (refused) count_.stop_growing();
}

}  // namespace orvane::walk
