// RecordLoader: a record of each regular file, and of each link to one,
// named by its target.
#include "walk/record_loader.hpp"

#include <system_error>

#include "system/native_paths.hpp"
#include "system/scan_status.hpp"

namespace orvane::walk {
namespace {
namespace fs = std::filesystem;

// Resolves a link's target the way weakly_canonical would, for the usual
// link: a relative target that reaches a regular file through directories
// alone. The walk enters no link, so the link's directory is the canonical
// root followed by the walk's relative name, and only the target's own
// elements need a look, each one query: ".." takes the last element off, as
// it follows a directory. False for anything else (an absolute target, one
// that passes through another link, one that changed meanwhile), which
// weakly_canonical settles.
bool resolve_beside(const Entry& entry, const fs::path& canonical_root, fs::path& resolved) {
    fs::path target;
    if (!entry.link_target(target) || target.has_root_path()) return false;
    resolved = (canonical_root / path_from_narrow(entry.relative_name())).parent_path();
    static const fs::path dot(".");
    static const fs::path dot_dot("..");
    fs::file_type last = fs::file_type::directory;
    for (const fs::path& element : target) {
        if (element.empty() || element == dot) continue;
        if (last != fs::file_type::directory) return false;
        if (element == dot_dot) {
            resolved = resolved.parent_path();
            continue;
        }
        resolved /= element;
        std::error_code error;
        last = fs::symlink_status(resolved, error).type();
        if (error) return false;
    }
    return last == fs::file_type::regular;
}

}  // namespace

const fs::path* RecordLoader::canonical_root() const {
    if (!canonical_ready_.load(std::memory_order_acquire)) {
        const std::lock_guard lock(canonical_mutex_);
        if (!canonical_ready_.load(std::memory_order_relaxed)) {
            std::error_code error;
            do canonical_root_ = fs::weakly_canonical(root_, error);
            while (error && again_after(error));
            canonical_failed_ = static_cast<bool>(error);
            canonical_ready_.store(true, std::memory_order_release);
        }
    }
    return canonical_failed_ ? nullptr : &canonical_root_;
}

// The name of a file reached through a symbolic link: its target's path
// relative to the canonical root.
std::int32_t RecordLoader::name_through_link(const Entry& entry, fs::path& name) const {
    const fs::path* base = canonical_root();
    if (base == nullptr) return scan_status::filesystem_failure;
    fs::path target;
    if (!resolve_beside(entry, *base, target)) {
        std::error_code error;
        do target = fs::weakly_canonical(entry.path(), error);
        while (error && again_after(error));
        if (error) return scan_status::filesystem_failure;
    }
    name = target.lexically_relative(*base);
    return scan_status::ok;
}

std::int32_t RecordLoader::visit(const Entry& entry, Records& records) const {
    const bool is_link = entry.listed_type() == EntryType::symlink;
    if (is_link) {
        const Query target = entry.status();
        if (target.outcome == Query::Outcome::not_found) return scan_status::ok;
        if (target.outcome == Query::Outcome::failed) return scan_status::filesystem_failure;
        if (target.type != EntryType::regular) return scan_status::ok;
        if (interruption_.stopped()) return scan_status::stopped;
    } else if (entry.listed_type() != EntryType::regular) {
        return scan_status::ok;
    }

    // Nothing between the root and an entry the walk reached can be a link,
    // so outside links the walk's own path is already the canonical
    // relative name.
    fs::path link_name;
    if (is_link) {
        if (const std::int32_t status = name_through_link(entry, link_name);
            status != scan_status::ok) {
            return status;
        }
        if (interruption_.stopped()) return scan_status::stopped;
    }

    const Query file = entry.size();
    if (file.outcome != Query::Outcome::found) return scan_status::filesystem_failure;
    if (is_link) {
        records.add_named(link_name, file.size);
    } else {
        records.add(file.size);
    }
    return scan_status::ok;
}

}  // namespace orvane::walk
