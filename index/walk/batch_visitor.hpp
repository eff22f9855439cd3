// Visiting a batch of a listing's entries, in order: each entry goes to the
// walk's Visitor (tree_walk.hpp), which adds its records to the worker's
// stream, and each subdirectory becomes a task of its own, attached to the
// node being filled at its place and shared with the other workers, once it
// was found or added among the names' directories. A batch
// that its reader visits hands the rest of it over, as a part, as soon as
// another worker waits with nothing to do, so that on a slow file system
// none waits long; a part that another worker offered is visited whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "names/names.hpp"
#include "system/interruption.hpp"
#include "walk/listing.hpp"
#include "walk/walk_schedule.hpp"
#include "walk/walk_tasks.hpp"
#include "walk/walk_visitor.hpp"

namespace orvane::walk {

class BatchVisitor {
public:
    BatchVisitor(const Root& root, const Visitor& visitor, Schedule& schedule, Names& names,
                 const Interruption& interruption)
        : root_(root),
          visitor_(visitor),
          schedule_(schedule),
          names_(names),
          interruption_(interruption) {}

    // Visits the batch that the worker just read of `directory`'s listing,
    // into the listing's node. Returns 0, or the status that ends the node.
    // Throws std::bad_alloc, std::length_error or std::system_error (a name
    // that the narrow encoding cannot hold), which end the node too.
    std::int32_t visit_batch(Directory& directory, Worker& worker);
    // Visits a part into its own node, which any failure ends.
    void visit_part(Part& part, Worker& worker);
    // Hands `entries` of `directory`'s listing over as a part, at this
    // place of its node. Throws std::bad_alloc, with nothing handed over.
    void offer(Directory& directory, Worker& worker, Batch&& entries);

    // How many directories the walk has met, the root among them.
    std::size_t directory_count() const { return directories_.load(std::memory_order_relaxed); }

private:
    // What to visit: the entries, their listing's directory, the task that
    // visits them, whose node takes their records, and whether the rest may
    // go to another worker.
    struct Visit {
        const Batch& entries;
        Directory& directory;
        Task& task;
        bool may_hand_over;
    };
    std::int32_t visit(const Visit& visit, Worker& worker);
    void add_subdirectory(const Visit& visit, std::string_view name, Worker& worker);

    const Root& root_;
    const Visitor& visitor_;
    Schedule& schedule_;
    Names& names_;
    const Interruption& interruption_;
    std::atomic<std::size_t> directories_{1};  // met so far, the root among them
};

}  // namespace orvane::walk
