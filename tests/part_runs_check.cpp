// How a count in parts hands its parts out (index/lines/part_runs.hpp):
// the order in which one worker that is left alone takes them, on a table
// of cases, and, with many threads taking at once, that every part is taken
// exactly once, whichever workers start. Exits with 1 on the first case that
// goes otherwise. tests/test_line_count.py runs it.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lines/part_runs.hpp"

namespace {

using orvane::PartRuns;

struct Order {
    const char* what;
    std::size_t parts;
    unsigned workers;
    unsigned taker;
    std::vector<std::size_t> taken;
};

// A worker alone reads its own run in order, then the later half of the
// longest run left, middle part first, and so on down to single parts.
const std::vector<Order> orders = {
    {"one worker takes every part in order", 5, 1, 0, {0, 1, 2, 3, 4}},
    {"the first of two, alone", 10, 2, 0, {0, 1, 2, 3, 4, 7, 8, 9, 6, 5}},
    {"the last of two, alone", 10, 2, 1, {5, 6, 7, 8, 9, 2, 3, 4, 1, 0}},
    {"the longest run is split first", 9, 3, 0, {0, 1, 2, 4, 5, 7, 8, 3, 6}},
    {"more workers than parts", 2, 4, 3, {1, 0}},
    {"no parts", 0, 3, 1, {}},
};

std::string listed(const std::vector<std::size_t>& parts) {
    std::string text;
    for (const std::size_t part : parts) text += (text.empty() ? "" : " ") + std::to_string(part);
    return "[" + text + "]";
}

bool check(const Order& order) {
    PartRuns runs(order.parts, order.workers);
    std::vector<std::size_t> taken;
    for (std::size_t part; (part = runs.take(order.taker)) != runs.none();) {
        taken.push_back(part);
        if (taken.size() > order.parts) break;
    }
    if (taken == order.taken) return true;
    std::printf("%s: took %s, not %s\n", order.what, listed(taken).c_str(),
                listed(order.taken).c_str());
    return false;
}

// `started` of `workers` threads (those that fail to start stand for the
// rest) take parts until none is left; each part must come out once.
bool check_shared(std::size_t parts, unsigned workers, unsigned started, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        PartRuns runs(parts, workers);
        std::vector<std::atomic<int>> times(parts);
        std::vector<std::thread> threads;
        for (unsigned worker = 0; worker < started; ++worker) {
            threads.emplace_back([&, worker] {
                for (std::size_t part; (part = runs.take(worker)) != runs.none();) {
                    times[part].fetch_add(1, std::memory_order_relaxed);
                    if (part % (worker + 2) == 0) std::this_thread::yield();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (std::size_t part = 0; part < parts; ++part) {
            if (times[part].load() != 1) {
                std::printf("%zu parts, %u of %u workers: part %zu taken %d times\n", parts,
                            started, workers, part, times[part].load());
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int main() {
    for (const Order& order : orders) {
        if (!check(order)) return 1;
    }
    struct Shared {
        std::size_t parts;
        unsigned workers, started;
    };
    const Shared shared[] = {{1, 1, 1},    {7, 8, 8},    {125, 8, 8},   {125, 8, 3},
                             {1000, 8, 8}, {1000, 8, 1}, {16384, 8, 8}, {3, 2, 2}};
    for (const Shared& each : shared) {
        if (!check_shared(each.parts, each.workers, each.started, each.parts > 1000 ? 20 : 200)) {
            return 1;
        }
    }
    std::printf("every case right\n");
    return 0;
}
