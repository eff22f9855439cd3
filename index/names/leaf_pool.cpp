// The leaf pool: finding a leaf by its hash in its shard, under the shard's
// lock, and writing one that is new to the writer's chunk of name memory.
#include "names/leaf_pool.hpp"

#include <cstring>
#include <stdexcept>

#include "names/name_hash.hpp"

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
    constexpr std::size_t longest = 0xFFFF;
    if (leaf.size() > longest) throw std::length_error("leaf too long");
    Shard& shard = shards_[shard_of(hash)];
    const std::lock_guard lock(shard.mutex);
    shard.table.make_room([this](Id id) { return hash_of(view(id)); });
    const IdTable::Slot slot = shard.table.find(hash, [&](Id id) { return view(id) == leaf; });
    if (slot.found) return shard.table.id(slot);

    const bool is_long = leaf.size() >= long_length;
    std::uint32_t id;
    auto* head =
        reinterpret_cast<unsigned char*>(memory_.take(writer, (is_long ? 3 : 1) + leaf.size(), id));
    unsigned char ascii = 0;
    for (const char byte : leaf) ascii |= static_cast<unsigned char>(byte);
    head[0] =
        static_cast<unsigned char>((ascii & not_ascii) | (is_long ? long_length : leaf.size()));
    unsigned char* bytes = head + 1;
    if (is_long) {
        bytes[0] = static_cast<unsigned char>(leaf.size());
        bytes[1] = static_cast<unsigned char>(leaf.size() >> 8);
        bytes += 2;
    }
    if (!leaf.empty()) std::memcpy(bytes, leaf.data(), leaf.size());
    shard.table.put(slot, hash, id);
    return id;
}

void LeafPool::stop_interning() {
    for (Shard& shard : shards_) shard.table.clear();
    table_memory_.release();
}

}  // namespace orvane
