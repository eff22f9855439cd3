// Reading one directory's listing into its node (walk_order.hpp): the
// listing is opened through the descriptor gate, read batch by batch, and
// each batch is visited (batch_visitor.hpp) or offered to the others as a
// part while some worker waits with nothing to do; the last batch is the
// reader's. The reader keeps the listing open until every part of it has
// been visited, visiting those that nobody took itself. This is the one
// place where a listing's node ends: with the status of the failure that
// ended it, or 0 when it was read to its end.
#pragma once

#include <cstdint>

#include "system/interruption.hpp"
#include "walk/batch_visitor.hpp"
#include "walk/descriptor_gate.hpp"
#include "walk/listing.hpp"
#include "walk/walk_schedule.hpp"
#include "walk/walk_tasks.hpp"

namespace orvane::walk {

class ListingReader {
public:
    ListingReader(const Root& root, Schedule& schedule, DescriptorGate& gate, BatchVisitor& visitor,
                  const Interruption& interruption)
        : root_(root),
          schedule_(schedule),
          gate_(gate),
          visitor_(visitor),
          interruption_(interruption) {}

    // Reads the listing of `directory` on `worker`. Any failure ends the
    // node there.
    void read(Directory& directory, Worker& worker);
    // The status that a listing that did not open ends its node with: 0 for
    // one refused for lack of permission, which counts as empty.
    static std::int32_t status_of(Opened opened, std::int32_t failure);

private:
    std::int32_t read_entries(Directory& directory, Worker& worker);
    void finish(Directory& directory, std::int32_t status);

    const Root& root_;
    Schedule& schedule_;
    DescriptorGate& gate_;
    BatchVisitor& visitor_;
    const Interruption& interruption_;
};

}  // namespace orvane::walk
