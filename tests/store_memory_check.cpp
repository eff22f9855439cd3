// Runs out of memory at every allocation of a scan, one after another. The
// scan of a tree of a few thousand files runs once with memory to spare,
// then again and again with the allocator refusing its N-th allocation, for
// N = 1, 2, ... up to the number that the first scan made (every k-th
// instead where that is more than 400): through the walk, the directory
// table, the leaves, the record list and the index; and
// then as many times again refusing every allocation from the N-th on. After
// each scan the store must hold a prefix of the first scan's records in walk
// order, each of them indexed and nothing more, with the status -4 (or 0
// and all of them, where the refusal met only something that the scan does
// without), or nothing when populate_data threw std::bad_alloc; and both
// sorts must still order it. Every mode runs on one CPU, so that it starts
// no thread. Exits with 1 when a store is wrong. tests/test_store.py runs it.
//
//   store_memory_check sort-without-ranks ROOT
// instead refuses only the directories' ranks, which the sort by name does
// without, and prints the store in that order (tests/test_properties.py);
//   store_memory_check line-count-without-memory PATH
// counts the lines of PATH with every allocation refused, and prints the
// count (tests/test_line_count.py).
//
// The standard library's directory_iterator (libstdc++) ends the process
// when an allocation inside it fails, past any catch: the build whose walk
// lists directories with it grants those allocations, and refuses the next.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "file_index.hpp"
#include "system/platform.hpp"

namespace {

// Whether the allocation being made is made inside a function whose
// (mangled) name holds `part`, within `depth` frames of it; the program
// exports its own symbols, so that the core's functions are found too.
bool inside(const char* part, int depth = 64) {
    void* frames[64];
    const int count = backtrace(frames, std::min(depth, 64));
    for (int frame = 0; frame < count; ++frame) {
        Dl_info symbol;
        if (dladdr(frames[frame], &symbol) != 0 && symbol.dli_sname != nullptr &&
            std::strstr(symbol.dli_sname, part) != nullptr) {
            return true;
        }
    }
    return false;
}

// Whether the allocation being made is one of directory_iterator's.
bool inside_directory_iterator() { return !ORVANE_LINUX_PARTS && inside("directory_iterator"); }

// Where set, every allocation made inside a function of this name is
// refused, and counted.
const char* refused_inside = nullptr;
long long refused = 0;

// Allocations still granted before one is refused, -1 for no limit; and
// whether every one after it is refused too.
long long allocations_left = -1;
bool refusing_the_rest = false;
long long allocations_made = 0;

bool granted() {
    ++allocations_made;
    // The function that allocates stands a few frames up: above this one,
    // allocate() and operator new.
    if (refused_inside != nullptr && inside(refused_inside, 12)) {
        ++refused;
        return false;
    }
    if (allocations_left < 0) return true;
    if (allocations_left == 0) {
        if (inside_directory_iterator()) return true;
        if (!refusing_the_rest) allocations_left = -1;
        return false;
    }
    --allocations_left;
    return true;
}

void* allocate(std::size_t size, std::size_t alignment) {
    if (!granted()) return nullptr;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}

}  // namespace

// Kept out of line: inlined where they are called, they would show the
// compiler a free() of what operator new returned, which it warns of,
// although here the two are a pair.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (void* memory = allocate(size, 0)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0);
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* memory = allocate(size, static_cast<std::size_t>(alignment))) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t alignment,
                                     const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
[[gnu::noinline]] void* operator new[](std::size_t size, std::align_val_t alignment,
                                       const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}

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
// tree and outside it.
fs::path make_tree(const fs::path& base) {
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
    for (int directory = 0; directory < 160; ++directory) {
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

// What is wrong with the store after a scan that returned `status` (or
// threw, for -100), given the records of a scan with memory to spare; empty
// when nothing is.
std::string wrong_in(std::int32_t status, const std::vector<Record>& all) {
    const std::vector<Record> records = stored();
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

}  // namespace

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

int main(int argc, char** argv) {
    inside("");  // loads what a backtrace needs, before any refusal
    // One CPU, so that no call starts a thread, whose allocations would
    // count and be refused at once with the calling thread's.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    if (argc == 3 && std::strcmp(argv[1], "sort-without-ranks") == 0) {
        return sort_without_ranks(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "line-count-without-memory") == 0) {
        return line_count_without_memory(argv[2]);
    }

    char folder[] = "/tmp/orvane-memory-check-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string root = make_tree(folder).string();

    allocations_made = 0;
    if (scan(root, -1, false) != orvane::scan_status::ok) {
        std::printf("the scan with memory to spare failed\n");
        return 1;
    }
    const long long needed = allocations_made;
    const std::vector<Record> all = stored();

    // The walk that lists with std::filesystem makes several allocations per
    // entry: there, every step-th is refused, so that a few hundred scans run.
    constexpr long long most_scans = 400;
    const long long step = (needed + most_scans - 1) / most_scans;
    int wrong = 0;
    for (const bool then_none : {false, true}) {
        std::map<std::int32_t, int> statuses;
        std::size_t partial = 0;  // stores that held some records but not all
        long long scans = 0;
        for (long long granted_allocations = 0; granted_allocations < needed;
             granted_allocations += step, ++scans) {
            const std::int32_t status = scan(root, granted_allocations, then_none);
            ++statuses[status];
            const std::size_t count = static_cast<std::size_t>(orvane::get_file_count());
            if (count > 0 && count < all.size()) ++partial;
            const std::string what = wrong_in(status, all);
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
    return wrong == 0 ? 0 : 1;
}
