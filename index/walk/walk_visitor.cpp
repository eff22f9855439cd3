// RecordSink: a link target's name taken apart into its directory's names
// and its leaf, each converted on its own, and found or added in the names;
// and RecordLoader: a record of each regular file, and of each link to one,
// named by its target.
#include "walk/walk_visitor.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "names/name_hash.hpp"
#include "system/native_paths.hpp"
#include "system/scan_status.hpp"

namespace orvane::walk {
namespace fs = std::filesystem;

void RecordSink::add_named(const fs::path& name, std::int64_t size) {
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

void RecordSink::add_in(DirectoryTable::Id in, std::size_t path_size, std::string_view leaf,
                        std::int64_t size) {
    const LeafPool::Id id = names_.leaves.intern(leaf, LeafPool::hash_of(leaf), writer_, recent_);
    // The key of the whole name, on from that of its directory's path.
    const std::uint32_t key = NameHash(names_.directories.name_start(in)).add(leaf).key();
    stream_.append({size, in, id, key});
    const std::size_t length =
        in == DirectoryTable::root ? leaf.size() : path_size + 1 + leaf.size();
    longest_ = std::max(longest_, length);
}

namespace {

// Where a directory's child of `name` lies below the root.
std::string path_in(const DirectoryTable& directories, DirectoryTable::Id directory,
                    std::string_view name) {
    std::string path(directories.path_size(directory), '\0');
    directories.write_path(directory, path.data());
    if (!path.empty()) path += DirectoryTable::separator;
    path += name;
    return path;
}

}  // namespace

const fs::path* RecordLoader::canonical_root() const {
    if (!canonical_ready_.load(std::memory_order_acquire)) {
        const std::lock_guard lock(canonical_mutex_);
        if (!canonical_ready_.load(std::memory_order_relaxed)) {
            std::error_code error;
            canonical_root_ =
                retry_interrupted(error, [&] { return fs::weakly_canonical(root_, error); });
            canonical_failed_ = static_cast<bool>(error);
            canonical_ready_.store(true, std::memory_order_release);
        }
    }
    return canonical_failed_ ? nullptr : &canonical_root_;
}

// Where a link's target leads: a directory of the names' (inside the
// tree), or one outside it by its absolute canonical path.
struct RecordLoader::Position {
    bool inside = true;
    DirectoryTable::Id directory = DirectoryTable::root;
    fs::path outside;
};

// What a link's target comes to.
struct RecordLoader::Target {
    enum class Kind {
        file,     // a regular file, named `leaf` at `at`
        nothing,  // missing, or no regular file: no record
        failed,   // a query failed, or the links loop
        stopped,  // a stop came between two requests
    };
    explicit Target(Kind kind) : kind(kind) {}
    Target(Position at, std::string leaf, std::int64_t size)
        : kind(Kind::file), at(std::move(at)), leaf(std::move(leaf)), size(size) {}

    Kind kind;
    Position at;
    std::string leaf;
    std::int64_t size = 0;
};

namespace {

// How many links a target may pass through before it counts as a loop, as
// the kernel counts them (ELOOP).
constexpr int most_links_followed = 40;

// Puts the elements `first` to `last` of a path on `pending`, to be
// followed before those already there, the last on top.
void push_elements(std::vector<fs::path>& pending, fs::path::iterator first,
                   fs::path::iterator last) {
    pending.insert(pending.end(), std::make_reverse_iterator(last),
                   std::make_reverse_iterator(first));
}

}  // namespace

// Moves `at` to where `path`, absolute, leads: into the tree below the
// canonical root, or outside it. The elements left to follow go on
// `pending`, the last first.
bool RecordLoader::start_absolute(const fs::path& path, Position& at,
                                  std::vector<fs::path>& pending) const {
    const fs::path* base = canonical_root();
    if (base == nullptr) return false;
    const auto [in_base, in_path] =
        std::mismatch(base->begin(), base->end(), path.begin(), path.end());
    auto element = path.begin();
    if (in_base == base->end()) {
        at = Position{};
        element = in_path;
    } else {
        at = Position{false, DirectoryTable::root, path.root_path()};
        std::advance(element, path.has_root_name() + path.has_root_directory());
    }
    push_elements(pending, element, path.end());
    return true;
}

// Comes back into the tree where an outside path reaches the canonical
// root.
void RecordLoader::settle(Position& at) const {
    if (!at.inside && at.outside == *canonical_root()) at = Position{};
}

// Follows a link's target as the kernel would, element by element, from
// the link's own directory: through the directories that the names hold
// without a request, through any other with one status query (adding it
// where it lies in the tree), through a link by what it holds, and asks of
// the last element its status, not following it.
RecordLoader::Target RecordLoader::follow(const Entry& entry, RecordSink& records,
                                          const fs::path& target) const {
    using Kind = Target::Kind;
    static const fs::path dot(".");
    static const fs::path dot_dot("..");
    DirectoryTable& directories = records.directories();
    Position at{true, records.listing_directory(), {}};
    bool beside = true;  // `at` is the link's own directory
    std::vector<fs::path> pending;
    if (target.has_root_path()) {
        if (!start_absolute(target, at, pending)) return Target(Kind::failed);
        beside = false;
    } else {
        push_elements(pending, target.begin(), target.end());
    }
    for (int links = 0; !pending.empty();) {
        const fs::path element = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (element.empty() || element == dot) {
            if (last) return Target(Kind::nothing);  // a directory
            continue;
        }
        if (element == dot_dot) {
            if (last) return Target(Kind::nothing);
            if (!at.inside) {
                at.outside = at.outside.parent_path();
            } else if (at.directory != DirectoryTable::root) {
                at.directory = directories.parent(at.directory);
            } else {
                const fs::path* base = canonical_root();
                if (base == nullptr) return Target(Kind::failed);
                at = Position{false, DirectoryTable::root, base->parent_path()};
            }
            settle(at);
            beside = false;
            continue;
        }
        std::string name = narrow_from_path(element);
        if (at.inside && !last) {
            if (const DirectoryTable::Id known = directories.find(at.directory, name);
                known != DirectoryTable::not_added) {
                at.directory = known;
                beside = false;
                continue;
            }
        }
        if (interruption_.stopped()) return Target(Kind::stopped);
        const std::string path = beside      ? name
                                 : at.inside ? path_in(directories, at.directory, name)
                                             : narrow_from_path(at.outside / element);
        const Query status = entry.status_without_following(path, beside);
        if (status.outcome == Query::Outcome::not_found) return Target(Kind::nothing);
        if (status.outcome == Query::Outcome::failed) return Target(Kind::failed);
        switch (status.type) {
            case EntryType::regular:
                if (!last) return Target(Kind::nothing);  // not a directory: missing
                return Target(std::move(at), std::move(name), status.size);
            case EntryType::directory:
                if (last) return Target(Kind::nothing);
                if (at.inside) {
                    at.directory = directories.intern(at.directory, name, records.writer());
                } else {
                    at.outside /= element;
                    settle(at);
                }
                beside = false;
                continue;
            case EntryType::symlink: {
                fs::path held;
                if (++links > most_links_followed || !entry.link_target_of(path, beside, held)) {
                    return Target(Kind::failed);
                }
                if (held.has_root_path()) {
                    if (!start_absolute(held, at, pending)) return Target(Kind::failed);
                    beside = false;
                } else {
                    push_elements(pending, held.begin(), held.end());
                }
                continue;
            }
            default: return Target(Kind::nothing);
        }
    }
    return Target(Kind::nothing);  // an empty target
}

std::int32_t RecordLoader::visit_link(const Entry& entry, RecordSink& records) const {
    fs::path target;
    // One that cannot be read is asked as the file system follows it, which
    // tells whether it leads anywhere.
    if (!entry.link_target(target)) {
        const Query status = entry.status();
        return status.outcome == Query::Outcome::not_found ? scan_status::ok
                                                           : scan_status::filesystem_failure;
    }
    if (interruption_.stopped()) return scan_status::stopped;
    Target found = follow(entry, records, target);
    switch (found.kind) {
        case Target::Kind::nothing: return scan_status::ok;
        case Target::Kind::failed: return scan_status::filesystem_failure;
        case Target::Kind::stopped: return scan_status::stopped;
        case Target::Kind::file: break;
    }
    if (found.at.inside) {
        records.add_in_directory(found.at.directory, found.leaf, found.size);
    } else {
        records.add_named(
            (found.at.outside / path_from_narrow(found.leaf)).lexically_relative(*canonical_root()),
            found.size);
    }
    return scan_status::ok;
}

std::int32_t RecordLoader::visit(const Entry& entry, RecordSink& records) const {
    if (entry.type() == EntryType::symlink) return visit_link(entry, records);
    if (entry.type() != EntryType::regular) return scan_status::ok;
    // Nothing between the root and an entry the walk reached can be a link,
    // so the walk's own path is already the canonical relative name.
    const Query file = entry.size();
    if (file.outcome != Query::Outcome::found) return scan_status::filesystem_failure;
    records.add(file.size);
    return scan_status::ok;
}

}  // namespace orvane::walk
