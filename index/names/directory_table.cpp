// The directory table: interning directories from many workers at once,
// writing their paths, and the order of their paths, ranked on first need
// without allocating once room was made for it.
#include "names/directory_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "names/name_pieces.hpp"

namespace orvane {
namespace {

constexpr std::string_view separator_piece(&DirectoryTable::separator, 1);
constexpr std::size_t longest_path = (std::size_t{1} << 31) - 1;
constexpr DirectoryTable::Id none = std::numeric_limits<DirectoryTable::Id>::max();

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

DirectoryTable::DirectoryTable(NameMemory& memory) : memory_(memory) {
    for (Shard& shard : shards_) shard.table.use_memory(&table_memory_);
}

// The next id, once room was made for it, so that a directory that finds no
// room takes none.
DirectoryTable::Id DirectoryTable::take_id() {
    Id id = next_id_.load(std::memory_order_relaxed);
    for (;;) {
        if (id == none) throw std::length_error("too many directories");
        entries_.make_room(id - 1);
        starts_.make_room(id - 1);
        if (next_id_.compare_exchange_weak(id, id + 1, std::memory_order_acq_rel)) return id;
    }
}

DirectoryTable::Id DirectoryTable::intern(Id parent, std::string_view name,
                                          NameMemory::Writer& writer) {
    const NameHash start = NameHash(name_start(parent)).add(name).add(separator);
    const std::uint64_t hash = start.value();
    Shard& shard = shards_[shard_of(hash)];
    const LockWhenShared lock(shard.mutex, shared_);
    shard.table.make_room([this](Id id) { return name_start(id).value(); });
    const IdTable::Slot slot = shard.table.find(
        hash, [&](Id id) { return this->parent(id) == parent && this->name(id) == name; });
    if (slot.found) return shard.table.id(slot);

    const std::size_t path = parent == root ? name.size() : path_size(parent) + 1 + name.size();
    if (path > longest_path) throw std::length_error("path too long");
    if (name.size() > kept_piece::longest) throw std::length_error("name too long");
    std::uint32_t location;
    kept_piece::write(memory_.take(writer, kept_piece::size_of(name), location), name);
    const Id id = take_id();
    // Neither can fail now: room was made.
    entries_.put(id - 1, {parent, static_cast<std::uint32_t>(path),
                          is_ascii(parent) && kept_piece::is_ascii(memory_.at(location)) ? 1u : 0u,
                          location});
    starts_.put(id - 1, start);
    shard.table.put(slot, hash, id);
    return id;
}

DirectoryTable::Id DirectoryTable::find(Id parent, std::string_view name) {
    const std::uint64_t hash = NameHash(name_start(parent)).add(name).add(separator).value();
    Shard& shard = shards_[shard_of(hash)];
    const LockWhenShared lock(shard.mutex, shared_);
    const IdTable::Slot slot = shard.table.find(
        hash, [&](Id id) { return this->parent(id) == parent && this->name(id) == name; });
    return slot.found ? shard.table.id(slot) : not_added;
}

void DirectoryTable::stop_interning() {
    for (Shard& shard : shards_) shard.table.clear();
    table_memory_.release();
    starts_.clear();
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
    ranked_ = false;
    ranks_room_.reset();
    const std::size_t bytes = 3 * count * sizeof(std::uint32_t);
    ranks_room_ = {static_cast<std::uint32_t*>(allocate_room(bytes)), RoomFree{bytes}};
    rank_ = ranks_room_.get();
    last_ = rank_ + count;
    ordered_ = last_ + count;
    ranks_for_ = count;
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
    std::sort(ordered_, ordered_ + count - 1, [this](Id a, Id b) {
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

}  // namespace orvane
