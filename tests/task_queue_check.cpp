// A worker's queue of tasks (index/walk/task_queue.hpp) on a table of cases:
// each case pushes listings (each found by a parent) and batches, takes from
// the queue as its owner or as a thief, and must get the tasks named in
// order, or none; a batch may be taken back by its reader meanwhile, and the
// queue must then pass it over. Exits with 1 on the first case that goes
// otherwise. tests/test_parallel.py runs it.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "walk/task_queue.hpp"

namespace {

using orvane::walk::Task;
using orvane::walk::TaskQueue;

struct Named final : Task {
    explicit Named(Kind kind) : Task(kind) {}
};

// A step: "listing X by F" pushes listing X found by F; "batch P" pushes a
// batch; "claim P" has its reader take batch P back; "pop X" and "steal X" take
// X, "pop -" and "steal -" take none; "waiting N" checks the count.
struct Case {
    const char* what;
    std::vector<std::string> steps;
};

const std::vector<Case> cases = {
    {"an empty queue gives nothing", {"waiting 0", "pop -", "steal -"}},
    {"the owner takes a parent's listings first found first",
     {"listing a by F", "listing b by F", "listing c by F", "waiting 3", "pop a", "pop b", "pop c",
      "pop -", "waiting 0"}},
    {"a thief takes a parent's listings first found first too",
     {"listing a by F", "listing b by F", "steal a", "steal b", "steal -"}},
    {"the owner takes the deepest parent's, a thief the shallowest's",
     {"listing a by F", "listing b by F", "listing x by G", "listing y by G", "pop x", "steal a",
      "pop y", "pop b", "pop -"}},
    {"a parent that found more after it was emptied stands on top again",
     {"listing a by F", "pop a", "listing x by G", "listing b by F", "steal x", "pop b", "pop -"}},
    {"batches come before listings, the one handed over last first",
     {"listing a by F", "batch p", "batch q", "waiting 3", "steal q", "pop p", "pop a", "steal -"}},
    {"a batch that its reader took back is passed over",
     {"batch p", "batch q", "claim q", "waiting 1", "pop p", "pop -", "steal -", "waiting 0"}},
    {"a queue of batches taken back by their reader is empty",
     {"batch p", "claim p", "listing a by F", "steal a", "steal -", "pop -"}},
};

int run(const Case& test) {
    TaskQueue queue;
    std::map<std::string, Named*> tasks;
    std::vector<Named*> made;
    const auto task = [&](const std::string& name, Task::Kind kind) -> Named& {
        Named*& at = tasks[name];
        if (at == nullptr) {
            at = new Named(kind);
            made.push_back(at);
        }
        return *at;
    };
    const auto name_of = [&](const Task* found) {
        for (const auto& [name, named] : tasks) {
            if (named == found) return name;
        }
        return std::string(found == nullptr ? "-" : "?");
    };
    int wrong = 0;
    for (const std::string& step : test.steps) {
        const std::size_t space = step.find(' ');
        const std::string verb = step.substr(0, space);
        const std::string rest = step.substr(space + 1);
        std::string got = rest;
        if (verb == "listing") {
            const std::size_t by = rest.find(" by ");
            queue.push_listing(task(rest.substr(0, by), Task::Kind::listing),
                               task(rest.substr(by + 4), Task::Kind::listing));
        } else if (verb == "batch") {
            queue.push_batch(task(rest, Task::Kind::batch));
        } else if (verb == "claim") {
            Named& batch = task(rest, Task::Kind::batch);
            if (!TaskQueue::claim(batch)) got = "claimed already";
            queue.taken_back();
        } else if (verb == "pop") {
            got = name_of(queue.pop());
        } else if (verb == "steal") {
            got = name_of(queue.steal());
        } else if (verb == "waiting") {
            got = std::to_string(queue.waiting());
        }
        if (got != rest) {
            std::printf("%s: at \"%s\", got %s\n", test.what, step.c_str(), got.c_str());
            ++wrong;
            break;
        }
    }
    for (Named* named : made) delete named;
    return wrong;
}

}  // namespace

int main() {
    int wrong = 0;
    for (const Case& test : cases) wrong += run(test);
    std::printf("%zu cases, %d wrong\n", cases.size(), wrong);
    return wrong == 0 ? 0 : 1;
}
