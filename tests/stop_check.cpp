// A scan stopped at each of its checks in turn, built to keep at most
// 20,000 records after a stop (ORVANE_KEPT_AFTER_STOP), on a tree of 40,000
// files, which the store places in three pieces: the check asks to stop on
// its first call, then on its second, and so on, until a scan ends before
// the call that would stop it. Stops come while the tree is walked, and, on
// the last calls, once the walk is done and the store is being filled.
// Every stopped scan must report the stop and leave a prefix of the whole
// scan's records in walk order, of 20,000 records at most, each of them
// found by its name; the stop must come soon in the filling too, which
// would otherwise keep all that the walk found. On one CPU, then on all.
// Exits with 1 when a store is wrong. tests/test_interrupt.py runs it.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "file_index.hpp"
#include "generated_tree.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t most_kept = 20000;

std::vector<std::string> stored() {
    std::vector<std::string> names;
    for (std::int32_t at = 0; at < orvane::get_file_count(); ++at) {
        names.emplace_back(orvane::get_file_name(at));
    }
    return names;
}

// Asks to stop on its `stop_on`-th call.
struct CountedCheck {
    int calls = 0;
    int stop_on = 0;
    static bool should_stop(void* context) {
        auto& check = *static_cast<CountedCheck*>(context);
        return ++check.calls == check.stop_on;
    }
};

// Scans `root` stopped at each check in turn; how many stores were wrong.
int stops_in_turn(const std::string& root, const std::vector<std::string>& all, const char* where) {
    int wrong = 0;
    int stopped = 0;
    for (int stop_on = 1;; ++stop_on) {
        CountedCheck check{0, stop_on};
        const std::int32_t status =
            orvane::populate_data(root.c_str(), {&CountedCheck::should_stop, &check});
        if (status == orvane::scan_status::ok && check.calls < stop_on) break;
        ++stopped;
        const std::vector<std::string> names = stored();
        std::string what;
        if (status != orvane::scan_status::stopped) what = "status " + std::to_string(status);
        if (names.size() > most_kept) what = "kept " + std::to_string(names.size()) + " records";
        for (std::size_t at = 0; what.empty() && at < names.size(); ++at) {
            if (names[at] != all[at]) what = "not a prefix in walk order";
        }
        for (const std::string& name : names) {
            if (what.empty() && orvane::search_file(name.c_str()) < 0) what = name + " not found";
        }
        if (!what.empty()) {
            std::printf("%s, stopped on check %d: %s\n", where, stop_on, what.c_str());
            ++wrong;
        }
    }
    std::printf("%s: %d scans stopped\n", where, stopped);
    return stopped == 0 ? wrong + 1 : wrong;
}

}  // namespace

int main() {
    const fs::path folder = temporary_folder("orvane-stop-check");
    const std::string root = (folder / "root").string();
    make_files(root, 40000, [](int file) { return file % 1000; });
    if (orvane::populate_data(root.c_str()) != orvane::scan_status::ok) return 2;
    const std::vector<std::string> all = stored();

    cpu_set_t every;
    sched_getaffinity(0, sizeof every, &every);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    int wrong = stops_in_turn(root, all, "one CPU");
    sched_setaffinity(0, sizeof every, &every);
    wrong += stops_in_turn(root, all, "all CPUs");
    fs::remove_all(folder);
    return wrong == 0 ? 0 : 1;
}
