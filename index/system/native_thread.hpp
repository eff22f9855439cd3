// One thread of the platform's, started on a function and joined once.
// Where threads are POSIX threads, its stack is whole pages of its own
// (system/page_memory.hpp), given back to the system when it is joined, so
// that nothing of a thread stays resident once it is gone, as it would in
// the C library's cache of stacks; elsewhere it is a std::thread.
#pragma once

#include <cstddef>

#include "system/platform.hpp"

#if defined(__unix__)
#include <pthread.h>
#else
#include <thread>
#endif

namespace orvane {

class NativeThread {
public:
    NativeThread() = default;
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;
    ~NativeThread() { join(); }

    // What a thread runs, as POSIX threads take it; what it returns is not
    // looked at.
    using Entry = void* (*)(void* argument);

    // Starts a thread that calls run(argument), with the signal mask of the
    // calling thread. False, and run is never called, where it cannot be
    // started.
    bool start(Entry run, void* argument);
    // Waits for the thread to end, where one was started.
    void join();

private:
#if defined(__unix__)
    pthread_t thread_{};
    void* stack_ = nullptr;
#else
    std::thread thread_;
#endif
};

}  // namespace orvane
