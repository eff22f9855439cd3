#include "worker_threads.hpp"

#include <algorithm>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__unix__)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#endif

namespace orvane::walk {
namespace {

// Blocks every signal in the calling thread for as long as it lives, so that
// the threads it starts meanwhile inherit a full mask.
class SignalsBlocked {
public:
#if defined(__unix__)
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
#endif
};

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

void run_on_threads(unsigned threads, const std::function<void(unsigned)>& work) {
    std::vector<std::thread> started;
    try {
        started.reserve(threads > 0 ? threads - 1 : 0);
        [[maybe_unused]] const SignalsBlocked blocked;  // empty where there are no signal masks
        for (unsigned worker = 1; worker < threads; ++worker) {
            started.emplace_back(std::cref(work), worker);
        }
    } catch (const std::system_error&) {  // no more threads: go on with those started
    } catch (const std::bad_alloc&) {
    }
    work(0);
    for (std::thread& thread : started) thread.join();
}

}  // namespace orvane::walk
