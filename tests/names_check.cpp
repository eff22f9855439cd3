// The names' tables under many threads at once (index/names/): 16 threads
// intern the same leaves, and the same directories, each in an order of its
// own, many of them over and over, as a walk's workers meet them. Each leaf
// and each directory must get one id, whichever thread met it first; every
// id must read back its own bytes, and a directory its parent and its path;
// and no two must share an id. Before them, the names' hash must be the
// same whatever pieces a name's bytes come in. Exits with 1 on the first
// that goes otherwise. tests/test_parallel.py runs it.
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "names/name_hash.hpp"
#include "names/names.hpp"

namespace {

using orvane::DirectoryTable;
using orvane::LeafPool;
using orvane::NameMemory;
using orvane::Names;

constexpr unsigned threads = 16;
constexpr std::size_t leaf_count = 20000;

// Leaves of every length class: short, 127 bytes and more (a longer head),
// bytes above 0x7F, and many that differ only at the end.
std::vector<std::string> make_leaves() {
    std::vector<std::string> leaves;
    for (std::size_t at = 0; at < leaf_count; ++at) {
        std::string leaf = "leaf-" + std::to_string(at);
        if (at % 7 == 0) leaf += std::string(130 + at % 50, 'x');
        if (at % 11 == 0) leaf += "\xc3\xa9";
        leaves.push_back(leaf);
    }
    return leaves;
}

// Directories as (parent's index, name): a few levels, parents first, the
// same names under many parents; names of every length class, some with
// bytes above 0x7F, as the leaves have.
struct Planned {
    std::size_t parent;  // into the plan; 0 is the root
    std::string name;
};
std::vector<Planned> make_directories() {
    std::vector<Planned> plan{{0, ""}};
    for (std::size_t at = 1; at < 4000; ++at) {
        std::string name = "d" + std::to_string(at % 40);
        if (at % 40 == 7) name += std::string(125 + at % 3, 'y');  // 127 to 129 bytes
        if (at % 40 == 11) name += "\xc3\xa9";
        plan.push_back({at < 40 ? 0 : at / 40, name});
    }
    return plan;
}

// Names of 0 to 40 bytes, every byte value among them, each hashed whole,
// in two pieces and in three at every place, against a byte at a time.
int check_hash_pieces() {
    using orvane::NameHash;
    std::mt19937 random(7);
    for (std::size_t size = 0; size <= 40; ++size) {
        std::string name(size, '\0');
        for (char& byte : name) byte = static_cast<char>(random());
        NameHash by_bytes;
        for (const char byte : name) by_bytes.add(byte);
        const std::uint64_t expected = by_bytes.value();
        const std::string_view whole = name;
        for (std::size_t first = 0; first <= size; ++first) {
            for (std::size_t second = first; second <= size; ++second) {
                const std::uint64_t pieces = NameHash()
                                                 .add(whole.substr(0, first))
                                                 .add(whole.substr(first, second - first))
                                                 .add(whole.substr(second))
                                                 .value();
                if (pieces != expected || NameHash().add(whole).value() != expected) {
                    std::printf("a name of %zu bytes hashes otherwise in pieces at %zu, %zu\n",
                                size, first, second);
                    return 1;
                }
            }
        }
    }
    return 0;
}

std::string path_of(const std::vector<Planned>& plan, std::size_t at) {
    if (at == 0) return "";
    const std::string above = path_of(plan, plan[at].parent);
    return above.empty() ? plan[at].name : above + "/" + plan[at].name;
}

}  // namespace

int main() {
    if (check_hash_pieces() != 0) return 1;
    const std::vector<std::string> leaves = make_leaves();
    const std::vector<Planned> plan = make_directories();
    Names names;
    names.share_between_threads();
    std::vector<std::vector<LeafPool::Id>> leaf_ids(threads,
                                                    std::vector<LeafPool::Id>(leaves.size()));
    std::vector<std::vector<DirectoryTable::Id>> directory_ids(
        threads, std::vector<DirectoryTable::Id>(plan.size()));
    std::vector<std::thread> running;
    for (unsigned thread = 0; thread < threads; ++thread) {
        running.emplace_back([&, thread] {
            NameMemory::Writer writer(thread == 0);
            LeafPool::Recent recent;
            std::mt19937 random(thread);
            std::vector<std::size_t> order(leaves.size());
            for (std::size_t at = 0; at < order.size(); ++at) order[at] = at;
            for (int round = 0; round < 3; ++round) {
                std::shuffle(order.begin(), order.end(), random);
                for (const std::size_t at : order) {
                    const std::string& leaf = leaves[at];
                    leaf_ids[thread][at] =
                        names.leaves.intern(leaf, LeafPool::hash_of(leaf), writer, recent);
                }
            }
            // Parents first, as a walk finds them, each thread in its own
            // order among those whose parents it has.
            std::vector<DirectoryTable::Id>& ids = directory_ids[thread];
            ids[0] = DirectoryTable::root;
            std::vector<std::size_t> rest(plan.size() - 1);
            for (std::size_t at = 0; at < rest.size(); ++at) rest[at] = at + 1;
            std::shuffle(rest.begin(), rest.end(), random);
            std::stable_sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) {
                return plan[a].parent < plan[b].parent;
            });
            for (const std::size_t at : rest) {
                ids[at] = names.directories.intern(ids[plan[at].parent], plan[at].name, writer);
            }
        });
    }
    for (std::thread& thread : running) thread.join();

    int wrong = 0;
    std::set<LeafPool::Id> distinct_leaves;
    for (std::size_t at = 0; at < leaves.size() && wrong == 0; ++at) {
        const LeafPool::Id id = leaf_ids[0][at];
        for (unsigned thread = 1; thread < threads; ++thread) {
            if (leaf_ids[thread][at] != id) {
                std::printf("leaf %zu has two ids\n", at);
                ++wrong;
            }
        }
        const bool ascii = leaves[at].find('\xc3') == std::string::npos;
        if (names.leaves.view(id) != leaves[at] || names.leaves.is_ascii(id) != ascii) {
            std::printf("leaf %zu reads back otherwise\n", at);
            ++wrong;
        }
        distinct_leaves.insert(id);
    }
    if (wrong == 0 && distinct_leaves.size() != leaves.size()) {
        std::printf("%zu leaves share ids\n", leaves.size() - distinct_leaves.size());
        ++wrong;
    }
    std::set<DirectoryTable::Id> distinct_directories;
    for (std::size_t at = 0; at < plan.size() && wrong == 0; ++at) {
        const DirectoryTable::Id id = directory_ids[0][at];
        for (unsigned thread = 1; thread < threads; ++thread) {
            if (directory_ids[thread][at] != id) {
                std::printf("directory %zu has two ids\n", at);
                ++wrong;
            }
        }
        const std::string path = path_of(plan, at);
        std::string written(names.directories.path_size(id), '\0');
        names.directories.write_path(id, written.data());
        const bool ascii = path.find('\xc3') == std::string::npos;
        if (written != path || names.directories.name(id) != plan[at].name ||
            names.directories.is_ascii(id) != ascii ||
            (at > 0 && names.directories.parent(id) != directory_ids[0][plan[at].parent])) {
            std::printf("directory %zu reads back otherwise\n", at);
            ++wrong;
        }
        distinct_directories.insert(id);
    }
    if (wrong == 0 &&
        (distinct_directories.size() != plan.size() || names.directories.size() != plan.size())) {
        std::printf("directories share ids, or more were added\n");
        ++wrong;
    }
    std::printf("%u threads: %zu leaves, %zu directories, %d wrong\n", threads, leaves.size(),
                plan.size(), wrong);
    return wrong == 0 ? 0 : 1;
}
