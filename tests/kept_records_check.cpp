// A store that keeps the block of its records for the next scan from a few
// kilobytes on (ORVANE_KEPT_RECORDS_BYTES, index/store/store.cpp), as the
// module does from tens of megabytes. A scan of 6,000 files is followed by
// one of as many, of fewer on either side of half of them, and of more: each
// must come out whole, in walk order, with the sizes of its own files and
// every name found; the first two place their records in the block of the
// scan before. And a scan of 31,000 files that follows one of 60,000 must
// leave the process holding what it holds when it follows a scan of an
// empty tree: the pages beyond its records are given back (not compared in
// a sanitizer's build). Exits with 1 when a store is wrong.
// tests/test_store.py runs it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_index.hpp"
#include "generated_tree.hpp"

namespace {

namespace fs = std::filesystem;

// The size of file f<i> of a tree whose files are `seed` apart in size.
std::int64_t size_of(int file, int seed) { return file % 13 + seed; }

fs::path tree(const fs::path& base, int files, int seed) {
    const fs::path root = base / (std::to_string(files) + "-" + std::to_string(seed));
    if (!fs::exists(root))
        make_files(root, files, [seed](int file) { return size_of(file, seed); });
    return root;
}

// What is wrong with the store that a scan of `root`, of `files` files of
// `seed`, left: empty when nothing is.
std::string wrong_after(const fs::path& root, int files, int seed) {
    std::vector<std::string> order;
    walk_order(root, "", order);
    if (orvane::get_file_count() != files) return "not every file loaded";
    for (int at = 0; at < files; ++at) {
        const std::string name = orvane::get_file_name(at);
        if (name != order[static_cast<std::size_t>(at)]) return "not in walk order";
        const std::int64_t size = size_of(std::stoi(name.substr(name.rfind('f') + 1)), seed);
        if (orvane::get_file_size(at) != size || orvane::search_file(name.c_str()) != size) {
            return name + " not of its own size";
        }
    }
    return {};
}

int check_after(const fs::path& base, int files) {
    orvane::populate_data(tree(base, 6000, 0).c_str());
    const fs::path root = tree(base, files, 100);
    std::string wrong;
    if (orvane::populate_data(root.c_str()) != orvane::scan_status::ok) wrong = "failed";
    if (wrong.empty()) wrong = wrong_after(root, files, 100);
    std::printf("6000 files, then %d: %s\n", files, wrong.empty() ? "whole" : wrong.c_str());
    return wrong.empty() ? 0 : 1;
}

long anonymous_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    }
    std::exit(2);
}

// A sanitizer's own memory, its shadow and the blocks that it holds back,
// outweighs what this measures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memory_is_measured = false;
#else
constexpr bool memory_is_measured = true;
#endif

// 29,000 records of 20 bytes, some 570 KiB, would stay resident.
int check_memory(const fs::path& base) {
    const fs::path empty = base / "empty";
    fs::create_directories(empty);
    const fs::path larger = tree(base, 60000, 0);
    const fs::path smaller = tree(base, 31000, 0);
    orvane::populate_data(larger.c_str());
    orvane::populate_data(empty.c_str());
    orvane::populate_data(smaller.c_str());
    const long fresh = anonymous_kib();
    orvane::populate_data(larger.c_str());
    orvane::populate_data(smaller.c_str());
    const long after_larger = anonymous_kib();
    std::printf("31000 files held %ld KiB after 60000, %ld after none%s\n", after_larger, fresh,
                memory_is_measured ? "" : " (not compared under a sanitizer)");
    return !memory_is_measured || after_larger - fresh < 280 ? 0 : 1;
}

}  // namespace

int main() {
    const fs::path folder = temporary_folder("orvane-kept-records-check");
    int wrong = 0;
    for (const int files : {6000, 4500, 2900, 9000}) wrong += check_after(folder, files);
    wrong += check_memory(folder);
    fs::remove_all(folder);
    return wrong == 0 ? 0 : 1;
}
