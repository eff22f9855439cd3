// Starting and joining threads with every signal blocked in them, the CPUs
// that the calling thread may use, and the process's CPU time and waits,
// each from the platform's own call.
#include "system/worker_threads.hpp"

#include <algorithm>
#include <new>
#include <thread>
#include <utility>

#if defined(__unix__)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace orvane {
namespace {

#if defined(__unix__)
// Blocks every signal in the calling thread for as long as it lives, so that
// the threads it starts meanwhile inherit a full mask.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};
#else
// Elsewhere a new thread takes no signal mask from the thread that starts it.
struct SignalsBlocked {};
#endif

}  // namespace

unsigned usable_cpus() {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

std::int64_t process_cpu_time() {
#if defined(__unix__)
    timespec used;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return -1;
    return static_cast<std::int64_t>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
#elif defined(_WIN32)
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return -1;
    const auto ticks = [](const FILETIME& time) {  // of 100 ns
        return (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) * 100;
#else
    return -1;
#endif
}

std::int64_t process_waits() {
#if defined(__unix__)
    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0) return usage.ru_nvcsw;  // voluntary switches
#endif
    return -1;
}

ThreadGroup::ThreadGroup(unsigned most) : most_(most) {}

bool ThreadGroup::start(std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    if (joining_ || started_ == most_) return false;
    if (!slots_) slots_.reset(new (std::nothrow) Slot[most_]);  // at the first thread
    if (!slots_) return false;
    Slot& slot = slots_[started_];
    slot.group = this;
    slot.work = std::move(work);
    slot.index = started_ + 1;
    slot.seen = jobs_;
    bool started;
    {
        [[maybe_unused]] const SignalsBlocked blocked;  // empty where threads have no signal mask
        started = slot.thread.start(&ThreadGroup::run, &slot);
    }
    if (!started) {
        slot.work = nullptr;
        return false;
    }
    ++started_;
    ++working_;  // under the lock, so before the thread can count itself done
    return true;
}

void* ThreadGroup::run(void* started) {
    Slot& slot = *static_cast<Slot*>(started);
    slot.work();
    slot.group->wait_for_jobs(slot);
    return nullptr;
}

// A thread's life once its work has returned: each job handed out after it
// started, until the group is joined.
void ThreadGroup::wait_for_jobs(const Slot& slot) {
    std::unique_lock lock(mutex_);
    --working_;
    work_done_.notify_all();
    for (std::uint64_t seen = slot.seen;;) {
        job_ready_.wait(lock, [&] { return joining_ || jobs_ != seen; });
        if (joining_) return;
        seen = jobs_;
        const Job* job = job_;
        if (slot.index < job_most_) {
            lock.unlock();
            (*job)(slot.index);
            lock.lock();
        }
        if (--job_pending_ == 0) work_done_.notify_all();
    }
}

unsigned ThreadGroup::size() {
    const std::lock_guard lock(mutex_);
    return started_;
}

void ThreadGroup::wait_for_work(Interruption& checks) {
    std::unique_lock lock(mutex_);
    wait_checking(lock, work_done_, &checks, [this] { return working_ == 0; }, [] {});
}

void ThreadGroup::run_on_all(Job job, unsigned most, Interruption& checks) {
    std::unique_lock lock(mutex_);
    wait_checking(lock, work_done_, &checks, [this] { return working_ == 0; }, [] {});
    job_ = &job;
    job_most_ = most;
    job_pending_ = started_;
    ++jobs_;
    lock.unlock();
    job_ready_.notify_all();
    job(0);
    lock.lock();
    wait_checking(lock, work_done_, &checks, [this] { return job_pending_ == 0; }, [] {});
    job_ = nullptr;
}

void ThreadGroup::join_all() {
    unsigned started;
    {
        const std::lock_guard lock(mutex_);
        joining_ = true;
        started = started_;
    }
    job_ready_.notify_all();
    for (unsigned at = 0; at < started; ++at) slots_[at].thread.join();
}

void run_on_threads(unsigned threads, Job work, Interruption& checks) {
    ThreadGroup group(threads);
    for (unsigned worker = 1; worker < threads; ++worker) {
        if (!group.start([&work, worker] { work(worker); })) break;
    }
    work(0);
    group.wait_for_work(checks);
    group.join_all();
}

}  // namespace orvane
