// Runs out of memory at every allocation of a scan, one after another. The
// scan of a tree of a few thousand files (two trees: one that the store
// indexes on one thread, one large enough to be indexed the parallel way)
// runs once with memory to spare,
// then again and again with the allocator refusing its N-th allocation, for
// N = 1, 2, ... up to the number that the first scan made (every k-th
// instead where that is more than 400): through the walk, the directory
// table, the leaves, the record list and the index; and
// then as many times again refusing every allocation from the N-th on. After
// each scan the store must hold a prefix of the first scan's records in walk
// order, each of them indexed and nothing more, with the status -4 (or 0
// and all of them, where the refusal met only something that the scan does
// without), or nothing when populate_data threw std::bad_alloc, which it
// may only do while it makes the root's path, before its walk; and both
// sorts must still order it. Once the store's filling has made room for
// the records (its first allocation, which keeps as many as it finds room
// for), a single refusal loses none of them: from there on, the stores
// never hold fewer records as the refusal moves later. The scan runs on
// one CPU, so that it starts no thread. Exits with 1 when a store is
// wrong. tests/test_store.py runs it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "file_index.hpp"
#include "refusing_allocator.hpp"
#include "system/native_paths.hpp"

namespace {

namespace fs = std::filesystem;

struct Record {
    std::string name;
    std::int64_t size;
    bool operator==(const Record& other) const { return name == other.name && size == other.size; }
};

void write_file(const fs::path& path, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        std::perror(path.c_str());
        std::exit(2);
    }
    ::close(fd);
}

// Nested directories, names that repeat in many directories, names that
// are not ASCII, and links whose targets lie in another directory of the
// tree and outside it; `directories` directories of 17 files each besides.
fs::path make_tree(const fs::path& base, int directories) {
    const fs::path root = base / "root";
    fs::create_directories(root / "a" / "b" / "c");
    fs::create_directories(root / "z");
    fs::create_directories(base / "outside");
    write_file(root / "top.txt", 3);
    write_file(root / "a" / "one", 10);
    write_file(root / "a" / "b" / "deep", 20);
    write_file(root / "a" / "b" / "c" / "x", 1);
    write_file(root / "a" / "two", 11);
    fs::create_directories(root / "\xc3\xa9t\xc3\xa9");
    write_file(root / "\xc3\xa9t\xc3\xa9" / "\xc3\xbc", 5);
    write_file(root / "z" / "last", 7);
    write_file(base / "outside" / "far.txt", 9);
    fs::create_symlink("../a/one", root / "z" / "link-in");
    fs::create_symlink(base / "outside" / "far.txt", root / "z" / "link-out");
    // Enough directories and distinct leaves that the directory table and
    // the leaves take several blocks each.
    for (int directory = 0; directory < directories; ++directory) {
        const fs::path path =
            root / ("a directory with a rather long name, number " + std::to_string(directory));
        fs::create_directories(path);
        write_file(path / "same", static_cast<std::size_t>(directory));
        for (int file = 0; file < 16; ++file) {
            write_file(path / ("a file with a long name of its own " +
                               std::to_string(directory * 16 + file)),
                       static_cast<std::size_t>(file));
        }
    }
    return root;
}

std::vector<Record> stored() {
    std::vector<Record> records;
    for (std::int32_t at = 0; at < orvane::get_file_count(); ++at) {
        records.push_back({orvane::get_file_name(at), orvane::get_file_size(at)});
    }
    return records;
}

// How many allocations populate_data makes for the path of `root`, before
// anything else that may allocate: a refusal among them is the only one
// that it lets escape.
long long path_allocations(const std::string& root) {
    const long long before = allocations_made;
    {
        const std::filesystem::path path = orvane::path_from_narrow(root);
    }
    return allocations_made - before;
}

// What is wrong with the store after a scan that returned `status` (or
// threw, for -100) when its first `granted` allocations were granted, given
// the records of a scan with memory to spare and the allocations that the
// root's path takes; empty when nothing is.
std::string wrong_in(std::int32_t status, long long granted, const std::vector<Record>& all,
                     long long for_the_path) {
    const std::vector<Record> records = stored();
    if (status == -100 && granted >= for_the_path) return "threw once the root's path was made";
    if (status == -100 && !records.empty()) return "a scan that threw left records";
    if (status == orvane::scan_status::ok && records != all) return "status 0, not all records";
    if (status != orvane::scan_status::ok && status != orvane::scan_status::other_failure &&
        status != -100) {
        return "status " + std::to_string(status);
    }
    if (records.size() > all.size() || !std::equal(records.begin(), records.end(), all.begin())) {
        return "not a prefix of the records in walk order";
    }
    std::map<std::string, std::int64_t> last;  // a name holds its last record's size
    for (const Record& record : records) last[record.name] = record.size;
    for (const auto& [name, size] : last) {
        if (orvane::search_file(name.c_str()) != size) return "not indexed: " + name;
    }
    for (const Record& record : all) {
        if (last.count(record.name) == 0 &&
            orvane::search_file(record.name.c_str()) != orvane::query_status::name_not_found) {
            return "indexed, but not in the store: " + record.name;
        }
    }
    orvane::sort_file_on_name();
    std::vector<Record> by_name = stored();
    if (!std::is_sorted(by_name.begin(), by_name.end(),
                        [](const Record& a, const Record& b) { return a.name < b.name; })) {
        return "not in name order after the sort";
    }
    orvane::sort_file_on_byte();
    std::vector<Record> by_size = stored();
    if (!std::is_sorted(by_size.begin(), by_size.end(),
                        [](const Record& a, const Record& b) { return a.size < b.size; })) {
        return "not in size order after the sort";
    }
    for (const auto& [name, size] : last) {
        if (orvane::search_file(name.c_str()) != size) return "lost by a sort: " + name;
    }
    return {};
}

std::int32_t scan(const std::string& root, long long granted_allocations, bool then_none) {
    allocations_left = granted_allocations;
    refusing_the_rest = then_none;
    std::int32_t status;
    try {
        status = orvane::populate_data(root.c_str());
    } catch (const std::bad_alloc&) {
        status = -100;
    }
    allocations_left = -1;
    return status;
}

// How many stores were wrong on a tree of `directories` directories of 17
// files besides the few others.
int wrong_stores(int directories) {
    char folder[] = "/tmp/orvane-memory-check-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    const std::string root = make_tree(folder, directories).string();

    allocations_made = 0;
    if (scan(root, -1, false) != orvane::scan_status::ok) {
        std::printf("the scan with memory to spare failed\n");
        return 1;
    }
    const long long needed = allocations_made;
    const std::vector<Record> all = stored();
    const long long for_the_path = path_allocations(root);
    noted_inside = "Filling";

    // The walk that lists with std::filesystem makes several allocations per
    // entry: there, every step-th is refused, so that a few hundred scans run.
    constexpr long long most_scans = 400;
    const long long step = (needed + most_scans - 1) / most_scans;
    int wrong = 0;
    for (const bool then_none : {false, true}) {
        std::map<std::int32_t, int> statuses;
        std::size_t partial = 0;  // stores that held some records but not all
        long long scans = 0;
        bool filling = false;       // the refusals have reached the store's filling
        std::size_t kept_last = 0;  // by the refusal before, once they have
        for (long long granted_allocations = 0; granted_allocations < needed;
             granted_allocations += step, ++scans) {
            refusal_was_inside = false;
            const std::int32_t status = scan(root, granted_allocations, then_none);
            ++statuses[status];
            const std::size_t count = static_cast<std::size_t>(orvane::get_file_count());
            if (count > 0 && count < all.size()) ++partial;
            std::string what = wrong_in(status, granted_allocations, all, for_the_path);
            if (filling && !then_none && count < kept_last) {
                what = "fewer records than the refusal before it kept, once room was made";
            }
            filling = filling || refusal_was_inside;
            kept_last = count;
            if (!what.empty()) {
                std::printf("refusing allocation %lld%s: %s\n", granted_allocations + 1,
                            then_none ? " and all after it" : "", what.c_str());
                ++wrong;
            }
        }
        std::printf("%s: %lld scans of %zu records, %lld allocations each; statuses:",
                    then_none ? "refusing every allocation from one on" : "refusing one allocation",
                    scans, all.size(), needed);
        for (const auto& [status, times] : statuses) std::printf(" %d (%d times)", status, times);
        std::printf("; %zu stores held some records but not all\n", partial);
        // A single refusal in the walk or the store's stages leaves a part;
        // with every later one refused too, the index finds no room for any.
        if (partial == 0 && !then_none) ++wrong;
    }
    fs::remove_all(folder);
    return wrong;
}

}  // namespace

int main() {
    inside("");  // loads what a backtrace needs, before any refusal
    confine_to_one_cpu();
    // Some 2,700 records, and some 5,400.
    int wrong = 0;
    for (const int directories : {160, 320}) wrong += wrong_stores(directories);
    return wrong == 0 ? 0 : 1;
}
