// The SSE2 line-feed kernel: 16 bytes at a time. Every x86-64 has SSE2.
#include <emmintrin.h>

#include "lines/line_feed_lanes.hpp"
#include "lines/line_feeds.hpp"

namespace orvane::kernels {
namespace {

struct Sse2Lanes {
    using type = __m128i;
    static type zero() { return _mm_setzero_si128(); }
    // A match compares as all ones, -1, which is subtracted.
    static type add_line_feeds(type lanes, const char* bytes) {
        const __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
        return _mm_sub_epi8(lanes, _mm_cmpeq_epi8(loaded, _mm_set1_epi8('\n')));
    }
    static std::uint64_t sum(type lanes) {
        const __m128i halves = _mm_sad_epu8(lanes, _mm_setzero_si128());
        return static_cast<std::uint64_t>(
            _mm_cvtsi128_si64(_mm_add_epi64(halves, _mm_unpackhi_epi64(halves, halves))));
    }
};

}  // namespace

std::uint64_t count_sse2(const char* data, std::size_t size) {
    return count_in_lanes<Sse2Lanes>(data, size);
}

}  // namespace orvane::kernels
