// In-place re-ordering of the records by size or by name.
#include <algorithm>

#include "file_index.hpp"
#include "name_pieces.hpp"
#include "store.hpp"

namespace orvane {
namespace {

template <typename Less>
void sort_records(Less less) {
    std::vector<FileRecord>& records = store::mutable_records();
    if (records.size() < 2) return;
    std::sort(records.begin(), records.end(), less);
    store::records_moved();
}

// Whether a's name comes before b's, as their whole bytes would: where the
// directories' names, each with the separator after it, tell the two apart
// (their ranks, mostly), that decides; within one directory the leaves do;
// and where one directory's name begins the other's, the pieces of both
// names are compared.
class NameOrder {
public:
    NameOrder(const DirectoryTable& directories, const LeafPool& leaves)
        : directories_(directories), leaves_(leaves) {}

    bool operator()(const FileRecord& a, const FileRecord& b) const {
        if (a.directory() == b.directory()) {
            // A string_view compares bytes as unsigned char.
            return leaves_.view(a.leaf()) < leaves_.view(b.leaf());
        }
        if (const int order = directories_.order_of(a.directory(), b.directory()); order != 0) {
            return order < 0;
        }
        return compare_pieces(pieces_of(a), pieces_of(b)) < 0;
    }

private:
    NamePieces pieces_of(const FileRecord& record) const {
        static constexpr char separator = FileName::separator;
        const DirectoryTable::Id directory = record.directory();
        if (directory == DirectoryTable::root) return {leaves_.view(record.leaf()), {}, {}};
        return {directories_.name(directory), std::string_view(&separator, 1),
                leaves_.view(record.leaf())};
    }

    const DirectoryTable& directories_;
    const LeafPool& leaves_;
};

}  // namespace

void sort_file_on_byte() {
    sort_records([](const FileRecord& a, const FileRecord& b) { return a.size() < b.size(); });
}

void sort_file_on_name() {
    store::mutable_directories().rank();
    sort_records(NameOrder(store::directories(), store::leaves()));
}

}  // namespace orvane
