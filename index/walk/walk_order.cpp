// Walk order: attaching nodes at their places, and comparing places.
#include "walk/walk_order.hpp"

namespace orvane::walk {

void attach(Node& parent, Node& child) {
    child.parent = &parent;
    child.depth = parent.depth + 1;
    child.position = parent.child_count++;
    // The parent must have called start_records() by now, as the count reads its stream.
    child.records_before = static_cast<std::uint32_t>(parent.records_so_far());
    (parent.last_child == nullptr ? parent.first_child : parent.last_child->next_sibling) = &child;
    parent.last_child = &child;
}

Place place_of(const Node& child) { return {child.parent, child.position, true}; }

Place place_after(const Node& node) { return {&node, node.child_count, false}; }

bool comes_before(Place a, Place b) {
    while (a.node->depth > b.node->depth) a = place_of(*a.node);
    while (b.node->depth > a.node->depth) b = place_of(*b.node);
    // At equal depths both climb in step, meeting at the root at the latest if they share a tree.
    while (a.node != b.node) {
        a = place_of(*a.node);
        b = place_of(*b.node);
    }
    if (a.slot != b.slot) return a.slot < b.slot;
    // After two children, place_after() gives slot 2, not inside; a third child's place, slot 2
    // inside, comes later. Equal places give false.
    return !a.inside && b.inside;
}

}  // namespace orvane::walk
