/*
 * Keeps directory names under dense ids and answers how two directories' paths order. Names are
 * added directly or through a hash table that intern() fills on its first call. For sorting,
 * make_room_for_ranks() must follow the last addition and rank() must follow that; order_of() then
 * compares integers, and before that it falls back to the names with the same answers.
 */
#include "directory_table.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

#include "name_pieces.hpp"

namespace orvane {
namespace {

// Marks the bottom of the stack in rank(). add() refuses to let an id reach it, so no place in the
// order can equal it.
constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view separator_piece(&DirectoryTable::separator, 1);

}  // namespace

DirectoryTable::Id DirectoryTable::add(std::string_view name) {
    if (size() >= none) throw std::length_error("too many directories");
    // Growing first means that a failed allocation, here or in the arena's copy, leaves the list
    // of names unchanged. Doubling keeps repeated additions cheap.
    if (names_.size() == names_.capacity()) names_.reserve(names_.empty() ? 16 : names_.size() * 2);
    names_.push_back(arena_.copy(name));  // cannot fail: room was made
    ranked_ = false;
    return static_cast<Id>(size() - 1);
}

DirectoryTable::Id DirectoryTable::intern(std::string_view name) {
    const auto hash = [this](Id id) { return hash_of(id); };
    if (interned_.size() < names_.size()) {  // the first call: the directories so far
        interned_.reserve(names_.size() + 1, hash);
        for (std::size_t id = 1; id < size(); ++id) {
            const auto known = static_cast<Id>(id);
            const std::uint64_t known_hash = hash_of(known);
            // The names are distinct, so the search matches nothing and yields a free slot.
            interned_.put(interned_.find(known_hash, [](Id) { return false; }), known_hash, known);
        }
    }
    // Growth has to come before the search, since the slot found below is still used after add().
    interned_.make_room(hash);
    const std::uint64_t name_hash = std::hash<std::string_view>{}(name);
    const IdTable::Slot slot =
        interned_.find(name_hash, [&](Id id) { return this->name(id) == name; });
    if (slot.found) return interned_.id(slot);
    const Id id = add(name);
    interned_.put(slot, name_hash, id);
    return id;
}

std::uint64_t DirectoryTable::hash_of(Id id) const {
    return std::hash<std::string_view>{}(name(id));
}

// Whether the name of `of`, with the separator after it, begins that of
// `name`: whether `of` is `name` or holds it, at any depth.
bool DirectoryTable::is_prefix(Id of, Id name) const {
    if (of == root || of == name) return true;
    if (name == root) return false;
    const std::string_view outer = this->name(of);
    const std::string_view inner = this->name(name);
    // The size test guards the index after it. With '/' as separator, "a" is a prefix of "a/b" but
    // not of "ab".
    return inner.size() > outer.size() && inner[outer.size()] == separator &&
           inner.compare(0, outer.size(), outer) == 0;
}

int DirectoryTable::compare_paths(Id a, Id b) const {
    const auto path = [this](Id id) {
        // The separator takes part in the order: with '/', "a-b/" comes before "a/", although "a"
        // alone would come before "a-b".
        return id == root ? NamePieces{} : NamePieces{name(id), separator_piece, {}};
    };
    return compare_pieces(path(a), path(b));
}

int DirectoryTable::order_of(Id a, Id b) const {
    if (a == b) return 0;
    if (ranked_) {
        const std::uint32_t rank_a = rank_[a];
        const std::uint32_t rank_b = rank_[b];
        // A directory's descendants directly follow it, up to last_, so a later rank within that
        // range means a prefix.
        if (rank_a < rank_b) return rank_b > last_[a] ? -1 : 0;
        return rank_a > last_[b] ? 1 : 0;
    }
    if (is_prefix(a, b) || is_prefix(b, a)) return 0;
    return compare_paths(a, b);
}

void DirectoryTable::make_room_for_ranks() {
    const std::size_t count = size();
    // Should an allocation below throw, rank() finds a count that differs from size() and does
    // nothing.
    ranks_for_ = 0;
    rank_.reset(new std::uint32_t[count]);
    last_.reset(new std::uint32_t[count]);
    ordered_.reset(new std::uint32_t[count]);
    ranks_for_ = count;
    ranked_ = false;
}

void DirectoryTable::rank() {
    if (ranked_ || ranks_for_ != size()) return;
    const auto count = static_cast<std::uint32_t>(size());
    for (std::uint32_t place = 0; place < count; ++place) ordered_[place] = place;
    std::sort(ordered_.get(), ordered_.get() + count,
              [this](Id a, Id b) { return compare_paths(a, b) < 0; });
    for (std::uint32_t place = 0; place < count; ++place) rank_[ordered_[place]] = place;
    // The names that begin with a directory's own follow it in the order;
    // the directories whose range is still open form a stack, threaded
    // through last_ until each range is closed.
    std::uint32_t top = none;
    for (std::uint32_t place = 0; place < count; ++place) {
        const Id id = ordered_[place];
        // For the root, "a", "a/b" and "c" at places 0 to 3, reaching "c" closes "a/b" and then
        // "a", both with last place 2, while the root stays open.
        while (top != none && !is_prefix(ordered_[top], id)) {
            const Id closed = ordered_[top];
            top = last_[closed];
            last_[closed] = place - 1;
        }
        last_[id] = top;
        top = place;
    }
    // What is still open, the root included, extends to the last place.
    while (top != none) {
        const Id closed = ordered_[top];
        top = last_[closed];
        last_[closed] = count - 1;
    }
    ranked_ = true;
}

void DirectoryTable::clear() {
    interned_.clear();
    names_.clear();
    names_.shrink_to_fit();
    arena_.clear();
    rank_.reset();
    last_.reset();
    ordered_.reset();
    // size() is at least 1, so rank() does nothing until room is made again.
    ranks_for_ = 0;
    ranked_ = false;
}

}  // namespace orvane
