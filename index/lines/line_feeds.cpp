// Choosing a line-feed kernel once, from what the CPU can run, and the
// plain loop that runs where none of the vector kernels can.
#include "lines/line_feeds.hpp"

#include <algorithm>
#include <array>

namespace orvane {
namespace {

#if defined(ORVANE_X86_KERNELS)
// Whether this CPU, and the system's saving of its registers, has AVX2 and
// AVX-512BW; false where the compiler offers no way to ask.
#if defined(__GNUC__) || defined(__clang__)
bool cpu_has_avx2() {
    __builtin_cpu_init();  // this may run before the runtime's own initialiser
    return __builtin_cpu_supports("avx2") != 0;
}
bool cpu_has_avx512bw() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") != 0;
}
#else
bool cpu_has_avx2() { return false; }
bool cpu_has_avx512bw() { return false; }
#endif
#endif

// Asked of the CPU at the first count, and kept, with no allocation: a line
// count may run where memory has run out.
auto kernels_of_this_build() {
    return std::array{
#if defined(ORVANE_X86_KERNELS)
        LineFeedKernel{"avx512bw", kernels::count_avx512bw, cpu_has_avx512bw()},
        LineFeedKernel{"avx2", kernels::count_avx2, cpu_has_avx2()},
        LineFeedKernel{"sse2", kernels::count_sse2, true},  // every x86-64 has it
#endif
        LineFeedKernel{"plain", kernels::count_plain, true},
    };
}

LineFeedCounter widest_usable() {
    const LineFeedKernels all = line_feed_kernels();
    return std::find_if(all.begin(), all.end(), [](const auto& k) { return k.usable; })->count;
}

}  // namespace

LineFeedKernels line_feed_kernels() {
    static const auto all = kernels_of_this_build();
    return {all.data(), all.size()};
}

std::uint64_t count_line_feeds(const char* data, std::size_t size) {
    static const LineFeedCounter chosen = widest_usable();
    return chosen(data, size);
}

namespace kernels {

std::uint64_t count_plain(const char* data, std::size_t size) {
    return static_cast<std::uint64_t>(std::count(data, data + size, '\n'));
}

}  // namespace kernels
}  // namespace orvane
