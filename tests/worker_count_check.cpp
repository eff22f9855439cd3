// The worker-count policy of the walk (index/worker_count.hpp) on a table of
// progress sequences: each case is a run of epochs, each with the time it
// took, the entries read, how busy the workers were and how much of that
// busy time they ran or waited, and the number of workers that the policy
// must want after it. The figures are what a walk would hand the policy
// (the process's CPU time and waits among them); no clock is read. Exits
// with 1 on the first case that goes otherwise. tests/test_parallel.py runs
// it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "walk/worker_count.hpp"

namespace {

using orvane::walk::WorkerCount;

struct Epoch {
    double milliseconds;  // since the last one
    std::uint64_t entries;
    double busy;       // the share of the workers' time with a task
    double running;    // of that busy time, the share on a CPU; below 0 where unknown
    double waits;      // each worker's waits for anything but a task; below 0 where unknown
    unsigned workers;  // that the policy must want after the epoch
    bool threads_refused = false;  // a thread could not be started before it
};

struct Case {
    const char* what;
    unsigned cpus;
    unsigned most;
    std::vector<Epoch> epochs;
};

// Epochs after the helpers joined: ten milliseconds each.
Epoch warm(std::uint64_t entries, unsigned workers) {
    return {10, entries, 1.0, 0.95, 10, workers};
}
Epoch cold(std::uint64_t entries, unsigned workers) { return {10, entries, 0.9, 0.3, 20, workers}; }
const Epoch joining{1, 64, 1.0, 0.95, 0, 4};

std::vector<Epoch> then(std::vector<Epoch> first, const std::vector<Epoch>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

const std::vector<Case> cases = {
    {"a small tree is done before helpers join", 4, 64, {{0.5, 100, 1.0, 0.95, 0, 1}}},
    {"helpers join after a millisecond and 64 entries, one per CPU", 4, 64, {joining}},
    {"no helper before 64 entries, unless ten milliseconds have passed",
     4,
     64,
     {{1, 20, 1.0, 0.95, 0, 1}, {9, 0, 1.0, 0.95, 0, 4}}},
    {"workers that run stay as many as the CPUs", 4, 64,
     then({joining}, {warm(100, 4), warm(100, 4), warm(100, 4), warm(100, 4)})},
    {"workers that wait on the storage double, while each doubling pays, up to the most", 4, 64,
     then({joining}, {cold(100, 4), cold(100, 8), cold(200, 16), cold(400, 32), cold(800, 64),
                      cold(1600, 64)})},
    {"a doubling that does not pay puts the next try off, twice as long each time", 4, 64,
     then({joining}, {cold(100, 4), cold(100, 8), cold(100, 8), cold(100, 8), cold(100, 16),
                      cold(100, 16), cold(100, 16), cold(100, 16), cold(100, 16), cold(100, 32)})},
    {"workers that lack tasks do not grow", 4, 64,
     then({joining},
          {{10, 100, 0.5, 0.3, 20, 4}, {10, 100, 0.5, 0.3, 20, 4}, {10, 100, 0.5, 0.3, 20, 4}})},
    {"workers that seldom wait, as a warm walk's page faults make them, do not grow", 4, 64,
     then({joining},
          {{10, 100, 0.9, 0.3, 1, 4}, {10, 100, 0.9, 0.3, 1, 4}, {10, 100, 0.9, 0.3, 1, 4}})},
    {"where the process's CPU time is unknown, the walk does not grow", 4, 64,
     then({joining},
          {{10, 100, 0.9, -1, 20, 4}, {10, 100, 0.9, -1, 20, 4}, {10, 100, 0.9, -1, 20, 4}})},
    {"where the waits are unknown, CPU time and tasks decide", 4, 64,
     then({joining}, {{10, 100, 0.9, 0.3, -1, 4}, {10, 100, 0.9, 0.3, -1, 8}})},
    {"an epoch of too few entries waits for more, up to a tenth of a second", 4, 64,
     then({joining}, {cold(10, 4), {90, 100, 0.9, 0.3, 20, 4}, cold(100, 8)})},
    {"once a thread could not be started, no more are tried", 4, 64,
     then({joining}, {cold(100, 4), {10, 100, 0.9, 0.3, 20, 4, true}, cold(200, 4), cold(400, 4)})},
    {"on one CPU, workers join only to wait on the storage",
     1,
     64,
     {{1, 64, 1.0, 0.95, 0, 1}, cold(100, 1), cold(100, 2), cold(200, 4)}},
};

// Runs one case; returns what went wrong, or nothing.
std::string run(const Case& tried) {
    WorkerCount count(tried.most);
    count.learn_cpus(tried.cpus);
    WorkerCount::Progress now{0, 0, 0, 0, 0, 0};
    unsigned workers = 1;
    for (std::size_t at = 0; at < tried.epochs.size(); ++at) {
        const Epoch& epoch = tried.epochs[at];
        if (epoch.threads_refused) count.stop_growing();
        const auto span = static_cast<std::int64_t>(epoch.milliseconds * 1e6);
        const std::int64_t time = span * workers;
        const auto busy = static_cast<std::int64_t>(static_cast<double>(time) * epoch.busy);
        now.elapsed += span;
        now.worker_time += time;
        now.idle_time += time - busy;
        now.entries += epoch.entries;
        if (epoch.running < 0 || now.cpu < 0) {
            now.cpu = -1;
        } else {
            now.cpu += static_cast<std::int64_t>(static_cast<double>(busy) * epoch.running);
        }
        if (epoch.waits < 0 || now.waits < 0) {
            now.waits = -1;
        } else {
            now.waits += static_cast<std::int64_t>(epoch.waits * workers);
        }
        if (count.has_seen_enough(now.elapsed, now.entries)) workers = count.look(now, workers);
        if (workers != epoch.workers) {
            return "after epoch " + std::to_string(at + 1) + ": " + std::to_string(workers) +
                   " workers, not " + std::to_string(epoch.workers);
        }
    }
    return {};
}

}  // namespace

int main() {
    int wrong = 0;
    for (const Case& tried : cases) {
        const std::string what = run(tried);
        std::printf("%s: %s\n", tried.what, what.empty() ? "right" : what.c_str());
        if (!what.empty()) ++wrong;
    }
    return wrong == 0 ? 0 : 1;
}
