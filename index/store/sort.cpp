// In-place re-ordering of the records by size or by name.
#include <algorithm>
#include <string_view>

#include "file_index.hpp"
#include "store/store.hpp"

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

}  // namespace

void sort_file_on_byte() {
    store::Contents* contents = store::contents();
    if (contents == nullptr) return;
    sort_records(*contents,
                 [](const FileRecord& a, const FileRecord& b) { return a.size() < b.size(); });
}

void sort_file_on_name() {
    store::Contents* contents = store::contents();
    if (contents == nullptr) return;
    contents->names.directories.rank();
    sort_records(*contents, NameOrder(contents->names.directories, contents->names.leaves));
}

}  // namespace orvane
