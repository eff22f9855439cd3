// The system layer, the core's bottom: what every other layer may use of the
// platform, and nothing that knows of files, names or the store: which
// platform parts this build uses (here), the conversions of native paths
// (native_paths.hpp), stopping a long call from its calling thread
// (interruption.hpp, stop_check.hpp), every wait between threads
// (wait_point.hpp), worker threads that block every signal and are all
// joined (worker_threads.hpp), handing freed memory back (freed_memory.hpp),
// the statuses of a scan (scan_status.hpp), and the checks of invariants
// (invariant.hpp).
//
// Which of its platform parts this build uses, decided in this one place:
// the Linux ones (the listing read with getdents64 and opened beneath the
// root, the file that a line count reads with pread) where the system is
// Linux and the build was not asked for the portable ones, and otherwise the
// portable ones, std::filesystem and std::ifstream, which every platform has
// (Windows among them). CMake compiles the files of the parts chosen here,
// by the same rule (CMakeLists.txt, ORVANE_PORTABLE). Also the separator of
// the platform's paths, which joins the elements of a stored name, and the
// size of a cache line, by which data that many threads write stands apart
// from data that they read; and the CPU's pause, by which a thread that
// waits for another in a loop of its own leaves the CPU's other hyperthread
// to run.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__linux__) && !defined(ORVANE_PORTABLE)
#define ORVANE_LINUX_PARTS 1
#else
#define ORVANE_LINUX_PARTS 0
#endif

namespace orvane {

#if defined(_WIN32)
constexpr char name_separator = '\\';
#else
constexpr char name_separator = '/';
#endif

// What a CPU's cache moves between CPUs at a time on the machines this
// runs on (x86-64, ARM64): a variable that one thread writes slows every
// other that reads one on its line. Fixed rather than the library's
// std::hardware_destructive_interference_size, which may differ between
// compilers of one platform.
constexpr std::size_t cache_line = 64;

// Asks the CPU to bring `at` into its cache, where the compiler knows how:
// a loop that reads what lies anywhere in memory, each in turn, waits for
// the memory's latency at every read, unless it asks a few reads ahead.
inline void prefetch(const void* at) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(at);
#else
    (void)at;
#endif
}

// A pause of a few dozen cycles in a loop that waits for another thread.
inline void pause_cpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace orvane
