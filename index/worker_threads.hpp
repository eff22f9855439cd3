// The threads that share a walk: how many the calling thread may use, and
// running one piece of work on several of them at once.
#pragma once

#include <functional>

namespace orvane::walk {

// The number of CPUs that the calling thread may run on: its affinity mask
// at the time of the call where the platform has one (so that taskset and
// cpusets are honoured), else the number of hardware threads; at least 1.
unsigned usable_cpus();

// Calls work(0) on the calling thread and work(1) .. work(threads - 1) on
// threads started for them, and returns once every call has returned; no
// thread outlives it. The started threads block every signal, so that
// signals keep reaching the calling thread. A thread that cannot be started
// (a limit on processes, a sandbox) is done without: its work is never
// called, and the rest goes on down to the calling thread alone. `work`
// must not throw.
void run_on_threads(unsigned threads, const std::function<void(unsigned)>& work);

}  // namespace orvane::walk
