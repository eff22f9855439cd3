// The hash of a stored name's bytes, taken a piece at a time: the same
// whatever pieces the bytes come in. The store hashes a name as the pieces
// it keeps it in (each directory's name, a separator, and so on down to the
// leaf), keeping the state after each directory so that the names below it
// cost only their own bytes; search_file hashes the bytes it is given
// whole, without taking them apart, which no encoding could make wrong (in
// code page 932 a separator's byte may end a character). Eight bytes at a
// time, each mixed in with a multiplication, and all of them mixed again at
// the end; the bytes of a word that a piece ends within wait for the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvane {

class NameHash {
public:
    NameHash& add(std::string_view bytes) {
        const char* at = bytes.data();
        std::size_t left = bytes.size();
        const std::size_t pending = length_ % 8;
        if (pending != 0 && left > 0) {  // the rest of the pending word first
            const std::size_t taken = left < 8 - pending ? left : 8 - pending;
            pending_ |= part_of_word(at, taken) << (8 * pending);
            at += taken;
            left -= taken;
            length_ += taken;
            if (length_ % 8 != 0) return *this;
            absorb(pending_);
            pending_ = 0;
        }
        for (; left >= 8; at += 8, left -= 8, length_ += 8) absorb(bytes_at<std::uint64_t>(at));
        if (left > 0) {
            pending_ = part_of_word(at, left);
            length_ += left;
        }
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
    static std::uint64_t byte_at(const char* at) { return static_cast<unsigned char>(*at); }
    // The sizeof(Word) bytes at `at` as the low bytes of a word, the first
    // lowest, whatever the machine's order: one load where it is
    // little-endian.
    template <typename Word>
    static std::uint64_t bytes_at(const char* at) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        Word word;
        std::memcpy(&word, at, sizeof word);
        return word;
#else
        std::uint64_t word = 0;
        for (unsigned byte = 0; byte < sizeof(Word); ++byte)
            word |= byte_at(at + byte) << (8 * byte);
        return word;
#endif
    }
    // The `count` bytes at `at`, 1 to 7, as the low bytes of a word, the
    // first lowest, read without a byte beyond them and with few branches:
    // from 4 bytes on, the first four and the last four, which overlap;
    // below, the first, the middle and the last byte.
    static std::uint64_t part_of_word(const char* at, std::size_t count) {
        if (count >= 4) {
            return bytes_at<std::uint32_t>(at) | bytes_at<std::uint32_t>(at + count - 4)
                                                     << (8 * (count - 4));
        }
        return byte_at(at) | byte_at(at + count / 2) << (8 * (count / 2)) |
               byte_at(at + count - 1) << (8 * (count - 1));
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
