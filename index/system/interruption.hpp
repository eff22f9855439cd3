// Stopping a long call (a scan, a line count) from the thread that made it.
//
// The caller hands the call a StopCheck (stop_check.hpp). The call runs it on
// its calling thread only, never on a worker: every check_interval of work at
// most, and at once whenever a system call on that thread returns EINTR, as
// it does when a signal arrives whose handler does not restart calls. Once
// the check has asked to stop it is not run again, and every thread of the
// call sees stopped() at its next look and winds down as after a failure.
//
// A system call that fails with EINTR is made again only while a signal may
// have caused it, and never without bound (Retries below): on the calling
// thread, after the check, up to most_retries_signalled times in a row; on a
// worker thread, which blocks every signal, EINTR can only be the file
// system's own answer (a FUSE daemon or a network file system may give any
// errno), so it is tried up to most_retries_unsignalled more times and then
// fails as any other error does.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "system/stop_check.hpp"

namespace orvane {

class Interruption {
public:
    using Clock = std::chrono::steady_clock;
    // How much work the calling thread does at most between two checks:
    // often enough that a stop comes soon after the signal, seldom enough
    // that the checks cost nothing that shows. Set on 2026-12-16 on a 2-CPU
    // x86-64 VM; the bench's interrupt section measures what a stop takes.
    static constexpr Clock::duration check_interval = std::chrono::milliseconds(5);

    // Runs `check` for the call that the calling thread makes from now
    // until this is destroyed, and stands for that call meanwhile as the
    // thread's current() interruption.
    explicit Interruption(StopCheck check);
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // On the calling thread: runs the check when check_interval has passed
    // since the last one, `now` being the time. Whether the call is to stop.
    bool stop_due(Clock::time_point now);
    bool stop_due() { return stop_due(Clock::now()); }
    // On the calling thread: runs the check now, as once a signal
    // interrupted a system call, or before one that may wait for ever.
    // Whether the call is to stop.
    bool stop_now();
    // On any thread: whether the check has asked the call to stop.
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    // The interruption of the call that this thread is making, or null: on
    // a worker thread, or outside any call.
    static Interruption* current();

private:
    StopCheck check_;
    std::atomic<bool> stopped_{false};
    Clock::time_point next_check_;
    Interruption* outer_;  // of a call that this one was made from, within its check
};

// How many times in a row a call that failed with EINTR is made again: on
// the calling thread, where a signal whose handler returned may have caused
// each of them (a FIFO's open waits for its writer through any number of
// signals); on a worker thread, where none can have.
constexpr unsigned most_retries_signalled = 1000;
constexpr unsigned most_retries_unsignalled = 3;

// Whether one system call, failing again and again, is to be made once more.
// One for each call, made afresh for the next.
class Retries {
public:
    // Whether a call that failed with `error` is to be made again: a signal
    // may have interrupted it, the retries in a row are within their bound,
    // and the current interruption, on the calling thread, does not ask to
    // stop (its check runs here).
    bool again_after(int error);
    bool again_after(const std::error_code& error) {
        return error == std::errc::interrupted && again_after(EINTR);
    }

private:
    unsigned made_ = 0;
};

// Makes a system call that returns a negative value and sets errno when it
// fails, and makes it again for as long as Retries::again_after(errno).
// Returns its last result, with errno EINTR when it was interrupted for the
// last time or stopped.
template <typename Call>
auto retry_interrupted(Call&& call) -> decltype(call()) {
    Retries retries;
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
        if (!retries.again_after(EINTR)) {
            errno = EINTR;  // the check may have run code that changed it
            return result;
        }
    }
}

// The same for a call that reports its failure in `error`, as those of
// std::filesystem do: makes it again for as long as
// Retries::again_after(error), and returns its last result, with `error`
// its last failure.
template <typename Call>
auto retry_interrupted(std::error_code& error, Call&& call) -> decltype(call()) {
    Retries retries;
    for (;;) {
        auto result = call();
        if (!error || !retries.again_after(error)) return result;
    }
}

// Waits on `condition`, with `lock` held, until ready(). Where `checks` is
// given (on the calling thread), wakes up every check_interval meanwhile to
// run its check, with the lock released, so that a signal is answered while
// others work; once the check has asked to stop, waits as any other thread
// does. Calls slept() before each time it goes to sleep.
template <typename Ready, typename Slept>
void wait_checking(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                   Interruption* checks, Ready&& ready, Slept&& slept) {
    while (!ready()) {
        slept();
        if (checks == nullptr || checks->stopped()) {
            condition.wait(lock, ready);
            return;
        }
        if (condition.wait_for(lock, Interruption::check_interval, ready)) return;
        // The check may run code for a while: the others go on meanwhile.
        lock.unlock();
        checks->stop_due();
        lock.lock();
    }
}

}  // namespace orvane
