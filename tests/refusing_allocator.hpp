// An allocator that refuses, for the programs that check what the core does
// when memory runs out (store_memory_check.cpp, refused_pieces_check.cpp):
// the replaceable operators new and delete, over malloc, with the N-th
// allocation refused (and, as asked, every one after it), or every one made
// inside a function of a given name. Include it in one file of a program
// only; the program exports its symbols (CMake's ENABLE_EXPORTS), so that
// the core's functions are found by name.
//
// The standard library's directory_iterator (libstdc++) ends the process
// when an allocation inside it fails, past any catch: the build whose walk
// lists directories with it grants those allocations, and refuses the next.
#pragma once

#include <dlfcn.h>
#include <execinfo.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "system/platform.hpp"

namespace {

// Whether the allocation being made is made inside a function whose
// (mangled) name holds `part`, within `depth` frames of it; the program
// exports its own symbols, so that the core's functions are found too.
bool inside(const char* part, int depth = 64) {
    void* frames[64];
    const int count = backtrace(frames, std::min(depth, 64));
    for (int frame = 0; frame < count; ++frame) {
        Dl_info symbol;
        if (dladdr(frames[frame], &symbol) != 0 && symbol.dli_sname != nullptr &&
            std::strstr(symbol.dli_sname, part) != nullptr) {
            return true;
        }
    }
    return false;
}

// Whether the allocation being made is one of directory_iterator's.
bool inside_directory_iterator() { return !ORVANE_LINUX_PARTS && inside("directory_iterator"); }

// Where set, every allocation made inside a function of this name is
// refused, and counted.
const char* refused_inside = nullptr;
long long refused = 0;

// Allocations still granted before one is refused, -1 for no limit; and
// whether every one after it is refused too.
long long allocations_left = -1;
bool refusing_the_rest = false;
long long allocations_made = 0;
// Where set, whether the first allocation refused by the count above was
// made inside a function of this name.
const char* noted_inside = nullptr;
bool refusal_was_inside = false;

bool granted() {
    ++allocations_made;
    // The function that allocates stands a few frames up: above this one,
    // allocate() and operator new.
    if (refused_inside != nullptr && inside(refused_inside, 12)) {
        ++refused;
        return false;
    }
    if (allocations_left < 0) return true;
    if (allocations_left == 0) {
        if (inside_directory_iterator()) return true;
        if (noted_inside != nullptr) refusal_was_inside = inside(noted_inside);
        if (!refusing_the_rest) allocations_left = -1;
        return false;
    }
    --allocations_left;
    return true;
}

void* allocate(std::size_t size, std::size_t alignment) {
    if (!granted()) return nullptr;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}

}  // namespace

// Kept out of line: inlined where they are called, they would show the
// compiler a free() of what operator new returned, which it warns of,
// although here the two are a pair.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (void* memory = allocate(size, 0)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* memory = allocate(size, static_cast<std::size_t>(alignment))) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t alignment,
                                     const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t alignment,
                                       const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}

namespace {

// Confines the program to the CPU it runs on, so that no call starts a
// thread, whose allocations would count, and be refused, at once with the
// calling thread's.
inline void confine_to_one_cpu() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
}

}  // namespace
