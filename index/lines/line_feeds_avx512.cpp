// The AVX-512BW line-feed kernel: 64 bytes at a time. Compiled with
// AVX-512BW enabled (CMakeLists.txt); line_feed_kernels() calls it only on a
// CPU that has it.
#include <immintrin.h>

#include "lines/line_feed_lanes.hpp"
#include "lines/line_feeds.hpp"

namespace orvane::kernels {
namespace {

struct Avx512Lanes {
    using type = __m512i;
    static type zero() { return _mm512_setzero_si512(); }
    // The lanes of the matches, by mask, subtract -1.
    static type add_line_feeds(type lanes, const char* bytes) {
        const __mmask64 matches =
            _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(bytes), _mm512_set1_epi8('\n'));
        return _mm512_mask_sub_epi8(lanes, matches, lanes, _mm512_set1_epi8(-1));
    }
    static std::uint64_t sum(type lanes) {
        alignas(64) std::uint64_t eighths[8];
        _mm512_store_si512(eighths, _mm512_sad_epu8(lanes, _mm512_setzero_si512()));
        std::uint64_t total = 0;
        for (const std::uint64_t eighth : eighths) total += eighth;
        return total;
    }
};

}  // namespace

std::uint64_t count_avx512bw(const char* data, std::size_t size) {
    return count_in_lanes<Avx512Lanes>(data, size);
}

}  // namespace orvane::kernels
