// Names that the store keeps in pieces (a directory's name, a separator, a
// leaf), compared as if each were whole: in unsigned byte order, a name that
// is a prefix of another before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace orvane {

// A name as up to three pieces, read in turn; empty pieces are skipped.
using NamePieces = std::array<std::string_view, 3>;

// Below 0, 0 or above 0 as the name of `a` comes before, equals or comes
// after that of `b`.
inline int compare_pieces(const NamePieces& a, const NamePieces& b) {
    std::size_t piece_a = 0, at_a = 0, piece_b = 0, at_b = 0;
    for (;;) {
        while (piece_a < a.size() && at_a == a[piece_a].size()) {
            ++piece_a;
            at_a = 0;
        }
        while (piece_b < b.size() && at_b == b[piece_b].size()) {
            ++piece_b;
            at_b = 0;
        }
        const bool a_ended = piece_a == a.size();
        const bool b_ended = piece_b == b.size();
        if (a_ended || b_ended) return static_cast<int>(b_ended) - static_cast<int>(a_ended);
        const std::size_t length = std::min(a[piece_a].size() - at_a, b[piece_b].size() - at_b);
        // memcmp compares bytes as unsigned char.
        const int order = std::memcmp(a[piece_a].data() + at_a, b[piece_b].data() + at_b, length);
        if (order != 0) return order;
        at_a += length;
        at_b += length;
    }
}

}  // namespace orvane
