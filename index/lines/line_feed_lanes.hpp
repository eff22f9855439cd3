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

// Keeps the four vectors each in the one register, step after step. Without
// this GCC gives each add's result a register of its own and copies it back,
// two moves to each add: a block that the last read left in the CPU's cache
// was counted 15 to 65 % slower than a loop that only loads it, and is now
// counted within a few percent of that loop.
template <typename Vector>
inline void stay_in_registers([[maybe_unused]] Vector& first, [[maybe_unused]] Vector& second,
                              [[maybe_unused]] Vector& third, [[maybe_unused]] Vector& fourth) {
#if defined(__GNUC__)
    asm("" : "+v"(first), "+v"(second), "+v"(third), "+v"(fourth));
#endif
}

// `Lanes` has a vector `type`, zero(), add_line_feeds(lanes, bytes), which
// adds 1 to each byte lane whose byte at `bytes` is a line feed, and
// sum(lanes), the total of the byte lanes.
//
// Four vectors of lanes take the bytes in turn, so that each add waits on
// its own vector's last add only: a CPU runs them side by side, and counts a
// block that the last read left in its cache in a fraction of the read's
// time. What is left over is counted a vector, then a byte, at a time.
template <class Lanes>
std::uint64_t count_in_lanes(const char* data, std::size_t size) {
    using Vector = typename Lanes::type;
    constexpr std::size_t width = sizeof(Vector);
    constexpr std::size_t step = 4 * width;
    constexpr std::size_t most_rounds = 255;  // a byte lane holds at most 255
    std::uint64_t count = 0;
    std::size_t offset = 0;
    while (size - offset >= step) {
        std::size_t rounds = (size - offset) / step;
        if (rounds > most_rounds) rounds = most_rounds;
        Vector first = Lanes::zero(), second = first, third = first, fourth = first;
        for (std::size_t round = 0; round < rounds; ++round, offset += step) {
            first = Lanes::add_line_feeds(first, data + offset);
            second = Lanes::add_line_feeds(second, data + offset + width);
            third = Lanes::add_line_feeds(third, data + offset + 2 * width);
            fourth = Lanes::add_line_feeds(fourth, data + offset + 3 * width);
            stay_in_registers(first, second, third, fourth);
        }
        stay_in_registers(first, second, third, fourth);
        count += Lanes::sum(first) + Lanes::sum(second) + Lanes::sum(third) + Lanes::sum(fourth);
    }
    Vector rest = Lanes::zero();  // fewer than four vectors
    for (; size - offset >= width; offset += width)
        rest = Lanes::add_line_feeds(rest, data + offset);
    count += Lanes::sum(rest);
    for (; offset < size; ++offset) count += data[offset] == '\n' ? 1 : 0;
    return count;
}

}  // namespace
}  // namespace orvane::kernels
