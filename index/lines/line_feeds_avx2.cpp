// The AVX2 line-feed kernel: 32 bytes at a time. Compiled with AVX2 enabled
// (CMakeLists.txt); line_feed_kernels() calls it only on a CPU that has it.
#include <immintrin.h>

#include "lines/line_feed_lanes.hpp"
#include "lines/line_feeds.hpp"

namespace orvane::kernels {
namespace {

struct Avx2Lanes {
    using type = __m256i;
    static type zero() { return _mm256_setzero_si256(); }
    // A match compares as all ones, -1, which is subtracted.
    static type add_line_feeds(type lanes, const char* bytes) {
        const __m256i loaded = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
        return _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(loaded, _mm256_set1_epi8('\n')));
    }
    static std::uint64_t sum(type lanes) {
        const __m256i quarters = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
        const __m128i halves =
            _mm_add_epi64(_mm256_castsi256_si128(quarters), _mm256_extracti128_si256(quarters, 1));
        return static_cast<std::uint64_t>(
            _mm_cvtsi128_si64(_mm_add_epi64(halves, _mm_unpackhi_epi64(halves, halves))));
    }
};

}  // namespace

std::uint64_t count_avx2(const char* data, std::size_t size) {
    return count_in_lanes<Avx2Lanes>(data, size);
}

}  // namespace orvane::kernels
