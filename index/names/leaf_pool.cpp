// The leaf pool: finding a leaf by its hash in its shard, under the shard's
// lock, and writing one that is new to the writer's chunk of name memory.
#include "names/leaf_pool.hpp"

#include <stdexcept>

#include "names/name_hash.hpp"
#include "system/platform.hpp"

namespace orvane {

LeafPool::LeafPool(NameMemory& memory) : memory_(memory) {
    for (Shard& shard : shards_) shard.table.use_memory(&table_memory_);
}

std::uint64_t LeafPool::hash_of(std::string_view leaf) { return NameHash().add(leaf).value(); }

LeafPool::Id LeafPool::intern(std::string_view leaf, std::uint64_t hash, NameMemory::Writer& writer,
                              Recent& recent) {
    // A leaf that this worker met before: its bytes were written before it
    // had the id, and never change.
    Recent::Entry& seen = recent.entries_[hash % Recent::size];
    const std::uint32_t tag = Recent::tag_of(hash);
    if (seen.tag == tag && view(seen.id) == leaf) return seen.id;
    const Id id = find_or_add(leaf, hash, writer);
    seen = {tag, id};
    return id;
}

LeafPool::Id LeafPool::find_or_add(std::string_view leaf, std::uint64_t hash,
                                   NameMemory::Writer& writer) {
    if (leaf.size() > kept_piece::longest) throw std::length_error("leaf too long");
    Shard& shard = shards_[shard_of(hash)];
    const LockWhenShared lock(shard.mutex, shared_);
    // A table that grows hashes every leaf in it again, from its bytes,
    // which lie anywhere in the name memory.
    shard.table.make_room([this](Id id) { return hash_of(view(id)); },
                          [this](Id id) { prefetch(memory_.at(id)); });
    const IdTable::Slot slot = shard.table.find(hash, [&](Id id) { return view(id) == leaf; });
    if (slot.found) return shard.table.id(slot);

    std::uint32_t id;
    kept_piece::write(memory_.take(writer, kept_piece::size_of(leaf), id), leaf);
    shard.table.put(slot, hash, id);
    return id;
}

void LeafPool::stop_interning() {
    for (Shard& shard : shards_) shard.table.clear();
    table_memory_.release();
}

}  // namespace orvane
