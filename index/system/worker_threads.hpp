// The threads that share a walk or a count: how many CPUs the calling thread
// may use, starting threads while some work runs and joining them all at its
// end, and the process's CPU time and waits, by which a walk tells running
// from waiting on the file system and from waiting for a CPU.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "system/interruption.hpp"

namespace orvane {

// The number of CPUs that the calling thread may run on: its affinity mask
// at the time of the call where the platform has one (so that taskset and
// cpusets are honoured), else the number of hardware threads; at least 1.
unsigned usable_cpus();

// The CPU time that every thread of the process has used so far, in
// nanoseconds, or -1 where the platform does not tell.
std::int64_t process_cpu_time();

// How often the threads of the process have given their CPU up so far to
// wait for something (a disk, a server, a lock), or -1 where the platform
// does not tell. A thread that waits for a CPU has it taken instead, which
// this does not count.
std::int64_t process_waits();

// Threads started one at a time, from any thread, and all joined at once.
// Each blocks every signal, so that signals keep reaching the thread that
// Python runs on.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join_all(); }

    // Starts a thread that runs `work`, which must not throw. Returns false,
    // and never runs `work`, when the thread cannot be started (a limit on
    // processes, a sandbox, no memory) or join_all() has begun.
    bool start(std::function<void()> work);
    // Waits until the work of every thread started so far has returned,
    // running `checks` every Interruption::check_interval meanwhile, until
    // it asks to stop.
    void wait_for_work(Interruption& checks);
    // Waits for every thread started; none can be started afterwards.
    void join_all();

private:
    std::mutex mutex_;
    std::condition_variable work_done_;
    std::vector<std::thread> threads_;
    std::size_t working_ = 0;  // threads whose work has not returned yet
    bool joining_ = false;
};

// Calls work(0) on the calling thread and work(1) .. work(threads - 1) on
// threads started for them, and returns once every call has returned; no
// thread outlives it. The calling thread, once work(0) has returned, runs
// `checks` while it waits for the others. A thread that cannot be started
// is done without: its work is never called, and the rest goes on down to
// the calling thread alone. `work` must not throw.
void run_on_threads(unsigned threads, const std::function<void(unsigned)>& work,
                    Interruption& checks);

}  // namespace orvane
