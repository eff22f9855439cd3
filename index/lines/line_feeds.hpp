// The lines layer, over the system layer: the line count, which reads one
// file once, from its start to its end, in constant memory, on the calling
// thread or, for a large regular file, in parts on worker threads that are
// all joined before it returns (line_count.cpp); the file it reads, per
// platform (text_file.hpp); and the kernels that count line feeds (here).
//
// Counting line-feed bytes in a block of memory, with the widest vector unit
// that the CPU has: a kernel for each instruction set that this build knows
// (AVX-512BW, AVX2 and SSE2 on x86-64), each compiled for its own set, and a
// plain loop that runs anywhere. The kernel is chosen once, at the first
// count, from those that the CPU can run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane {

using LineFeedCounter = std::uint64_t (*)(const char* data, std::size_t size);

struct LineFeedKernel {
    const char* name;
    LineFeedCounter count;
    bool usable;  // this CPU can run it
};

// Kernels side by side, as a range.
struct LineFeedKernels {
    const LineFeedKernel* first;
    std::size_t count;
    const LineFeedKernel* begin() const { return first; }
    const LineFeedKernel* end() const { return first + count; }
};

// Every kernel of this build, the widest vector unit first and the plain
// loop, which is always usable, last. Allocates nothing.
LineFeedKernels line_feed_kernels();

// The number of line-feed bytes in data[0, size), by the first usable kernel.
std::uint64_t count_line_feeds(const char* data, std::size_t size);

// The kernels themselves, each built for its own instruction set: call them
// only through line_feed_kernels(), which knows whether the CPU has it.
namespace kernels {
std::uint64_t count_plain(const char* data, std::size_t size);
#if defined(ORVANE_X86_KERNELS)
std::uint64_t count_sse2(const char* data, std::size_t size);
std::uint64_t count_avx2(const char* data, std::size_t size);
std::uint64_t count_avx512bw(const char* data, std::size_t size);
#endif
}  // namespace kernels

}  // namespace orvane
