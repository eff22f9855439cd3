// Records: a link target's name taken apart into its directory's names and
// its leaf, each converted on its own.
#include "walk/walk_visitor.hpp"

#include <string>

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
    if (directory_.has_names(directory)) {
        stream_.append(size, leaf);  // a target in the listing's own directory
    } else {
        stream_.append({size, leaf, directory, true});
    }
}

}  // namespace orvane::walk
