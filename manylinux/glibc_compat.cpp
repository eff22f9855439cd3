// Linked into the manylinux wheel only (CMake option ORVANE_MANYLINUX), along
// with a static libstdc++, so that the module loads on glibc 2.17 and later.
//
// The compiler, its libstdc++ and the glibc headers are the build machine's,
// which are newer. The static linker binds each glibc call to the newest
// version of its symbol, and some of those versions do not exist in 2.17: the
// stat family became real functions in 2.33, the pthread functions moved into
// libc in 2.34, and libstdc++ uses a few additions of 2.25 to 2.36. Each such
// name is defined here, so that references from our objects and from
// libstdc++.a bind to this definition instead; the export map keeps these
// definitions local to the module. A definition either forwards to glibc's
// own older entry point for the same operation, bound to that version with
// .symver, or, where 2.17 has none, implements the operation the same way.
//
// The headers that declare these names are not included, since they declare
// them with attributes of their own. Arguments pass through untouched, so
// structures are opaque pointers here. `make dist` fails when the wheel needs any symbol newer than
// 2.17 that this file does not cover yet.
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Declares orvane_NAME, bound to glibc's NAME of VERSION, and defines NAME as
// a call to it.
#define ORVANE_FORWARD(result, name, version, parameters, arguments) \
    result orvane_##name parameters;                                 \
    __asm__(".symver orvane_" #name ", " #name "@" version);         \
    result name parameters { return orvane_##name arguments; }

extern "C" {

// The stat family, through the versioned entry points that glibc had before
// 2.33 and still keeps. Their first argument is the layout of struct stat,
// _STAT_VER_LINUX, which is 1 on x86-64; the newer headers no longer define it.
int orvane_xstat64(int layout, const char* path, void* buffer);
int orvane_lxstat64(int layout, const char* path, void* buffer);
int orvane_fxstat64(int layout, int fd, void* buffer);
int orvane_fxstatat64(int layout, int dirfd, const char* path, void* buffer, int flags);
__asm__(".symver orvane_xstat64, __xstat64@GLIBC_2.2.5");
__asm__(".symver orvane_lxstat64, __lxstat64@GLIBC_2.2.5");
__asm__(".symver orvane_fxstat64, __fxstat64@GLIBC_2.2.5");
__asm__(".symver orvane_fxstatat64, __fxstatat64@GLIBC_2.4");

constexpr int stat_layout = 1;

// struct stat and struct stat64 are the same on x86-64.
int stat(const char* path, void* buffer) { return orvane_xstat64(stat_layout, path, buffer); }
int stat64(const char* path, void* buffer) { return orvane_xstat64(stat_layout, path, buffer); }
int lstat(const char* path, void* buffer) { return orvane_lxstat64(stat_layout, path, buffer); }
int lstat64(const char* path, void* buffer) { return orvane_lxstat64(stat_layout, path, buffer); }
int fstat(int fd, void* buffer) { return orvane_fxstat64(stat_layout, fd, buffer); }
int fstat64(int fd, void* buffer) { return orvane_fxstat64(stat_layout, fd, buffer); }
int fstatat(int dirfd, const char* path, void* buffer, int flags) {
    return orvane_fxstatat64(stat_layout, dirfd, path, buffer, flags);
}
int fstatat64(int dirfd, const char* path, void* buffer, int flags) {
    return orvane_fxstatat64(stat_layout, dirfd, path, buffer, flags);
}

// The pthread functions that std::thread, std::call_once, thread-local
// storage, thread affinity and signal masks need, at the versions of
// libpthread.so.0.
using Thread = unsigned long;
using Key = unsigned int;
ORVANE_FORWARD(int, pthread_create, "GLIBC_2.2.5",
               (Thread * thread, const void* attributes, void* (*start)(void*), void* argument),
               (thread, attributes, start, argument))
ORVANE_FORWARD(int, pthread_join, "GLIBC_2.2.5", (Thread thread, void** result), (thread, result))
ORVANE_FORWARD(int, pthread_detach, "GLIBC_2.2.5", (Thread thread), (thread))
ORVANE_FORWARD(int, pthread_once, "GLIBC_2.2.5", (int* control, void (*init)()), (control, init))
ORVANE_FORWARD(int, pthread_key_create, "GLIBC_2.2.5", (Key * key, void (*destroy)(void*)),
               (key, destroy))
ORVANE_FORWARD(int, pthread_key_delete, "GLIBC_2.2.5", (Key key), (key))
ORVANE_FORWARD(void*, pthread_getspecific, "GLIBC_2.2.5", (Key key), (key))
ORVANE_FORWARD(int, pthread_setspecific, "GLIBC_2.2.5", (Key key, const void* value), (key, value))
ORVANE_FORWARD(int, pthread_setaffinity_np, "GLIBC_2.3.4",
               (Thread thread, std::size_t size, const void* set), (thread, size, set))
ORVANE_FORWARD(int, pthread_getaffinity_np, "GLIBC_2.3.4",
               (Thread thread, std::size_t size, void* set), (thread, size, set))
// The scan's worker threads start with every signal blocked.
ORVANE_FORWARD(int, pthread_sigmask, "GLIBC_2.2.5", (int how, const void* set, void* old),
               (how, set, old))
// A worker that finds a look at the walk's progress due tries the lock, and
// leaves the look to another when it is taken.
ORVANE_FORWARD(int, pthread_mutex_trylock, "GLIBC_2.2.5", (void* mutex), (mutex))
// Worker threads run on stacks of the library's own page memory, which it
// gives back when they end.
ORVANE_FORWARD(int, pthread_attr_setstack, "GLIBC_2.2.5",
               (void* attributes, void* stack, std::size_t size), (attributes, stack, size))

// std::condition_variable's timed waits on the steady clock call
// pthread_cond_clockwait (2.30) with CLOCK_MONOTONIC; the calling thread of a
// scan or a line count waits that way, so that it keeps running its check.
// 2.17 has only pthread_cond_timedwait, on the condition's own clock, which
// is CLOCK_REALTIME for libstdc++'s conditions: the deadline becomes that
// clock's time from the time left. A jump of the system clock meanwhile
// makes that one wait shorter or longer; a wakeup ends it as before.
int orvane_pthread_cond_timedwait(void* condition, void* mutex, const timespec* deadline);
__asm__(".symver orvane_pthread_cond_timedwait, pthread_cond_timedwait@GLIBC_2.3.2");
int pthread_cond_clockwait(void* condition, void* mutex, clockid_t clock,
                           const timespec* deadline) {
    if (clock == CLOCK_REALTIME) return orvane_pthread_cond_timedwait(condition, mutex, deadline);
    timespec now;
    timespec real;
    if (clock_gettime(clock, &now) != 0 || clock_gettime(CLOCK_REALTIME, &real) != 0) {
        return EINVAL;
    }
    constexpr long second = 1'000'000'000;
    long long left = (deadline->tv_sec - now.tv_sec) * second + (deadline->tv_nsec - now.tv_nsec);
    if (left < 0) left = 0;
    const long long until = real.tv_nsec + left % second;
    timespec real_deadline;
    real_deadline.tv_sec = real.tv_sec + static_cast<time_t>(left / second + until / second);
    real_deadline.tv_nsec = static_cast<long>(until % second);
    return orvane_pthread_cond_timedwait(condition, mutex, &real_deadline);
}

// Tells libstdc++ whether the process has only one thread, so that it can
// skip atomic operations. Always "no" here, which is never wrong.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;

long syscall(long number, ...);

// libstdc++'s std::random_device can draw from these two. The module never
// makes one, but the object of libstdc++.a that defines it comes in with
// others, so both must resolve. getentropy is glibc's: the getrandom system
// call, for at most 256 bytes. arc4random, which cannot fail, stops the process
// when getrandom fails, where glibc's would try /dev/urandom first.
int getentropy(void* buffer, std::size_t length) {
    if (length > 256) {
        errno = EIO;
        return -1;
    }
    auto* next = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const long got = syscall(SYS_getrandom, next, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        next += got;
        length -= static_cast<std::size_t>(got);
    }
    return 0;
}

std::uint32_t arc4random() {
    std::uint32_t value;
    if (getentropy(&value, sizeof value) != 0) __builtin_trap();
    return value;
}

}  // extern "C"
