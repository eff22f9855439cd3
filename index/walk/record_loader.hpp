// The visitor that a scan walks with: one record of each regular file, and
// of each symbolic link whose target is one.
//
// - A regular file's record is named as the walk names it, its path below
//   the root, and holds the size that the entry's query gives.
// - A link's record holds its target's size, and is named by its target:
//   the target's path relative to the root, both in weakly canonical form.
//   A target inside the tree gets the name it has there; one outside gets a
//   name that climbs out with ".." elements.
// - A link to nothing, or to anything but a regular file, and every entry
//   that is neither a regular file nor a link, makes no record.
//
// visit() returns scan_status::ok, scan_status::filesystem_failure when a
// query fails (a size, a link's target, the root's canonical form), or
// scan_status::stopped when the stop was asked for between the requests of
// a link, which takes several: it makes no further request then. It throws
// as Records::add and Records::add_named do. Workers may call it at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "system/interruption.hpp"
#include "walk/walk_visitor.hpp"

namespace orvane::walk {

class RecordLoader final : public Visitor {
public:
    // Loads the records of a walk of `root`, which the loader reads until
    // it ends, and asks `interruption` whether to stop.
    RecordLoader(const std::filesystem::path& root, const Interruption& interruption)
        : root_(root), interruption_(interruption) {}

    std::int32_t visit(const Entry& entry, Records& records) const override;

private:
    // The root in weakly canonical form, worked out by the first worker
    // that meets a link and shared by all: a walk that meets none never
    // asks. Null where it cannot be had.
    const std::filesystem::path* canonical_root() const;
    std::int32_t name_through_link(const Entry& entry, std::filesystem::path& name) const;

    const std::filesystem::path& root_;
    const Interruption& interruption_;
    mutable std::mutex canonical_mutex_;
    mutable std::atomic<bool> canonical_ready_{false};
    mutable std::filesystem::path canonical_root_;
    mutable bool canonical_failed_ = false;
};

}  // namespace orvane::walk
