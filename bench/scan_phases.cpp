// Times a scan's walk apart from what follows it (the placing of the
// records, the index, the store taking them), on the CPUs that this program
// may run on: the walk alone, with the scan's own visitor, and the whole of
// populate_data, from an empty store, which does the same work up to the
// walk's end. Prints, in milliseconds, the best of REPEAT runs of each,
// taken in turn:
//
//     scan_phases ROOT [REPEAT]
//     -> files 129065 walk 142.1 scan 146.3 after 4.2 after/scan 0.029
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "file_index.hpp"
#include "names/names.hpp"
#include "system/interruption.hpp"
#include "walk/tree_walk.hpp"
#include "walk/walk_visitor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: scan_phases ROOT [REPEAT]\n");
        return 2;
    }
    const fs::path root(argv[1]);
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 5;
    double walk = 1e300;
    double scan = 1e300;
    std::size_t files = 0;
    for (int round = 0; round <= repeat; ++round) {  // the first warms the caches
        {
            Interruption interruption({});
            const auto names = std::make_unique<Names>();
            const walk::RecordLoader visitor(root, interruption);
            const auto start = std::chrono::steady_clock::now();
            const walk::WalkResult found = walk::walk(root, visitor, interruption, *names);
            if (round > 0) walk = std::min(walk, milliseconds_since(start));
            files = found.size();
        }
        populate_data("");  // empties the store, outside the time
        const auto start = std::chrono::steady_clock::now();
        if (populate_data(argv[1]) != scan_status::ok) {
            std::fprintf(stderr, "the scan of %s failed\n", argv[1]);
            return 1;
        }
        if (round > 0) scan = std::min(scan, milliseconds_since(start));
    }
    std::printf("files %zu walk %.1f scan %.1f after %.1f after/scan %.3f\n", files, walk, scan,
                scan - walk, (scan - walk) / scan);
    return 0;
}
