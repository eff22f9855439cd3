// The directory table: adding and interning directories, writing their
// paths, and the order of their paths, ranked on first need without
// allocating once room was made for it.
#include "names/directory_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "names/name_pieces.hpp"

namespace orvane {
namespace {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view separator_piece(&DirectoryTable::separator, 1);
constexpr std::size_t longest_path = (std::size_t{1} << 31) - 1;

}  // namespace

void DirectoryTable::write_path(Id id, char* out) const {
    char* end = out + path_size(id);
    for (; id != root; id = parent(id)) {
        const std::string_view own = name(id);
        end -= own.size();
        if (!own.empty()) std::memcpy(end, own.data(), own.size());
        if (end != out) *--end = separator;
    }
}

bool DirectoryTable::has_path(Id id, std::string_view path) const {
    if (path.size() != path_size(id)) return false;
    for (; id != root; id = parent(id)) {
        const std::string_view own = name(id);
        if (path.substr(path.size() - own.size()) != own) return false;
        path.remove_suffix(own.size());
        if (path.empty()) continue;
        if (path.back() != separator) return false;
        path.remove_suffix(1);
    }
    return true;
}

DirectoryTable::Id DirectoryTable::add(Id parent, std::string_view name) {
    if (size() >= none) throw std::length_error("too many directories");
    const std::size_t path = parent == root ? name.size() : path_size(parent) + 1 + name.size();
    if (path > longest_path) throw std::length_error("path too long");
    if (entries_.size() == entries_.capacity()) {
        entries_.reserve(entries_.empty() ? 16 : entries_.size() * 2);
        starts_.reserve(entries_.capacity());
    }
    const NameArena::Kept kept = arena_.copy(name);
    // Neither can fail now: room was made.
    entries_.push_back(
        {parent, static_cast<std::uint32_t>(path), is_ascii(parent) && kept.is_ascii(), kept});
    starts_.push_back(NameHash(name_start(parent)).add(name).add(separator));
    ranked_ = false;
    return static_cast<Id>(size() - 1);
}

DirectoryTable::Id DirectoryTable::intern(Id parent, std::string_view name) {
    const auto hash_of = [this](Id id) { return name_start(id).value(); };
    if (interned_.size() < entries_.size()) {  // the first call: the directories so far
        interned_.reserve(entries_.size() + 1, hash_of);
        for (std::size_t id = 1; id < size(); ++id) {
            const auto known = static_cast<Id>(id);
            const std::uint64_t known_hash = hash_of(known);
            interned_.put(interned_.find(known_hash, [](Id) { return false; }), known_hash, known);
        }
    }
    interned_.make_room(hash_of);
    const std::uint64_t name_hash = NameHash(name_start(parent)).add(name).add(separator).value();
    const IdTable::Slot slot = interned_.find(
        name_hash, [&](Id id) { return this->parent(id) == parent && this->name(id) == name; });
    if (slot.found) return interned_.id(slot);
    const Id id = add(parent, name);
    interned_.put(slot, name_hash, id);
    return id;
}

void DirectoryTable::stop_interning() {
    interned_.clear();
    starts_ = {};
    entries_.shrink_to_fit();
}

std::size_t DirectoryTable::depth(Id id) const {
    std::size_t levels = 0;
    for (; id != root; id = parent(id)) ++levels;
    return levels;
}

bool DirectoryTable::holds(Id outer, Id inner) const {
    if (ranked_) return rank_[outer] <= rank_[inner] && rank_[inner] <= last_[outer];
    for (; inner != root; inner = parent(inner)) {
        if (inner == outer) return true;
    }
    return outer == root;
}

DirectoryTable::Id DirectoryTable::toward(Id outer, Id inner) const {
    while (parent(inner) != outer) inner = parent(inner);
    return inner;
}

// Where the names of two directories of one parent, each with the
// separator after it, stand in byte order.
int DirectoryTable::compare_names(Id a, Id b) const {
    return compare_pieces({name(a), separator_piece, {}}, {name(b), separator_piece, {}});
}

int DirectoryTable::order_of(Id a, Id b) const {
    if (a == b) return 0;
    if (ranked_) {
        const std::uint32_t rank_a = rank_[a];
        const std::uint32_t rank_b = rank_[b];
        if (rank_a < rank_b) return rank_b > last_[a] ? -1 : 0;
        return rank_a > last_[b] ? 1 : 0;
    }
    if (holds(a, b) || holds(b, a)) return 0;
    // Up from both to the two directories of one parent that hold them: the
    // paths first differ in those two names.
    std::size_t depth_a = depth(a);
    std::size_t depth_b = depth(b);
    for (; depth_a > depth_b; --depth_a) a = parent(a);
    for (; depth_b > depth_a; --depth_b) b = parent(b);
    while (parent(a) != parent(b)) {
        a = parent(a);
        b = parent(b);
    }
    return compare_names(a, b);
}

void DirectoryTable::make_room_for_ranks() {
    const std::size_t count = size();
    ranks_for_ = 0;
    rank_.reset(new std::uint32_t[count]);
    last_.reset(new std::uint32_t[count]);
    ordered_.reset(new std::uint32_t[count]);
    ranks_for_ = count;
    ranked_ = false;
}

// The order of the paths, each with the separator after it, is that of a
// walk of the directories down from the root, each directory before those
// it holds and its children in the order of their names with the separator
// after them: all that a directory holds begins with its path, and two
// children's paths first differ in their names.
void DirectoryTable::rank() {
    if (ranked_ || ranks_for_ != size()) return;
    const auto count = static_cast<std::uint32_t>(size());
    // Every directory but the root, in order of parent and name: the
    // children of each stand together, in their order.
    for (std::uint32_t place = 1; place < count; ++place) ordered_[place - 1] = place;
    std::sort(ordered_.get(), ordered_.get() + count - 1, [this](Id a, Id b) {
        if (parent(a) != parent(b)) return parent(a) < parent(b);
        return compare_names(a, b) < 0;
    });
    // Where each directory's children begin there, in last_ for a while:
    // each directory's next child to go down to.
    for (std::uint32_t id = 0; id < count; ++id) last_[id] = none;
    for (std::uint32_t place = count - 1; place-- > 0;) last_[parent(ordered_[place])] = place;
    // Down from the root and back up by the parents, numbering each
    // directory on the way down; on the way up, last_ takes the last number
    // given below it.
    std::uint32_t next_rank = 0;
    Id at = root;
    rank_[root] = next_rank++;
    for (;;) {
        const std::uint32_t child_place = last_[at];
        if (child_place != none && child_place < count - 1 && parent(ordered_[child_place]) == at) {
            last_[at] = child_place + 1;
            at = ordered_[child_place];
            rank_[at] = next_rank++;
            continue;
        }
        last_[at] = next_rank - 1;
        if (at == root) break;
        at = parent(at);
    }
    ranked_ = true;
}

void DirectoryTable::clear() {
    interned_.clear();
    entries_ = {};
    starts_ = {};
    arena_.clear();
    rank_.reset();
    last_.reset();
    ordered_.reset();
    ranks_for_ = 0;
    ranked_ = false;
}

}  // namespace orvane
