// Starting and joining threads with every signal blocked in them, the CPUs
// that the calling thread may use, and the process's CPU time and waits,
// each from the platform's own call.
#include "system/worker_threads.hpp"

#include <algorithm>
#include <new>
#include <system_error>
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

bool ThreadGroup::start(std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    if (joining_) return false;
    try {
        [[maybe_unused]] const SignalsBlocked blocked;  // empty where threads have no signal mask
        threads_.emplace_back([this, work = std::move(work)] {
            work();
            const std::lock_guard done(mutex_);
            --working_;
            work_done_.notify_all();
        });
    } catch (const std::system_error&) {  // no more threads
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++working_;  // under the lock, so before the thread can count itself done
    return true;
}

void ThreadGroup::wait_for_work(Interruption& checks) {
    std::unique_lock lock(mutex_);
    const auto done = [this] { return working_ == 0; };
    while (!done()) {
        if (checks.stopped()) {
            work_done_.wait(lock, done);
            return;
        }
        if (work_done_.wait_for(lock, Interruption::check_interval, done)) return;
        lock.unlock();
        checks.stop_due();
        lock.lock();
    }
}

void ThreadGroup::join_all() {
    std::vector<std::thread> started;
    {
        const std::lock_guard lock(mutex_);
        joining_ = true;
        started.swap(threads_);
    }
    for (std::thread& thread : started) thread.join();
}

void run_on_threads(unsigned threads, const std::function<void(unsigned)>& work,
                    Interruption& checks) {
    ThreadGroup group;
    for (unsigned worker = 1; worker < threads; ++worker) {
        if (!group.start([&work, worker] { work(worker); })) break;
    }
    work(0);
    group.wait_for_work(checks);
    group.join_all();
}

}  // namespace orvane
