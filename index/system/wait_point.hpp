// Where threads wait for a condition that other threads make true: every
// wait of a walk goes through one of these (a worker with nothing to take,
// a reader whose parts are out, a worker that found no descriptor), and the
// protocol that keeps a wake-up from being lost is written here, once.
//
// The protocol. A waiter counts itself among the waiters and then tests its
// condition; a waker first makes the condition true and then looks whether
// anyone waits, and only then takes the lock and wakes. Each side writes a
// variable of its own and then reads the other's, with a sequentially
// consistent fence between the two (the waiter's in wait(), the waker's in
// wake_one() and wake_all()). Of two such fences one comes first in the
// single order that all of them take, and the side whose fence comes second
// sees what the other wrote before its own: so either the waiter sees its
// condition true and does not sleep, or the waker sees the waiter and wakes
// it. This holds under the C++ memory model itself, on every processor, not
// only on x86, where a store may still pass a later load of another
// variable, so that without the fences each side could miss the other.
//
// Before it wakes anyone, the waker takes the lock and lets it go at once:
// an empty critical section. A waiter tests its condition once more with
// the lock held just before it blocks, and blocking lets the lock go
// atomically, so a waker that gets the lock came either before that test,
// which then sees the condition, or after the waiter blocked, and its
// wake-up reaches it. Without the lock a wake-up could fall between the
// test and the block, and be lost.
//
// While nobody waits, a wake-up costs the fence and a load: no lock and no
// system call. The condition may read anything that its wakers write before
// they call a wake; it is tested without the lock first, then under it, and
// may take locks of its own, but never this one's, nor wake anyone here: it
// should be a few loads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "system/interruption.hpp"
#include "system/invariant.hpp"
#include "system/platform.hpp"

namespace orvane {

class WaitPoint {
public:
    WaitPoint() = default;
    WaitPoint(const WaitPoint&) = delete;
    WaitPoint& operator=(const WaitPoint&) = delete;

    // Waits until ready(). Where `checks` is given (on the calling thread),
    // wakes up every Interruption::check_interval meanwhile to run its
    // check, with the lock let go, so that a signal is answered while others
    // work; once the check has asked to stop, waits as any other thread
    // does. Calls blocking() each time before it blocks.
    template <typename Ready, typename Blocking>
    void wait(Ready&& ready, Interruption* checks, Blocking&& blocking) {
        waiting_.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!ready()) {
            std::unique_lock lock(mutex_);
            wait_checking(lock, woken_, checks, ready, blocking);
        }
        const std::size_t waiting = waiting_.fetch_sub(1, std::memory_order_relaxed);
        ORVANE_EXPECT(waiting > 0, "more waits ended than began");
    }
    template <typename Ready>
    void wait(Ready&& ready, Interruption* checks) {
        wait(ready, checks, [] {});
    }

    // Wakes one waiter, or every one, once the caller has made some
    // waiter's condition true.
    void wake_one() { wake(false); }
    void wake_all() { wake(true); }

    // How many threads wait here now: a hint, as it may change at once.
    std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

private:
    void wake(bool all) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (waiting_.load(std::memory_order_relaxed) == 0) return;
        {
            const std::lock_guard lock(mutex_);  // the empty critical section
        }
        if (all) {
            woken_.notify_all();
        } else {
            woken_.notify_one();
        }
    }

    // Read at every wake-up, and by hints (waiting()); written only as
    // threads begin and end waits: away from the lock, which wakers take.
    alignas(cache_line) std::atomic<std::size_t> waiting_{0};
    alignas(cache_line) std::mutex mutex_;
    std::condition_variable woken_;
};

}  // namespace orvane
