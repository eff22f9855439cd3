// name_index: from a name to the position of its last record, as 256 tables
// of ids (names/id_table.hpp) laid side by side in one block, one for each
// value of 8 bits of the name's hash, so that workers fill them at once,
// each its own tables, and none waits for another. A slot's position counts
// from the start of the block, so that a record's slot is one number.
//
// A name is known by its key, 32 bits of its hash (NameHash::key()): the
// table is picked by the key's low 8 bits, the home in the table by its high
// bits, and the tag by bits in between.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "names/id_table.hpp"
#include "system/big_blocks.hpp"
#include "system/spare_pages.hpp"

namespace orvane {

class NameIndex {
public:
    using Id = IdProbe::Id;
    using Slot = IdProbe::Slot;
    static constexpr std::size_t table_count = 256;

    // The key of a name whose whole bytes hash to `hash` (names/name_hash.hpp).
    static std::uint32_t key_of(std::uint64_t hash) {
        return static_cast<std::uint32_t>(hash >> 32);
    }
    static std::size_t table_of(std::uint32_t key) { return key % table_count; }

    // Lays out tables for `counts[t]` ids in table t, at a load of 7/8 at
    // most, all of them empty until fill_table() empties them; in `spare`'s
    // pages where it is given and keeps any. Throws std::bad_alloc with the
    // index empty.
    void lay_out(const std::array<std::size_t, table_count>& counts, SparePages* spare = nullptr);
    // The most bytes that lay_out() asks for, for `ids` ids in all.
    static std::size_t most_bytes(std::size_t ids);
    // Marks every slot of table t empty; a table at a time, from any thread.
    void empty_table(std::size_t t);

    // The slot of the id whose name has `key` and passes same(id), or the
    // empty slot where such a name belongs.
    template <typename Same>
    Slot find(std::uint32_t key, Same&& same) const {
        const std::size_t t = table_of(key);
        const std::size_t capacity = base_[t + 1] - base_[t];
        if (capacity == 0) return {base_[t], false};
        Slot slot =
            IdProbe::find(tags_ + base_[t], ids_ + base_[t], capacity, probe_hash(key), same);
        slot.position += base_[t];
        return slot;
    }
    Id id(const Slot& slot) const { return ids_[slot.position]; }
    // Puts `id` in `slot`, as find() gave it for `key`.
    void put(const Slot& slot, std::uint32_t key, Id id) {
        if (!slot.found) tags_[slot.position] = IdProbe::tag_of(probe_hash(key));
        ids_[slot.position] = id;
    }
    // Replaces the id in the slot at `position`, which holds one.
    void replace(std::size_t position, Id id) { ids_[position] = id; }
    // Calls use(slot, id) for each slot of table t that holds an id, which
    // it may change.
    template <typename Use>
    void for_each_slot(std::size_t t, Use&& use) {
        for (std::size_t slot = base_[t]; slot < base_[t + 1]; ++slot) {
            if (tags_[slot] != IdProbe::empty) use(slot, ids_[slot]);
        }
    }

    void clear();
    ~NameIndex() { clear(); }
    NameIndex() = default;
    NameIndex(const NameIndex&) = delete;
    NameIndex& operator=(const NameIndex&) = delete;

private:
    // The hash that probing takes: the key's high bits for the home, and
    // bits of it above the table's for the tag.
    static std::uint64_t probe_hash(std::uint32_t key) {
        return static_cast<std::uint64_t>(key) << 32 | key >> 8;
    }

    // The ids, then the tags (system/big_blocks.hpp), and how to free them.
    Id* block_ = nullptr;
    BlockFree free_;
    Id* ids_ = nullptr;
    std::uint8_t* tags_ = nullptr;
    std::array<std::size_t, table_count + 1> base_{};  // where each table starts, and the end
};

}  // namespace orvane
