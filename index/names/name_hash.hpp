// The hash of a stored name's bytes, taken a piece at a time: the same
// whatever pieces the bytes come in. The store hashes a name as the pieces
// it keeps it in (each directory's name, a separator, and so on down to the
// leaf), keeping the state after each directory so that the names below it
// cost only their own bytes; search_file hashes the bytes it is given
// whole, without taking them apart, which no encoding could make wrong (in
// code page 932 a separator's byte may end a character). Eight bytes at a
// time, each mixed in with a multiplication, and all of them mixed again at
// the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane {

class NameHash {
public:
    NameHash& add(std::string_view bytes) {
        const char* at = bytes.data();
        std::size_t left = bytes.size();
        for (; left > 0 && length_ % 8 != 0; --left) add_byte(*at++);
        for (; left >= 8; at += 8, left -= 8, length_ += 8) {
            // The first byte lowest, whatever the machine's order: one load
            // where it is little-endian.
            std::uint64_t word = 0;
            for (unsigned byte = 0; byte < 8; ++byte) {
                word |= static_cast<std::uint64_t>(static_cast<unsigned char>(at[byte]))
                        << (8 * byte);
            }
            absorb(word);
        }
        for (; left > 0; --left) add_byte(*at++);
        return *this;
    }
    NameHash& add(char byte) {
        add_byte(byte);
        return *this;
    }

    // The key by which the store's index finds a whole name: 32 bits of its
    // value, which the walk works out as it meets the name, its bytes at
    // hand.
    std::uint32_t key() const { return static_cast<std::uint32_t>(value() >> 32); }

    std::uint64_t value() const {
        std::uint64_t hash = state_ ^ (pending_ * 0xC2B2AE3D27D4EB4F) ^ (length_ << 56);
        hash ^= hash >> 33;
        hash *= 0xFF51AFD7ED558CCD;
        hash ^= hash >> 33;
        hash *= 0xC4CEB9FE1A85EC53;
        return hash ^ (hash >> 33);
    }

private:
    void add_byte(char byte) {
        pending_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(byte))
                    << (8 * (length_ % 8));
        if (++length_ % 8 == 0) {
            absorb(pending_);
            pending_ = 0;
        }
    }
    void absorb(std::uint64_t word) {
        state_ = (state_ ^ word) * 0x9E3779B97F4A7C15;
        state_ ^= state_ >> 29;
    }

    std::uint64_t state_ = 0x243F6A8885A308D3;
    std::uint64_t pending_ = 0;  // the bytes after the last whole word, the first lowest
    std::uint64_t length_ = 0;
};

}  // namespace orvane
