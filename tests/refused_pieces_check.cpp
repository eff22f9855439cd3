// The core's pieces with their memory refused, one mode a run, each
// printing what the core made of it:
//
//   refused_pieces_check sort-without-ranks ROOT
//     scans ROOT with no memory for the directories' ranks, which the sort
//     by name then does without, and prints each record's size and name,
//     NUL after it, in that order (tests/test_properties.py);
//   refused_pieces_check line-count-without-memory PATH
//     counts the lines of PATH with every allocation refused, and prints the
//     count (tests/test_line_count.py).
//
// Both run on one CPU, so that no thread starts. Exits with 2 for arguments
// it cannot follow, and with 3 where the ranks took no allocation to refuse.
#include <cstdio>
#include <cstring>

#include "file_index.hpp"
#include "refusing_allocator.hpp"

namespace {

// Scans `root` with no memory for the directories' ranks, which the sort by
// name then does without, and prints each record's size and name, NUL
// after it, in that order. Exits with 3 when nothing was refused.
int sort_without_ranks(const char* root) {
    refused_inside = "make_room_for_ranks";
    orvane::populate_data(root);
    refused_inside = nullptr;
    if (refused == 0) {
        std::printf("the ranks took no allocation\n");
        return 3;
    }
    orvane::sort_file_on_name();
    for (std::int32_t at = 0; at < orvane::get_file_count(); ++at) {
        const char* name = orvane::get_file_name(at);
        std::printf("%lld %s", static_cast<long long>(orvane::get_file_size(at)), name);
        std::fputc('\0', stdout);
    }
    return 0;
}

// Counts the lines of `path` with every allocation refused, and prints the
// count.
int line_count_without_memory(const char* path) {
    allocations_left = 0;
    refusing_the_rest = true;
    const std::int32_t lines = orvane::line_count(path);
    allocations_left = -1;
    std::printf("%d\n", lines);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    inside("");  // loads what a backtrace needs, before any refusal
    confine_to_one_cpu();
    if (argc == 3 && std::strcmp(argv[1], "sort-without-ranks") == 0) {
        return sort_without_ranks(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "line-count-without-memory") == 0) {
        return line_count_without_memory(argv[2]);
    }
    std::fprintf(stderr,
                 "usage: refused_pieces_check sort-without-ranks ROOT\n"
                 "       refused_pieces_check line-count-without-memory PATH\n");
    return 2;
}
