// A mutex for critical sections of a few hundred nanoseconds, as the names'
// shards hold theirs while a leaf or a directory is found or added: a thread
// that finds it held tries again for some microseconds before it sleeps,
// since a sleep and its wake-up cost a few microseconds each, a system call
// on both sides, while the holder is nearly always done by then. A thread
// that tries again never asks the holder to wake it, so that an unlock with
// no sleeper makes no system call.
//
// LockWhenShared holds one for its scope only while other threads may take
// it too: a walk on one thread takes no lock at all.
#pragma once

#include <mutex>

#include "system/platform.hpp"

namespace orvane {

class BriefMutex {
public:
    void lock() {
        for (int tries = 0; tries < tries_before_sleep; ++tries) {
            if (mutex_.try_lock()) return;
            for (int pause = 0; pause < pauses_between_tries; ++pause) pause_cpu();
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    // Some 5 to 10 us of trying in all, some dozens of the critical
    // sections that the lock is for; a holder that takes longer, as one
    // whose shard's table grows on a large tree (every id moved, tens to
    // hundreds of microseconds), puts the waiter to sleep.
    static constexpr int tries_before_sleep = 64;
    static constexpr int pauses_between_tries = 8;

    std::mutex mutex_;
};

// Holds `mutex` from its making to its end where `shared`, and does nothing
// otherwise.
class LockWhenShared {
public:
    LockWhenShared(BriefMutex& mutex, bool shared) : mutex_(shared ? &mutex : nullptr) {
        if (mutex_ != nullptr) mutex_->lock();
    }
    LockWhenShared(const LockWhenShared&) = delete;
    LockWhenShared& operator=(const LockWhenShared&) = delete;
    ~LockWhenShared() {
        if (mutex_ != nullptr) mutex_->unlock();
    }

private:
    BriefMutex* mutex_;
};

}  // namespace orvane
