// populate_data: empties the store and loads one record per regular file
// below a root directory.
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "file_index.hpp"
#include "native_paths.hpp"
#include "store.hpp"
#include "tree_walk.hpp"

namespace orvane {
namespace {
namespace fs = std::filesystem;
using walk::Entry;
using walk::EntryType;
using walk::Query;

// The name of a file reached through a symbolic link: its target's path
// relative to the root, both in weakly canonical form. A target inside the
// tree gets the name it has there; one outside gets a name that climbs out
// with ".." elements.
std::int32_t name_through_link(const Entry& entry, const fs::path& root, std::string& name) {
    std::error_code error;
    const fs::path target = fs::weakly_canonical(entry.path(), error);
    if (error) return scan_status::filesystem_failure;
    const fs::path base = fs::weakly_canonical(root, error);
    if (error) return scan_status::filesystem_failure;
    name = narrow_from_path(target.lexically_relative(base));
    return scan_status::ok;
}

// Makes one record of each regular file, and of each link to one. It keeps
// no state, so workers may call it at once.
class RecordLoader final : public walk::Visitor {
public:
    explicit RecordLoader(const fs::path& root) : root_(root) {}

    std::int32_t visit(const Entry& entry, walk::Records& records) const override {
        const bool is_link = entry.listed_type() == EntryType::symlink;
        if (is_link) {
            const Query target = entry.status();
            if (target.outcome == Query::Outcome::not_found) return scan_status::ok;
            if (target.outcome == Query::Outcome::failed) return scan_status::filesystem_failure;
            if (target.type != EntryType::regular) return scan_status::ok;
        } else if (entry.listed_type() != EntryType::regular) {
            return scan_status::ok;
        }

        // Nothing between the root and an entry the walk reached can be a
        // link, so outside links the walk's own path is already the
        // canonical relative name.
        std::string link_name;
        if (is_link) {
            if (const std::int32_t status = name_through_link(entry, root_, link_name);
                status != scan_status::ok) {
                return status;
            }
        }

        const Query file = entry.size();
        if (file.outcome != Query::Outcome::found) return scan_status::filesystem_failure;
        records.add(is_link ? std::string_view(link_name) : entry.relative_name(), file.size);
        return scan_status::ok;
    }

private:
    const fs::path& root_;
};

std::int32_t check_root(const fs::path& root) {
    std::error_code error;
    const fs::file_status exists = root_status(root, error);
    if (exists.type() == fs::file_type::not_found) return scan_status::root_not_found;
    if (error) return scan_status::filesystem_failure;

    const fs::file_status directory = root_status(root, error);
    if (directory.type() == fs::file_type::not_found) return scan_status::root_not_directory;
    if (error) return scan_status::filesystem_failure;
    if (directory.type() != fs::file_type::directory) return scan_status::root_not_directory;
    return scan_status::ok;
}

std::int32_t scan(const fs::path& root) {
    try {
        if (const std::int32_t status = check_root(root); status != scan_status::ok) {
            return status;
        }
        const RecordLoader loader(root);
        walk::Found found = walk::walk(root, loader);
        return store::fill(found);
    } catch (const std::bad_alloc&) {
        return scan_status::other_failure;
    } catch (const std::length_error&) {
        return scan_status::other_failure;
    } catch (const std::system_error&) {  // a name the narrow encoding cannot hold
        return scan_status::other_failure;
    }
}

}  // namespace

std::int32_t populate_data(const char* root) {
    store::clear();
    if (root == nullptr) return scan_status::root_not_found;
    // std::bad_alloc escapes, and so does std::system_error for bytes that
    // the narrow encoding refuses.
    const fs::path root_path = path_from_narrow(root);
    return scan(root_path);
}

}  // namespace orvane
