// Counting line-feed bytes in a block of memory: an SSE2 kernel where the
// target has it (every x86-64 does), and a plain loop everywhere else.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ORVANE_SSE2 1
#else
#define ORVANE_SSE2 0
#endif

namespace orvane {

inline std::uint64_t count_line_feeds_plain(const char* data, std::size_t size) {
    return static_cast<std::uint64_t>(std::count(data, data + size, '\n'));
}

#if ORVANE_SSE2
// Compares 16 bytes at a time; each match subtracts -1 from a byte lane, and
// the lanes are summed before any of them can overflow (255 rounds).
inline std::uint64_t count_line_feeds(const char* data, std::size_t size) {
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t count = 0;
    std::size_t offset = 0;
    while (size - offset >= 16) {
        const std::size_t rounds = std::min<std::size_t>((size - offset) / 16, 255);
        __m128i lanes = zero;
        for (std::size_t round = 0; round < rounds; ++round, offset += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + offset));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, line_feed));
        }
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::uint64_t>(_mm_extract_epi16(sums, 4));
    }
    return count + count_line_feeds_plain(data + offset, size - offset);
}
#else
inline std::uint64_t count_line_feeds(const char* data, std::size_t size) {
    return count_line_feeds_plain(data, size);
}
#endif

}  // namespace orvane
