// In-place re-ordering of the records by size or by name.
#include <algorithm>

#include "file_index.hpp"
#include "store.hpp"

namespace orvane {
namespace {

template <typename Less>
void sort_records(Less less) {
    std::vector<FileRecord>& records = store::mutable_records();
    if (records.size() < 2) return;
    std::sort(records.begin(), records.end(), less);
}

}  // namespace

void sort_file_on_byte() {
    sort_records([](const FileRecord& a, const FileRecord& b) { return a.size < b.size; });
}

// std::string_view compares through char_traits<char>, whose order is that of
// unsigned bytes, with a prefix before every longer name that extends it.
void sort_file_on_name() {
    sort_records([](const FileRecord& a, const FileRecord& b) { return a.name < b.name; });
}

}  // namespace orvane
