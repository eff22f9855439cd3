// Records: a link target's name taken apart into its directory's names and
// its leaf, each converted on its own, and found or added in the names.
#include "walk/walk_visitor.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "names/name_hash.hpp"
#include "system/native_paths.hpp"

namespace orvane::walk {
namespace fs = std::filesystem;

void Records::add_named(const fs::path& name, std::int64_t size) {
    // Each element on its own: in a narrow encoding with two-byte
    // characters a trail byte may equal the separator, so the joined
    // narrow path could not be split again.
    std::string directory;
    std::string leaf;
    bool first = true;
    for (const fs::path& element : name) {
        if (!first) {
            if (!directory.empty()) directory += '\0';
            directory += leaf;
        }
        leaf = narrow_from_path(element);
        first = false;
    }
    DirectoryTable::Id in = directory_.id;
    if (!directory_.has_names(directory)) {  // not the listing's own directory
        in = DirectoryTable::root;
        std::string_view names = directory;
        while (!names.empty()) {
            const std::size_t end = std::min(names.find('\0'), names.size());
            in = names_.directories.intern(in, names.substr(0, end), writer_);
            names.remove_prefix(std::min(end + 1, names.size()));
        }
    }
    add_in(in, names_.directories.path_size(in), leaf, size);
}

void Records::add_in(DirectoryTable::Id in, std::size_t path_size, std::string_view leaf,
                     std::int64_t size) {
    const LeafPool::Id id = names_.leaves.intern(leaf, LeafPool::hash_of(leaf), writer_, recent_);
    // The key of the whole name, on from that of its directory's path.
    const std::uint32_t key = NameHash(names_.directories.name_start(in)).add(leaf).key();
    stream_.append({size, in, id, key});
    const std::size_t length =
        in == DirectoryTable::root ? leaf.size() : path_size + 1 + leaf.size();
    longest_ = std::max(longest_, length);
}

}  // namespace orvane::walk
