// The shape that every vector kernel of line_feeds.hpp shares: compare a
// vector of bytes with line feeds, add each match to its byte lane, and sum
// the lanes into the count before any of them can pass 255.
//
// Each kernel's file includes this and is compiled for its own instruction
// set. Everything here has internal linkage, and it calls no inline function
// of another header, so no code built for a wider set than the CPU's can
// stand in for a function of the same name elsewhere in the program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::kernels {
namespace {

// `Lanes` has a vector `type`, zero(), add_line_feeds(lanes, bytes), which
// adds 1 to each byte lane whose byte at `bytes` is a line feed, and
// sum(lanes), the total of the byte lanes.
template <class Lanes>
std::uint64_t count_in_lanes(const char* data, std::size_t size) {
    constexpr std::size_t width = sizeof(typename Lanes::type);
    constexpr std::size_t most_rounds = 255;  // a byte lane holds at most 255
    std::uint64_t count = 0;
    std::size_t offset = 0;
    while (size - offset >= width) {
        std::size_t rounds = (size - offset) / width;
        if (rounds > most_rounds) rounds = most_rounds;
        typename Lanes::type lanes = Lanes::zero();
        for (std::size_t round = 0; round < rounds; ++round, offset += width) {
            lanes = Lanes::add_line_feeds(lanes, data + offset);
        }
        count += Lanes::sum(lanes);
    }
    for (; offset < size; ++offset) count += data[offset] == '\n' ? 1 : 0;
    return count;
}

}  // namespace
}  // namespace orvane::kernels
