// RecordSink: a record's directory found or added in the names by its
// names, one by one, and its leaf; and RecordLoader: a record of each
// regular file, and of each link to one, named by its target, which is
// followed in memory of the stack (target_path.hpp), off the heap.
#include "walk/walk_visitor.hpp"

#include <algorithm>
#include <cstddef>
#include <forward_list>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "names/name_hash.hpp"
#include "system/interruption.hpp"
#include "system/page_memory.hpp"
#include "system/scan_status.hpp"

namespace orvane::walk {

void RecordSink::add_named(std::string_view directory_names, std::string_view leaf,
                           std::int64_t size) {
    DirectoryTable::Id in = directory_.id;
    if (!directory_.has_names(directory_names)) {  // not the listing's own directory
        in = DirectoryTable::root;
        std::string_view names = directory_names;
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

// Where a directory's child of `name` lies below the root, in `out`.
void path_in(const DirectoryTable& directories, DirectoryTable::Id directory, std::string_view name,
             std::pmr::string& out) {
    out.resize(directories.path_size(directory));
    directories.write_path(directory, out.data());
    if (!out.empty()) out += DirectoryTable::separator;
    out += name;
}

// How many bytes of the stack a link is followed in before its memory
// comes from whole pages: room for the usual chain of targets (none of the
// 7,290 links of a /usr measured on 2027-01-04 needed more). A page of it
// that a link writes stays resident on the worker's stack while the walk
// runs: 16 KiB left one below the frames that a worker uses otherwise, on
// each of a cold walk's 64 workers.
constexpr std::size_t link_room = std::size_t{4} << 10;

}  // namespace

const NativeString* RecordLoader::canonical_root() const {
    if (!canonical_ready_.load(std::memory_order_acquire)) {
        const std::lock_guard lock(canonical_mutex_);
        if (!canonical_ready_.load(std::memory_order_relaxed)) {
            canonical_failed_ = !canonical_root_path(root_, canonical_root_);
            canonical_ready_.store(true, std::memory_order_release);
        }
    }
    return canonical_failed_ ? nullptr : &canonical_root_;
}

// Where a link's target leads: a directory of the names' (inside the
// tree), or one outside it by its absolute canonical path.
struct RecordLoader::Position {
    explicit Position(std::pmr::memory_resource* memory) : outside(memory) {}
    void enter(DirectoryTable::Id in) {
        inside = true;
        directory = in;
        outside.clear();
    }
    void leave_for(NativeView path) {
        inside = false;
        directory = DirectoryTable::root;
        outside.assign(path);
    }

    bool inside = true;
    DirectoryTable::Id directory = DirectoryTable::root;
    NativeString outside;
};

// What a link's target comes to.
struct RecordLoader::Target {
    enum class Kind {
        file,     // a regular file, named `leaf` where the Position is
        nothing,  // missing, or no regular file: no record
        failed,   // a query failed, or the links loop
        stopped,  // a stop came between two requests
    };
    explicit Target(Kind kind) : kind(kind) {}
    Target(std::string_view leaf, std::int64_t size, std::pmr::memory_resource* memory)
        : kind(Kind::file), leaf(leaf, memory), size(size) {}

    Kind kind;
    std::pmr::string leaf;
    std::int64_t size = 0;
};

namespace {

// How many links a target may pass through before it counts as a loop, as
// the kernel counts them (ELOOP).
constexpr int most_links_followed = 40;

// Puts the elements of `elements` on `pending`, to be followed before those
// already there, the last on top.
void push_elements(std::pmr::vector<NativeView>& pending, NativeView elements) {
    const std::size_t first = pending.size();
    for_each_element(elements, [&](NativeView element) { pending.push_back(element); });
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
}

}  // namespace

// Puts the elements of `path` on `pending`, the last first. Where `path` is
// absolute, moves `at` to where it leads first: into the tree, where it
// begins with the canonical root's elements, or to its root outside.
bool RecordLoader::push_target(NativeView path, Position& at,
                               std::pmr::vector<NativeView>& pending) const {
    const std::size_t root = root_length(path);
    NativeView rest = path.substr(root);
    if (root != 0) {
        const NativeString* base = canonical_root();
        if (base == nullptr) return false;
        const CommonStart common = common_start(path, *base);
        if (common.same_root && common.unmatched == 0) {
            at.enter(DirectoryTable::root);
            rest = path.substr(common.end);
        } else {
            at.leave_for(path.substr(0, root));
        }
    }
    push_elements(pending, rest);
    return true;
}

// Comes back into the tree where an outside path reaches the canonical
// root.
void RecordLoader::settle(Position& at) const {
    if (!at.inside && same_path(at.outside, *canonical_root())) at.enter(DirectoryTable::root);
}

// Follows a link's target as the kernel would, element by element, from
// the link's own directory: through the directories that the names hold
// without a request, through any other with one status query (adding it
// where it lies in the tree), through a link by what it holds, and asks of
// the last element its status, not following it. Leaves `at` where the
// target's last element lies.
RecordLoader::Target RecordLoader::follow(const Entry& entry, RecordSink& records,
                                          NativeView target, Position& at,
                                          std::pmr::memory_resource* memory) const {
    using Kind = Target::Kind;
    DirectoryTable& directories = records.directories();
    at.enter(records.listing_directory());
    std::pmr::vector<NativeView> pending(memory);
    std::pmr::forward_list<NativeString> held(memory);  // the links' targets that `pending` views
    std::pmr::string name_room(memory);
    std::pmr::string path(memory);
    bool beside = root_length(target) == 0;  // `at` is the link's own directory
    if (!push_target(target, at, pending)) return Target(Kind::failed);
    for (int links = 0; !pending.empty();) {
        const NativeView element = pending.back();
        pending.pop_back();
        const bool last = pending.empty();
        if (element.empty() || element == native_dot) {
            if (last) return Target(Kind::nothing);  // a directory
            continue;
        }
        if (element == native_dot_dot) {
            if (last) return Target(Kind::nothing);
            if (!at.inside) {
                remove_last_element(at.outside);
            } else if (at.directory != DirectoryTable::root) {
                at.directory = directories.parent(at.directory);
            } else {
                const NativeString* base = canonical_root();
                if (base == nullptr) return Target(Kind::failed);
                at.leave_for(*base);
                remove_last_element(at.outside);
            }
            settle(at);
            beside = false;
            continue;
        }
        const std::string_view name = narrow_element(element, name_room);
        if (at.inside && !last) {
            if (const DirectoryTable::Id known = directories.find(at.directory, name);
                known != DirectoryTable::not_added) {
                at.directory = known;
                beside = false;
                continue;
            }
        }
        if (interruption_.stopped()) return Target(Kind::stopped);
        if (beside) {
            path.assign(name);
        } else if (at.inside) {
            path_in(directories, at.directory, name, path);
        } else {
            NativeString whole(at.outside, memory);
            append_element(whole, element);
            std::pmr::string whole_room(memory);
            path.assign(narrow_element(whole, whole_room));
        }
        const Query status = entry.status_without_following(path, beside);
        if (status.outcome == Query::Outcome::not_found) return Target(Kind::nothing);
        if (status.outcome == Query::Outcome::failed) return Target(Kind::failed);
        switch (status.type) {
            case EntryType::regular: {
                if (!last) return Target(Kind::nothing);  // not a directory: missing
                return Target(name, status.size, memory);
            }
            case EntryType::directory:
                if (last) return Target(Kind::nothing);
                if (at.inside) {
                    at.directory = directories.intern(at.directory, name, records.writer());
                } else {
                    append_element(at.outside, element);
                    settle(at);
                }
                beside = false;
                continue;
            case EntryType::symlink: {
                NativeString& next = held.emplace_front();
                if (++links > most_links_followed || !entry.link_target_of(path, beside, next)) {
                    return Target(Kind::failed);
                }
                if (root_length(next) != 0) beside = false;
                if (!push_target(next, at, pending)) return Target(Kind::failed);
                continue;
            }
            default: return Target(Kind::nothing);
        }
    }
    return Target(Kind::nothing);  // an empty target
}

// The names, joined by NULs, of the directories that a path outside the
// tree lies in, relative to the canonical root: as many ".." as climb out
// of it to where the two part, then those of `outside`, each converted on
// its own: in a narrow encoding with two-byte characters a trail byte may
// equal the separator, so a joined narrow path could not be split again.
// False where the two have different roots, and no relative name leads
// there.
bool RecordLoader::climb_out(NativeView outside, std::pmr::string& names) const {
    const CommonStart common = common_start(outside, *canonical_root());
    if (!common.same_root) return false;
    std::pmr::string room(names.get_allocator());
    const auto add = [&](std::string_view name) {
        if (!names.empty()) names += '\0';
        names += name;
    };
    for (std::size_t climb = 0; climb < common.unmatched; ++climb) add("..");
    for_each_element(outside.substr(common.end),
                     [&](NativeView element) { add(narrow_element(element, room)); });
    return true;
}

std::int32_t RecordLoader::visit_link(const Entry& entry, RecordSink& records) const {
    alignas(std::max_align_t) std::byte room[link_room];
    std::pmr::monotonic_buffer_resource memory(room, sizeof room, page_memory());
    NativeString target(&memory);
    // One that cannot be read is asked as the file system follows it, which
    // tells whether it leads anywhere.
    if (!entry.link_target(target)) {
        const Query status = entry.status();
        return status.outcome == Query::Outcome::not_found ? scan_status::ok
                                                           : scan_status::filesystem_failure;
    }
    if (interruption_.stopped()) return scan_status::stopped;
    Position at(&memory);
    const Target found = follow(entry, records, target, at, &memory);
    switch (found.kind) {
        case Target::Kind::nothing: return scan_status::ok;
        case Target::Kind::failed: return scan_status::filesystem_failure;
        case Target::Kind::stopped: return scan_status::stopped;
        case Target::Kind::file: break;
    }
    if (at.inside) {
        records.add_in_directory(at.directory, found.leaf, found.size);
    } else {
        std::pmr::string names(&memory);
        if (climb_out(at.outside, names)) {
            records.add_named(names, found.leaf, found.size);
        } else {
            records.add_named({}, {}, found.size);  // an empty name, as no relative one leads there
        }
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
