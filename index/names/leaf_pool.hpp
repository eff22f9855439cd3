// The last components of the stored names, each kept once however many
// files carry it (a tree holds many a README and __init__.py), in blocks of
// 64 KiB that never move. A leaf's id says where it starts: its block in the
// high 16 bits, its place there in the low 16, so that the pool holds up to
// 4 GiB of distinct leaves.
//
// Each leaf is kept as a head byte and its bytes. The head's high bit says
// whether any byte is above 0x7F (no such leaf is ASCII); its low 7 bits are
// the length, or, for 127 bytes and more, 127 and then two more bytes of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "names/id_table.hpp"

namespace orvane {

class LeafPool {
public:
    using Id = std::uint32_t;

    // The hash by which leaves are found.
    static std::uint64_t hash_of(std::string_view leaf);

    // The id of `leaf`, whose hash_of() is `hash`, added to the pool where
    // it is not there yet. Throws std::bad_alloc when memory runs out, and
    // std::length_error for a leaf of 64 KiB or more or when the pool is
    // full; the pool is then as it was.
    Id intern(std::string_view leaf, std::uint64_t hash);

    // The leaf of `id`.
    std::string_view view(Id id) const {
        const auto* head = reinterpret_cast<const unsigned char*>(start(id));
        std::size_t length = head[0] & long_length;
        const unsigned char* bytes = head + 1;
        if (length == long_length) {
            length = bytes[0] | static_cast<std::size_t>(bytes[1]) << 8;
            bytes += 2;
        }
        return {reinterpret_cast<const char*>(bytes), length};
    }
    // Whether every byte of the leaf of `id` is ASCII.
    bool is_ascii(Id id) const { return (static_cast<unsigned char>(*start(id)) & not_ascii) == 0; }

    // Releases the table by which intern() finds a leaf, once the pool is
    // complete; intern() makes it again if called later.
    void stop_interning() { table_.clear(); }
    // Releases every leaf.
    void clear();

private:
    static constexpr std::size_t block_size = std::size_t{1} << 16;
    static constexpr unsigned char not_ascii = 0x80;
    static constexpr unsigned char long_length = 0x7F;

    const char* start(Id id) const { return blocks_[id >> 16].get() + (id & 0xFFFF); }

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;  // of the last block
    IdTable table_;         // while interning
};

}  // namespace orvane
