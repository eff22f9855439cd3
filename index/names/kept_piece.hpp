// How the name memory (name_memory.hpp) keeps a piece of a name, a leaf or
// a directory's own name: a head byte and the piece's bytes. The head's high
// bit says whether any byte is above 0x7F (no such piece is ASCII); its low
// 7 bits are the length, or, for 127 bytes and more, 127 and then two more
// bytes of it, low byte first. A piece is thus at most `longest` bytes, and
// costs one byte beside them while shorter than 127.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace orvane::kept_piece {

constexpr std::size_t longest = 0xFFFF;
constexpr unsigned char not_ascii = 0x80;
constexpr unsigned char long_length = 0x7F;

// The bytes that `piece`, at most `longest` bytes, takes when kept.
inline std::size_t size_of(std::string_view piece) {
    return (piece.size() >= long_length ? 3 : 1) + piece.size();
}

// Keeps `piece` at `at`, size_of(piece) bytes.
inline void write(char* at, std::string_view piece) {
    unsigned char bits = 0;
    for (const char byte : piece) bits |= static_cast<unsigned char>(byte);
    const bool is_long = piece.size() >= long_length;
    auto* head = reinterpret_cast<unsigned char*>(at);
    head[0] =
        static_cast<unsigned char>((bits & not_ascii) | (is_long ? long_length : piece.size()));
    unsigned char* bytes = head + 1;
    if (is_long) {
        bytes[0] = static_cast<unsigned char>(piece.size());
        bytes[1] = static_cast<unsigned char>(piece.size() >> 8);
        bytes += 2;
    }
    if (!piece.empty()) std::memcpy(bytes, piece.data(), piece.size());
}

// The piece kept at `at`.
inline std::string_view read(const char* at) {
    const auto* head = reinterpret_cast<const unsigned char*>(at);
    std::size_t length = head[0] & long_length;
    const unsigned char* bytes = head + 1;
    if (length == long_length) {
        length = bytes[0] | static_cast<std::size_t>(bytes[1]) << 8;
        bytes += 2;
    }
    return {reinterpret_cast<const char*>(bytes), length};
}

// Whether every byte of the piece kept at `at` is ASCII.
inline bool is_ascii(const char* at) { return (static_cast<unsigned char>(*at) & not_ascii) == 0; }

}  // namespace orvane::kept_piece
