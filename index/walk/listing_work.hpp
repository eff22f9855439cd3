// One listing's life, on the worker that takes its task, and the visit of a
// batch of it that another worker handed over: the one place where a
// listing is opened, read, visited, shared and closed, and where its node,
// and each batch's, ends (walk_order.hpp).
//
// A listing task:
//   1. opens the listing through the descriptor gate; one refused for lack
//      of permission counts as empty;
//   2. reads it a batch of entries at a time (batch_size);
//   3. visits each batch, entry by entry: an entry whose listing gave no
//      type is asked for it, the walk's Visitor makes its records, and a
//      subdirectory becomes a listing task at its place, shared with the
//      other workers; while a worker sleeps with nothing to take, it hands a
//      whole batch over, or the rest of the one it is visiting, as a batch
//      task at its place instead;
//   4. once the listing is read to its end, or to the first failure, ends
//      its node there;
//   5. takes back the batches it handed over that nobody took, and visits
//      them;
//   6. waits until the others have visited those they took;
//   7. closes the listing, keeping its directory open for those below it.
// A batch task visits its entries as step 3 does, into a node of its own,
// and hands nothing over; any failure ends that node.
//
// What each failure ends a node with: scan_status::filesystem_failure for
// the file system's (a listing that does not open or read, an entry's
// query), scan_status::other_failure for the module's own memory, a size
// limit, or a name that the narrow encoding cannot hold (the three
// exceptions that a visit may throw), a Visitor's own negative status, and
// scan_status::stopped once a stop is asked for, after which no entry makes
// another request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "names/names.hpp"
#include "system/interruption.hpp"
#include "walk/descriptor_gate.hpp"
#include "walk/listing.hpp"
#include "walk/walk_schedule.hpp"
#include "walk/walk_tasks.hpp"
#include "walk/walk_visitor.hpp"

namespace orvane::walk {

class ListingWork {
public:
    ListingWork(const Root& root, const Visitor& visitor, Schedule& schedule, DescriptorGate& gate,
                Names& names, const Interruption& interruption)
        : root_(root),
          visitor_(visitor),
          schedule_(schedule),
          gate_(gate),
          names_(names),
          interruption_(interruption) {}

    // Runs a listing task, steps 1 to 7, on `worker`.
    void read_listing(ListingTask& listing, Worker& worker);
    // Runs a batch task on `worker`.
    void visit_batch(BatchTask& batch, Worker& worker);
    // The status that a listing that did not open ends its node with: 0 for
    // one refused for lack of permission, which counts as empty.
    static std::int32_t status_of(Opened opened, std::int32_t failure);

    // How many directories the walk has met, the root among them.
    std::size_t directory_count() const { return directories_.load(std::memory_order_relaxed); }

private:
    // What to visit: the entries, their listing, the task that visits them,
    // whose node takes their records, whether the rest may be handed over,
    // and whether the task goes on with more of the listing after them.
    struct Visit {
        const Batch& entries;
        ListingTask& listing;
        Task& task;
        bool may_hand_over;
        bool more_to_read;
    };
    std::int32_t read_entries(ListingTask& listing, Worker& worker);
    std::int32_t visit(const Visit& visit, Worker& worker);
    void hand_over(ListingTask& listing, Worker& worker, Batch&& entries);
    void add_subdirectory(const Visit& visit, std::string_view name, Worker& worker,
                          bool parent_goes_on);
    void end_node(Node& node, std::int32_t status);

    const Root& root_;
    const Visitor& visitor_;
    Schedule& schedule_;
    DescriptorGate& gate_;
    Names& names_;
    const Interruption& interruption_;
    std::atomic<std::size_t> directories_{1};  // met so far, the root among them
};

}  // namespace orvane::walk
