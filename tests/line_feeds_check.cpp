// Runs every line-feed kernel that this CPU can run on one table of cases,
// and says for each kernel whether every count was right. Each case is
// copied to the very end of a heap block of its own, at several offsets from
// an aligned address, so that a sanitizer build sees a read past the end.
// Exits with 1 on any wrong count. tests/test_line_count.py runs it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lines/line_feeds.hpp"

namespace {

struct Case {
    std::string name;
    std::vector<char> bytes;
    std::uint64_t line_feeds;
};

std::vector<char> filled(std::size_t size, char byte) { return std::vector<char>(size, byte); }

// The widest vector is 64 bytes; a kernel takes four vectors at a time and
// sums its byte lanes every 255 such steps: sizes and places around
// multiples of 16, 32 and 64 bytes, of four vectors, and of 255 steps.
std::vector<std::size_t> boundaries() {
    std::vector<std::size_t> places;
    for (std::size_t place = 0; place <= 300; ++place) places.push_back(place);
    for (const std::size_t width : {16, 32, 64}) {
        for (const std::size_t vectors : {255, 256, 510, 4 * 255, 4 * 256, 8 * 255}) {
            for (std::size_t near = vectors * width - 2; near <= vectors * width + 2; ++near) {
                places.push_back(near);
            }
        }
    }
    return places;
}

std::vector<Case> cases() {
    std::vector<Case> all;
    const std::vector<std::size_t> places = boundaries();
    for (const std::size_t size : places) {
        all.push_back({"only line feeds, " + std::to_string(size), filled(size, '\n'), size});
        all.push_back({"no line feed, " + std::to_string(size), filled(size, 'x'), 0});
    }
    const std::size_t long_size = 8 * 256 * 64 + 7;
    for (const std::size_t place : places) {
        if (place >= long_size) continue;
        Case one{"one line feed at " + std::to_string(place), filled(long_size, 'x'), 1};
        one.bytes[place] = '\n';
        all.push_back(one);
        Case all_but_one{"all but one at " + std::to_string(place), filled(long_size, '\n'),
                         long_size - 1};
        all_but_one.bytes[place] = 'x';
        all.push_back(all_but_one);
    }
    // Every byte value, over and over: only 10 is a line feed, not 10 with
    // its top bit set (138), nor a byte one bit away from it.
    Case values{"every byte value", {}, 0};
    for (int round = 0; round < 300; ++round) {
        for (int value = 0; value < 256; ++value) {
            values.bytes.push_back(static_cast<char>(value));
            if (value == '\n') ++values.line_feeds;
        }
    }
    all.push_back(values);
    return all;
}

// The count of `kernel` over the case's bytes, placed `offset` bytes past an
// aligned address and ending where their heap block ends.
std::uint64_t count_at(const orvane::LineFeedKernel& kernel, const Case& tried,
                       std::size_t offset) {
    const std::size_t size = tried.bytes.size();
    const auto block = std::make_unique<char[]>(offset + size);
    if (size > 0) std::memcpy(block.get() + offset, tried.bytes.data(), size);
    return kernel.count(block.get() + offset, size);
}

// Runs every case at every offset; prints what went wrong. True when all
// were right.
bool check(const orvane::LineFeedKernel& kernel, const std::vector<Case>& table) {
    int wrong = 0;
    for (const Case& tried : table) {
        for (const std::size_t offset : {0, 1, 17, 33, 63}) {
            const std::uint64_t got = count_at(kernel, tried, offset);
            if (got != tried.line_feeds && ++wrong <= 10) {
                std::printf("%s: %s, at offset %zu: %llu line feeds, not %llu\n", kernel.name,
                            tried.name.c_str(), offset, static_cast<unsigned long long>(got),
                            static_cast<unsigned long long>(tried.line_feeds));
            }
        }
    }
    std::printf("%s: %zu cases, %s\n", kernel.name, table.size(), wrong ? "WRONG" : "right");
    return wrong == 0;
}

}  // namespace

int main() {
    const std::vector<Case> table = cases();
    bool right = true;
    for (const orvane::LineFeedKernel& kernel : orvane::line_feed_kernels()) {
        if (kernel.usable) {
            right = check(kernel, table) && right;
        } else {
            std::printf("%s: not run, this CPU lacks it\n", kernel.name);
        }
    }
    return right ? 0 : 1;
}
