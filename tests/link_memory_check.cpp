// How the walk follows links, checked where a scan from Python cannot see:
//
// 1. A target is taken apart as std::filesystem::path takes it apart: its
//    root and its elements, a run of separators counting as one and one at
//    the end giving an empty element, on a table of paths made of every
//    short mix of elements and separators; and an element removed from, or
//    compared with, a path as path's own parent_path() and == would.
// 2. The scan's helper threads take nothing from the heap while they follow
//    links (relative ones, chains of them, ".." and links to directories
//    on the way), so that no heap of theirs stays resident after the walk:
//    the operators new and delete are replaced, and count what any thread
//    but the first asks for. Vacuous on one CPU, where no helper starts,
//    and not made by the portable walk, whose listings take from the heap
//    (std::filesystem's); it says so.
//
// Exits with 1 on the first case that goes otherwise. tests/test_scan.py
// runs it.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "file_index.hpp"
#include "generated_tree.hpp"
#include "system/platform.hpp"
#include "walk/target_path.hpp"

namespace {

std::thread::id first_thread;
std::atomic<bool> counting{false};
std::atomic<long> helper_allocations{0};

}  // namespace

namespace {

void count_allocation() {
    if (counting.load(std::memory_order_relaxed) && std::this_thread::get_id() != first_thread) {
        helper_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

void* operator new(std::size_t bytes) {
    count_allocation();
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    count_allocation();
    const auto align = static_cast<std::size_t>(alignment);
    if (void* block = std::aligned_alloc(align, (bytes + align - 1) / align * align)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }

namespace {

namespace fs = std::filesystem;
using namespace orvane::walk;

int failures = 0;

void fail(const std::string& what) {
    std::printf("FAIL %s\n", what.c_str());
    ++failures;
}

// Every path of up to four pieces, each an element or a run of separators.
std::vector<std::string> paths_to_try() {
    const std::vector<std::string> pieces = {"a", "bc", ".", "..", "/", "//"};
    std::vector<std::string> paths = {""};
    std::vector<std::string> last = {""};
    for (int length = 1; length <= 4; ++length) {
        std::vector<std::string> next;
        for (const std::string& path : last) {
            for (const std::string& piece : pieces) next.push_back(path + piece);
        }
        paths.insert(paths.end(), next.begin(), next.end());
        last = std::move(next);
    }
    return paths;
}

void check_splitting() {
    for (const std::string& text : paths_to_try()) {
        const fs::path path(text);
        const std::size_t root = root_length(text);
        if ((root > 0) != path.has_root_path()) fail("root of '" + text + "'");
        std::vector<std::string> ours;
        for_each_element(NativeView(text).substr(root),
                         [&](NativeView element) { ours.emplace_back(element); });
        std::vector<std::string> theirs;
        auto element = path.begin();
        std::advance(element, path.has_root_name() + path.has_root_directory());
        for (; element != path.end(); ++element) theirs.push_back(element->native());
        if (ours != theirs) fail("elements of '" + text + "'");
        if (root == 0) continue;
        // A root and elements, as the walk builds an outside path: with
        // one separator between.
        std::pmr::string built("/");
        for (const std::string& part : ours) {
            if (!part.empty() && part != "." && part != "..") append_element(built, part);
        }
        const fs::path model(std::string(built.begin(), built.end()));
        if (!same_path(built, model.native()))
            fail("same path as itself: '" + std::string(built) + "'");
        std::pmr::string shorter = built;
        remove_last_element(shorter);
        if (fs::path(std::string(shorter)) != model.parent_path()) {
            fail("parent of '" + std::string(built) + "'");
        }
        if (built != "/" && same_path(shorter, model.native()))
            fail("a parent taken for its child");
    }
}

void write_file(const fs::path& path, std::size_t bytes) {
    std::ofstream(path) << std::string(bytes, 'x');
}

// Directories, each with a file, a link to it, a link through "..", a
// chain of two links and a link through a link to a directory: five
// records each, and the one file that two of them lead to.
constexpr int directories = 2000;

fs::path tree_of_links() {
    const fs::path root = temporary_folder("orvane-links");
    fs::create_directory(root / "shared");
    write_file(root / "shared" / "common", 7);
    for (int at = 0; at < directories; ++at) {
        const fs::path directory = root / ("d" + std::to_string(at));
        fs::create_directory(directory);
        write_file(directory / "file", static_cast<std::size_t>(at));
        fs::create_symlink("file", directory / "to-file");
        fs::create_symlink("../shared/common", directory / "up-and-over");
        fs::create_symlink("to-file", directory / "chain");
        fs::create_symlink("../shared", directory / "shared-dir");
        fs::create_symlink("shared-dir/common", directory / "through-dir-link");
    }
    return root;
}

void check_helpers_take_no_heap() {
    const fs::path root = tree_of_links();
    cpu_set_t cpus;
    const int cpu_count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    counting = true;
    const std::int32_t status = orvane::populate_data(root.c_str());
    counting = false;
    const std::int32_t count = orvane::get_file_count();
    fs::remove_all(root);
    if (status != 0 || count != 1 + 5 * directories) {
        fail("the scan of links: status " + std::to_string(status) + ", " + std::to_string(count) +
             " records");
    }
    if (helper_allocations != 0) {
        fail("helpers took from the heap " + std::to_string(helper_allocations.load()) + " times");
    }
    if (cpu_count == 1) std::printf("one CPU: no helper started, so none took from the heap\n");
}

}  // namespace

int main() {
    first_thread = std::this_thread::get_id();
    check_splitting();
    if (ORVANE_LINUX_PARTS) {
        check_helpers_take_no_heap();
    } else {
        std::printf("the portable walk lists with std::filesystem, on the heap: not checked\n");
    }
    if (failures == 0) std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
