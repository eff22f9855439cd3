// The order of a walk, kept apart from the order in which its listings were
// actually read.
//
// Each listing that the walk reads becomes a node, and so does each batch of
// a listing's entries that its reader handed to another worker (a part).
// A node holds its records, one run in the record stream of the worker that
// filled it, all of them in the directory that the node lists, and its
// children: the nodes of the subdirectories and parts
// that it met, each at its place among those records. Walk order is the
// pre-order of this tree: a node's records up to its first child, then
// everything below that child, then the records up to the next child, and so
// on. A node's status is a failure that happened after all that it holds.
//
// A node's children form a list through the nodes themselves, so that
// attaching one allocates nothing. A node's parent, depth and position never
// change once the node is attached, so any worker may compare places with them while others fill
// other nodes; the rest of a node belongs to the worker that fills it until
// the walk is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "system/scan_status.hpp"
#include "walk/record_stream.hpp"

namespace orvane::walk {

struct Node;

struct Node {
    // The most records and children that a node holds together: its
    // counts are 32-bit, as there are as many nodes as the tree has
    // directories, and more, all of them kept until the walk is done. A
    // listing stops before its node would hold more (listing_work.cpp).
    static constexpr std::size_t most_in_node = 0xFFFFFFFF;

    Node* parent = nullptr;
    Node* next_sibling = nullptr;
    Node* first_child = nullptr;
    Node* last_child = nullptr;
    RecordStream* records = nullptr;
    std::size_t earlier_in_stream = 0;  // records of other nodes before the first
    std::uint32_t position = 0;         // among the parent's children
    std::uint32_t records_before = 0;   // how many of the parent's records it follows
    std::uint32_t record_count = 0;
    std::uint32_t child_count = 0;
    // Below 2^31: every directory's path is, and it holds a byte or more a
    // level.
    std::uint32_t depth = 0;
    std::int32_t status = scan_status::ok;

    // Starts the node's run of records at the end of `stream`.
    void start_records(RecordStream& stream) {
        records = &stream;
        set_first_record(stream.end());
        earlier_in_stream = stream.size();
    }
    // How many records the node's run holds so far.
    std::size_t records_so_far() const { return records->size() - earlier_in_stream; }
    // Ends the run; the node adds no record after this.
    void end_records() { record_count = static_cast<std::uint32_t>(records_so_far()); }

    // Once the walk is done, the first of its records not taken yet.
    RecordStream::Position first_record() const { return {first_block_, first_index_}; }
    // A stream has fewer than 2^32 blocks: each holds 4 KiB or more.
    void set_first_record(RecordStream::Position at) {
        first_block_ = static_cast<std::uint32_t>(at.block);
        first_index_ = static_cast<std::uint32_t>(at.index);
    }

private:
    std::uint32_t first_block_ = 0;
    std::uint32_t first_index_ = 0;
};
static_assert(sizeof(Node) <= 80, "a node in 80 bytes");

// Makes `child` the next child of `parent`, after the records that `parent`
// holds so far.
void attach(Node& parent, Node& child);

// A place in walk order within node `node`: just before its child number
// `slot`, or, when `inside`, somewhere below that child.
struct Place {
    const Node* node;
    std::size_t slot;
    bool inside;
};

// The place of a child and of everything below it.
Place place_of(const Node& child);
// The place of whatever a node adds next: after all it holds so far.
Place place_after(const Node& node);
bool comes_before(Place a, Place b);

// The earliest of the failures noted so far. Not thread-safe: the caller
// guards it.
class EarliestFailure {
public:
    void note(const Place& place) {
        if (!earliest_ || comes_before(place, *earliest_)) earliest_ = place;
    }
    // Whether a failure noted so far comes before `place`.
    bool precedes(const Place& place) const { return earliest_ && comes_before(*earliest_, place); }

private:
    std::optional<Place> earliest_;
};

// Calls run(node, from, to) for each run of records, records `from` to `to`
// of a node, in walk order up to the first failure, and returns that
// failure's status (0 for none). Stops early, with 0, when run returns false.
// Needs no memory of its own, however deep the tree.
template <typename Run>
std::int32_t in_walk_order(Node& root, Run&& run) {
    Node* node = &root;
    Node* next = root.first_child;  // the next child to go into
    std::size_t done = 0;           // the node's records already run
    for (;;) {
        if (next != nullptr) {
            if (!run(*node, done, next->records_before)) return scan_status::ok;
            node = next;
            next = node->first_child;
            done = 0;
            continue;
        }
        if (!run(*node, done, node->record_count)) return scan_status::ok;
        if (node->status != scan_status::ok) return node->status;
        Node* parent = node->parent;
        if (parent == nullptr) return scan_status::ok;
        next = node->next_sibling;
        done = node->records_before;
        node = parent;
    }
}

}  // namespace orvane::walk
