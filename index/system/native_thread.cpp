// A thread on a stack of its own pages (POSIX threads), with a page at the
// bottom that nothing may touch, so that an overflow faults rather than
// writes below it; or a std::thread elsewhere.
#include "system/native_thread.hpp"

#include <new>
#include <system_error>

#include "system/page_memory.hpp"

#if defined(__unix__)
#include <sys/mman.h>
#endif

namespace orvane {

#if defined(__unix__)
namespace {

// What the C library gives a thread by default: only the pages that a
// thread touches are resident, and where the process's address space is
// short the stack is what fails to be had, before the library's own memory
// for the thread, which it does not do without.
constexpr std::size_t stack_size = std::size_t{8} << 20;

}  // namespace

bool NativeThread::start(Entry run, void* argument) {
    const std::size_t guard = page_size();
    void* stack;
    try {
        stack = page_memory()->allocate(guard + stack_size, guard);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ::mprotect(stack, guard, PROT_NONE);
    pthread_attr_t attributes;
    bool started = ::pthread_attr_init(&attributes) == 0;
    if (started) {
        started = ::pthread_attr_setstack(&attributes, static_cast<char*>(stack) + guard,
                                          stack_size) == 0 &&
                  ::pthread_create(&thread_, &attributes, run, argument) == 0;
        ::pthread_attr_destroy(&attributes);
    }
    if (!started) {
        page_memory()->deallocate(stack, guard + stack_size, guard);
        return false;
    }
    stack_ = stack;
    return true;
}

void NativeThread::join() {
    if (stack_ == nullptr) return;
    ::pthread_join(thread_, nullptr);
    page_memory()->deallocate(stack_, page_size() + stack_size, page_size());
    stack_ = nullptr;
}
#else
bool NativeThread::start(Entry run, void* argument) {
    try {
        thread_ = std::thread(run, argument);
        return true;
    } catch (const std::system_error&) {  // no more threads
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void NativeThread::join() {
    if (thread_.joinable()) thread_.join();
}
#endif

}  // namespace orvane
