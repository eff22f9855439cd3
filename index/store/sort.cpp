// In-place re-ordering of the records by size or by name.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "file_index.hpp"
#include "store/store.hpp"
#include "system/big_blocks.hpp"

namespace orvane {
namespace {

template <typename Less>
void sort_records(store::Contents& contents, Less less) {
    FileRecords& records = contents.records;
    if (records.size() < 2) return;
    std::sort(records.begin(), records.end(), less);
    store::records_moved();
}

// Whether a's name comes before b's, as their whole bytes would. Within one
// directory the leaves decide; where the directories' paths, each with the
// separator after it, differ within both, their order decides; where one
// directory holds the other, the leaf of the record in the outer one is
// compared with the name of the directory on the way down to the other
// record, with the separator after it, which is where the two names first
// differ or where the first ends.
class NameOrder {
public:
    NameOrder(const DirectoryTable& directories, const LeafPool& leaves)
        : directories_(directories), leaves_(leaves) {}

    bool operator()(const FileRecord& a, const FileRecord& b) const {
        const DirectoryTable::Id in_a = a.directory();
        const DirectoryTable::Id in_b = b.directory();
        if (in_a == in_b) {
            // A string_view compares bytes as unsigned char.
            return a.leaf() != b.leaf() && leaves_.view(a.leaf()) < leaves_.view(b.leaf());
        }
        if (const int order = directories_.order_of(in_a, in_b); order != 0) return order < 0;
        // One directory holds the other; the two names are never equal, as a
        // leaf holds no separator.
        if (directories_.holds(in_a, in_b)) return comes_first(a, in_b);
        return !comes_first(b, in_a);
    }

private:
    // Whether the name of `record`, in a directory that holds `inner`,
    // comes before the name of every file in `inner`.
    bool comes_first(const FileRecord& record, DirectoryTable::Id inner) const {
        const std::string_view leaf = leaves_.view(record.leaf());
        const std::string_view next =
            directories_.name(directories_.toward(record.directory(), inner));
        const std::size_t common = std::min(leaf.size(), next.size());
        if (const int order = leaf.compare(0, common, next, 0, common); order != 0) {
            return order < 0;
        }
        if (leaf.size() <= next.size()) return true;  // it ends first, or where the other goes on
        return static_cast<unsigned char>(leaf[next.size()]) <
               static_cast<unsigned char>(DirectoryTable::separator);
    }

    const DirectoryTable& directories_;
    const LeafPool& leaves_;
};

static_assert(std::is_trivially_copyable_v<FileRecord>, "records are moved as bytes");

// The records in order of size, those of one size in the order they were:
// a radix sort of the sizes' bytes, the lowest first, through a block as
// large as the records, with a pass only for each byte in which some sizes
// differ (two or three on most trees). Where there is no memory for the
// block, a comparison sort, which leaves records of one size in any order.
// Set on 2027-01-03 on a 15-CPU x86-64 VM (AMD EPYC): /usr's 129,463
// records, from name order, took 0.8 ms in place of 4.1 with std::sort,
// the two builds called in turn.
void sort_by_size(store::Contents& contents) {
    FileRecords& records = contents.records;
    const std::size_t count = records.size();
    if (count < 2) return;
    const std::size_t bytes = count * sizeof(FileRecord);
    std::unique_ptr<FileRecord, BlockFree> spare;
    try {
        spare = {static_cast<FileRecord*>(allocate_block(bytes)), BlockFree{bytes}};
    } catch (const std::bad_alloc&) {
        sort_records(contents,
                     [](const FileRecord& a, const FileRecord& b) { return a.size() < b.size(); });
        return;
    }
    constexpr std::size_t digits = sizeof(std::uint64_t);
    auto digit = [](const FileRecord& record, std::size_t at) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(record.size()) >> (8 * at) &
                                        0xFF);
    };
    std::array<std::array<std::size_t, 256>, digits> counts{};
    for (const FileRecord& record : records) {
        for (std::size_t at = 0; at < digits; ++at) ++counts[at][digit(record, at)];
    }
    FileRecord* from = records.data();
    FileRecord* to = spare.get();
    for (std::size_t at = 0; at < digits; ++at) {
        std::array<std::size_t, 256>& of = counts[at];
        if (std::find(of.begin(), of.end(), count) != of.end()) continue;  // one value: in order
        std::size_t start = 0;
        for (std::size_t& value : of) start += std::exchange(value, start);
        for (std::size_t position = 0; position < count; ++position) {
            to[of[digit(from[position], at)]++] = from[position];
        }
        std::swap(from, to);
    }
    if (from != records.data()) std::memcpy(records.data(), from, bytes);
    store::records_moved();
}

}  // namespace

void sort_file_on_byte() {
    store::Contents* contents = store::contents();
    if (contents == nullptr) return;
    sort_by_size(*contents);
}

void sort_file_on_name() {
    store::Contents* contents = store::contents();
    if (contents == nullptr) return;
    contents->names.directories.rank();
    sort_records(*contents, NameOrder(contents->names.directories, contents->names.leaves));
}

}  // namespace orvane
