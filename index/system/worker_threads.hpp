// The threads that share a walk or a count: how many CPUs the calling thread
// may use, starting threads while some work runs and joining them all at its
// end, and the process's CPU time and waits, by which a walk tells running
// from waiting on the file system and from waiting for a CPU.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "system/interruption.hpp"
#include "system/native_thread.hpp"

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

// A job for several threads at once, job(i) on the i-th of them: a function
// referred to, not copied, so that handing it out allocates nothing and
// cannot fail. It must outlive the call that runs it, as a lambda passed to
// that call does.
class Job {
public:
    template <typename Function,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<Function>, Job>>>
    Job(Function&& function)  // made from any callable, as std::function is
        : function_(const_cast<void*>(static_cast<const void*>(&function))),
          call_([](void* called, unsigned member) {
              (*static_cast<std::remove_reference_t<Function>*>(called))(member);
          }) {}
    void operator()(unsigned member) const { call_(function_, member); }

private:
    void* function_;
    void (*call_)(void* function, unsigned member);
};

// Threads started one at a time, from any thread, and all joined at once.
// Each blocks every signal, so that signals keep reaching the thread that
// Python runs on. Once its first work has returned, a thread waits for the
// jobs that run_on_all() hands out, until join_all(): a walk's threads go on
// to place and index what it found, and none is started again for that.
class ThreadGroup {
public:
    // Room for `most` threads, made when the first is started, so that a
    // group that starts none costs nothing.
    explicit ThreadGroup(unsigned most);
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join_all(); }

    // Starts a thread that runs `work`, which must not throw. Returns false,
    // and never runs `work`, when the thread cannot be started (a limit on
    // processes, a sandbox, no memory), `most` were started already, or
    // join_all() has begun.
    bool start(std::function<void()> work);
    // How many threads were started.
    unsigned size();
    // Waits until the work of every thread started so far has returned,
    // running `checks` every Interruption::check_interval meanwhile, until
    // it asks to stop.
    void wait_for_work(Interruption& checks);
    // Calls job(0) on the calling thread and job(i) on the i-th thread
    // started, for i below `most`, once every thread's work has returned, and
    // returns once every call has; the calling thread runs `checks` while it
    // waits. `job` must not throw.
    void run_on_all(Job job, unsigned most, Interruption& checks);
    // Waits for every thread started; none can be started afterwards.
    void join_all();

private:
    struct Slot {
        ThreadGroup* group = nullptr;
        std::function<void()> work;
        unsigned index = 0;      // 1 for the first thread started
        std::uint64_t seen = 0;  // the jobs handed out before it started
        NativeThread thread;
    };
    static void* run(void* slot);
    void wait_for_jobs(const Slot& slot);

    std::mutex mutex_;  // guards everything below
    std::condition_variable work_done_;
    std::condition_variable job_ready_;
    std::unique_ptr<Slot[]> slots_;
    unsigned most_;
    unsigned started_ = 0;
    std::size_t working_ = 0;  // threads whose work has not returned yet
    const Job* job_ = nullptr;
    unsigned job_most_ = 0;
    std::uint64_t jobs_ = 0;       // handed out so far
    std::size_t job_pending_ = 0;  // threads that have not done the last job yet
    bool joining_ = false;
};

// Runs jobs on the calling thread and on some threads of a group at once,
// `size` of them in all (the group's that there are, and the calling
// thread); a crew with no group is the calling thread alone.
class Crew {
public:
    Crew(ThreadGroup* group, unsigned size, Interruption& checks)
        : group_(group), size_(group == nullptr ? 1 : size), checks_(checks) {}

    // Calls job(0) .. job(size() - 1), each on a thread of its own, the first
    // on the calling thread, and returns once every call has returned.
    void run(Job job) {
        if (group_ == nullptr || size_ <= 1) {
            job(0);
        } else {
            group_->run_on_all(job, size_, checks_);
        }
    }
    // At most: the group may have fewer threads.
    unsigned size() const { return size_; }

private:
    ThreadGroup* group_;
    unsigned size_;
    Interruption& checks_;
};

// Calls work(0) on the calling thread and work(1) .. work(threads - 1) on
// threads started for them, and returns once every call has returned; no
// thread outlives it. The calling thread, once work(0) has returned, runs
// `checks` while it waits for the others. A thread that cannot be started
// is done without: its work is never called, and the rest goes on down to
// the calling thread alone. `work` must not throw.
void run_on_threads(unsigned threads, Job work, Interruption& checks);

}  // namespace orvane
