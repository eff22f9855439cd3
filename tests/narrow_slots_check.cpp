// The store with slot numbers of the name index only 12 bits wide
// (ORVANE_SLOT_BITS, index/store/file_record.hpp), so that a few thousand
// files reach the top of the numbers, as some 1.9 billion do with the
// 32-bit slots of the module. A tree of 3,000 files, whose slots pass the
// top bit, must come out whole: every name found, before and after each
// sort. One of 5,000 files, more than such slots can number, must end with
// -4 and a prefix of the records in walk order, every one of them found.
// Exits with 1 when a store is wrong. tests/test_store.py runs it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "file_index.hpp"
#include "generated_tree.hpp"

namespace {

namespace fs = std::filesystem;

// What is wrong with the store: a name not found with its own size, after
// the scan and after each sort; empty when nothing is.
std::string wrong_in_store() {
    std::map<std::string, std::int64_t> sizes;
    for (std::int32_t at = 0; at < orvane::get_file_count(); ++at) {
        sizes[orvane::get_file_name(at)] = orvane::get_file_size(at);
    }
    const auto lookups = [&sizes](const char* when) -> std::string {
        for (const auto& [name, size] : sizes) {
            if (orvane::search_file(name.c_str()) != size) return name + " not found " + when;
        }
        return {};
    };
    std::string wrong = lookups("after the scan");
    if (wrong.empty()) {
        orvane::sort_file_on_name();
        wrong = lookups("after the sort by name");
    }
    if (wrong.empty()) {
        orvane::sort_file_on_byte();
        wrong = lookups("after the sort by size");
    }
    return wrong;
}

int check(const fs::path& base, int files, std::int32_t status_wanted) {
    const fs::path root = base / std::to_string(files);
    make_files(root, files, [](int file) { return file; });
    const std::int32_t status = orvane::populate_data(root.c_str());
    const std::int32_t count = orvane::get_file_count();
    std::vector<std::string> order;
    walk_order(root, "", order);
    bool in_walk_order = static_cast<std::size_t>(count) <= order.size();
    for (std::int32_t at = 0; in_walk_order && at < count; ++at) {
        in_walk_order = order[static_cast<std::size_t>(at)] == orvane::get_file_name(at);
    }
    std::string wrong = wrong_in_store();
    if (!in_walk_order) wrong = "not a prefix in walk order";
    if (status != status_wanted) wrong = "status " + std::to_string(status);
    if (status == orvane::scan_status::ok && count != files) wrong = "not every file loaded";
    if (status != orvane::scan_status::ok && (count == 0 || count >= files)) {
        wrong = "no prefix loaded";
    }
    std::printf("%d files: status %d, %d loaded%s%s\n", files, status, count,
                wrong.empty() ? "" : ": ", wrong.c_str());
    return wrong.empty() ? 0 : 1;
}

}  // namespace

int main() {
    const fs::path folder = temporary_folder("orvane-slots-check");
    int wrong = check(folder, 3000, orvane::scan_status::ok);
    wrong += check(folder, 5000, orvane::scan_status::other_failure);
    fs::remove_all(folder);
    return wrong == 0 ? 0 : 1;
}
