// populate_data: empties the store and loads one record per regular file
// below a root directory: the walk finds them, and the store takes what it
// found, in walk order.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "file_index.hpp"
#include "store/store.hpp"
#include "system/freed_memory.hpp"
#include "system/interruption.hpp"
#include "system/native_paths.hpp"
#include "walk/tree_walk.hpp"

namespace orvane {
namespace {
namespace fs = std::filesystem;
using walk::Entry;
using walk::EntryType;
using walk::Query;

// The root in weakly canonical form, worked out by the first worker that
// meets a link and shared by all: a walk that meets none never asks.
class CanonicalRoot {
public:
    explicit CanonicalRoot(const fs::path& root) : root_(root) {}

    // Null where it cannot be had.
    const fs::path* get() const {
        if (!ready_.load(std::memory_order_acquire)) {
            const std::lock_guard lock(mutex_);
            if (!ready_.load(std::memory_order_relaxed)) {
                std::error_code error;
                do path_ = fs::weakly_canonical(root_, error);
                while (error && again_after(error));
                failed_ = static_cast<bool>(error);
                ready_.store(true, std::memory_order_release);
            }
        }
        return failed_ ? nullptr : &path_;
    }

private:
    const fs::path& root_;
    mutable std::mutex mutex_;
    mutable std::atomic<bool> ready_{false};
    mutable fs::path path_;
    mutable bool failed_ = false;
};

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

// The name of a file reached through a symbolic link: its target's path
// relative to the root, both in weakly canonical form. A target inside the
// tree gets the name it has there; one outside gets a name that climbs out
// with ".." elements.
std::int32_t name_through_link(const Entry& entry, const CanonicalRoot& root, fs::path& name) {
    const fs::path* base = root.get();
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

// Makes one record of each regular file, and of each link to one. Workers
// may call it at once: the canonical root is all it keeps. A link takes
// several requests; once a stop is asked for, it makes no further one.
class RecordLoader final : public walk::Visitor {
public:
    RecordLoader(const fs::path& root, const Interruption& interruption)
        : canonical_root_(root), interruption_(interruption) {}

    std::int32_t visit(const Entry& entry, walk::Records& records) const override {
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

        // Nothing between the root and an entry the walk reached can be a
        // link, so outside links the walk's own path is already the
        // canonical relative name.
        fs::path link_name;
        if (is_link) {
            if (const std::int32_t status = name_through_link(entry, canonical_root_, link_name);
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

private:
    const CanonicalRoot canonical_root_;
    const Interruption& interruption_;
};

// Hands the walk's records to the store one at a time: each record's
// directory is found or added there, from the walk's listed directories or
// from the names of a link target's directory. A record whose pieces find no
// memory, or pass a size limit, ends the taking before it is added.
class Filler final : public walk::Found::Sink {
public:
    Filler(std::size_t room, std::size_t walk_directories)
        : room_(room), ids_of_listed_(walk_directories, unassigned) {
        ids_of_listed_[0] = DirectoryTable::root;
    }

    std::size_t taken() const { return taken_; }
    bool failed() const { return failed_; }

    bool take(const walk::ListedDirectory& directory, const walk::FoundRecord& record) override {
        try {
            const DirectoryTable::Id in =
                record.elsewhere ? elsewhere(record.directory) : listed(directory);
            store::add(in, record.leaf, record.size);
            ++taken_;
        } catch (const std::bad_alloc&) {
            failed_ = true;
        } catch (const std::length_error&) {
            failed_ = true;
        }
        return !failed_ && taken_ < room_;
    }

private:
    static constexpr DirectoryTable::Id unassigned = std::numeric_limits<DirectoryTable::Id>::max();

    // The id of a directory that the walk listed, added with those of its
    // parents that are not there yet, from the outermost down.
    DirectoryTable::Id listed(const walk::ListedDirectory& directory) {
        DirectoryTable::Id& id = ids_of_listed_[directory.number];
        if (id != unassigned) return id;
        new_ones_.clear();
        const walk::ListedDirectory* at = &directory;
        for (; ids_of_listed_[at->number] == unassigned; at = at->parent) new_ones_.push_back(at);
        DirectoryTable::Id parent = ids_of_listed_[at->number];
        DirectoryTable& directories = store::mutable_directories();
        for (auto inner = new_ones_.rbegin(); inner != new_ones_.rend(); ++inner) {
            parent = interning_ ? directories.intern(parent, (*inner)->name)
                                : directories.add(parent, (*inner)->name);
            ids_of_listed_[(*inner)->number] = parent;
        }
        return parent;
    }
    // The id of the directory of a link's target, named by its path below
    // the root as its names joined by NULs: it may be a directory of the
    // tree, seen or not yet.
    DirectoryTable::Id elsewhere(std::string_view names) {
        interning_ = true;
        DirectoryTable& directories = store::mutable_directories();
        DirectoryTable::Id id = DirectoryTable::root;
        while (!names.empty()) {
            const std::size_t end = std::min(names.find('\0'), names.size());
            id = directories.intern(id, names.substr(0, end));
            names.remove_prefix(std::min(end + 1, names.size()));
        }
        return id;
    }

    std::size_t room_;
    std::size_t taken_ = 0;
    std::vector<DirectoryTable::Id> ids_of_listed_;       // by the walk's number
    std::vector<const walk::ListedDirectory*> new_ones_;  // of listed(), innermost first
    bool interning_ = false;
    bool failed_ = false;
};

// Empties the store and fills it with what a walk found: its records in
// walk order, each name recorded in the index with its last record. Each
// block of the walk's records is freed as soon as it has been taken, and
// the index takes the memory that the walk leaves. Returns the walk's
// status, or scan_status::other_failure when memory runs out or a size limit
// is met (4 GiB of distinct leaves, 2^32 directories, 2^31 records): the
// store then holds as many of the first records as it could take, each of
// them indexed.
std::int32_t fill_store(walk::Found& found) {
    std::int32_t status = found.status();
    const std::size_t room = store::begin_filling(found.size());
    if (room < found.size()) status = scan_status::other_failure;
    try {
        Filler filler(room, found.directory_count());
        found.take(room, filler);
        if (filler.failed()) status = scan_status::other_failure;
    } catch (const std::bad_alloc&) {  // no room to note the walk's directories
        status = scan_status::other_failure;
    }
    found.release();
    if (!store::end_filling()) status = scan_status::other_failure;
    return status;
}

// The root's status, asked again when a signal interrupted the query.
fs::file_status status_of_root(const fs::path& root, std::error_code& error) {
    fs::file_status status;
    do status = root_status(root, error);
    while (error && again_after(error));
    return status;
}

// A walk of this many entries and more frees enough, once the store holds
// its records, to be worth handing back to the system; a smaller one is
// quicker than the handing back.
constexpr std::size_t large_walk = 4096;

std::int32_t check_root(const fs::path& root) {
    std::error_code error;
    const fs::file_status exists = status_of_root(root, error);
    if (exists.type() == fs::file_type::not_found) return scan_status::root_not_found;
    if (error) return scan_status::filesystem_failure;

    const fs::file_status directory = status_of_root(root, error);
    if (directory.type() == fs::file_type::not_found) return scan_status::root_not_directory;
    if (error) return scan_status::filesystem_failure;
    if (directory.type() != fs::file_type::directory) return scan_status::root_not_directory;
    return scan_status::ok;
}

// A stop is reported as the stop, whatever failed after it.
std::int32_t scan(const fs::path& root, Interruption& interruption) {
    std::int32_t status;
    try {
        status = check_root(root);
        if (status == scan_status::ok) {
            const RecordLoader loader(root, interruption);
            bool large;
            {
                walk::Found found = walk::walk(root, loader, interruption);
                status = fill_store(found);
                large = found.size() + found.directory_count() >= large_walk;
            }  // the walk's memory is freed here
            if (large) release_freed_memory();
        }
    } catch (const std::bad_alloc&) {
        status = scan_status::other_failure;
    } catch (const std::length_error&) {
        status = scan_status::other_failure;
    } catch (const std::system_error&) {  // a name the narrow encoding cannot hold
        status = scan_status::other_failure;
    }
    return interruption.stopped() ? scan_status::stopped : status;
}

}  // namespace

std::int32_t populate_data(const char* root, StopCheck check) {
    store::clear();
    if (root == nullptr) return scan_status::root_not_found;
    // std::bad_alloc escapes, and so does std::system_error for bytes that
    // the narrow encoding refuses.
    const fs::path root_path = path_from_narrow(root);
    Interruption interruption(check);
    return scan(root_path, interruption);
}

}  // namespace orvane
