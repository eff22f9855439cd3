// A hash table of 32-bit ids, each of which stands for a key that its user
// keeps elsewhere (a name in a pool, a record of the store), and which it
// finds by the key's hash and a test of sameness. Open addressing with
// linear probing over an array of ids and one of tags, a byte made of 7 bits
// of each key's hash: a probe reads the tags, which lie side by side, and
// asks about a key only where its tag matches, one time in 128 otherwise.
//
// Its size is not a power of two: a reserve() for n ids makes room for them
// at a load of 7/8 at most, and adding that many then allocates nothing and
// cannot fail. Each slot costs 5 bytes, in one block from the memory that
// the table was given.
//
// Probing (IdProbe) is shared with tables that lay many such tables side by
// side in one block (the store's name index): a table of `capacity` slots
// finds a key's home from the hash's high bits and its tag from its low
// ones, so that a user who picks among tables by other bits of the hash
// (bits 32 to 39) leaves both spread evenly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <utility>

namespace orvane {

// Probing a table of `capacity` slots whose tags and ids lie at `tags` and
// `ids`.
struct IdProbe {
    using Id = std::uint32_t;
    static constexpr std::uint8_t empty = 0;

    // Where a key stands, or where it belongs.
    struct Slot {
        std::size_t position;
        bool found;
    };

    static std::uint8_t tag_of(std::uint64_t hash) {
        return static_cast<std::uint8_t>(0x80 | (hash & 0x7F));
    }
    // The high half of hash * capacity: a place spread evenly over the
    // table, whatever its size.
    static std::size_t home_of(std::uint64_t hash, std::size_t capacity) {
        const std::uint64_t slots = capacity;
#if defined(__SIZEOF_INT128__)
        return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots) >> 64);
#else
        if ((slots >> 32) != 0) return static_cast<std::size_t>(hash % slots);
        const std::uint64_t low = (hash & 0xFFFFFFFF) * slots;
        const std::uint64_t high = (hash >> 32) * slots;
        return static_cast<std::size_t>((high + (low >> 32)) >> 32);
#endif
    }

    // The slot of the id whose key has `hash` and passes same(id), or the
    // empty slot where such a key belongs. The table must not be full.
    template <typename Same>
    static Slot find(const std::uint8_t* tags, const Id* ids, std::size_t capacity,
                     std::uint64_t hash, Same&& same) {
        const std::uint8_t tag = tag_of(hash);
        std::size_t at = home_of(hash, capacity);
        for (;;) {
            const std::uint8_t here = tags[at];
            if (here == empty) return {at, false};
            if (here == tag && same(ids[at])) return {at, true};
            if (++at == capacity) at = 0;
        }
    }
};

class IdTable {
public:
    using Id = IdProbe::Id;
    using Slot = IdProbe::Slot;

    explicit IdTable(std::pmr::memory_resource* memory = std::pmr::new_delete_resource())
        : memory_(memory) {}
    IdTable(const IdTable&) = delete;
    IdTable& operator=(const IdTable&) = delete;
    ~IdTable() { clear(); }

    // Takes its slots from `memory` from now on; the table must be empty.
    void use_memory(std::pmr::memory_resource* memory) { memory_ = memory; }

    std::size_t size() const { return count_; }
    // Whether `more` ids can be added without a reserve().
    bool has_room_for(std::size_t more) const { return (count_ + more) * 8 <= capacity_ * 7; }

    // The slot of the id whose key has `hash` and passes same(id), or the
    // empty slot where such a key belongs. The table must not be full, which
    // a reserve() ensures.
    template <typename Same>
    Slot find(std::uint64_t hash, Same&& same) const {
        if (capacity_ == 0) return {0, false};
        return IdProbe::find(tags_, ids_, capacity_, hash, same);
    }
    Id id(const Slot& slot) const { return ids_[slot.position]; }

    // Puts `id` in `slot`, as find() gave it for `hash`: in the empty slot,
    // or in place of the id found there.
    void put(const Slot& slot, std::uint64_t hash, Id id) {
        if (!slot.found) {
            tags_[slot.position] = IdProbe::tag_of(hash);
            ++count_;
        }
        ids_[slot.position] = id;
    }

    // Replaces the id in the slot at `position`, which holds one.
    void replace(std::size_t position, Id id) { ids_[position] = id; }

    // Makes room for `ids` ids in all; hash_of(id) gives the hash of an id
    // already there, and ahead(id), called a few slots before hash_of(id),
    // may ask for what that will read, which lies anywhere (a prefetch).
    // Throws std::bad_alloc with the table as it was.
    template <typename HashOf, typename Ahead>
    void reserve(std::size_t ids, HashOf&& hash_of, Ahead&& ahead) {
        if (ids * 8 <= capacity_ * 7) return;
        const std::size_t capacity = ids + ids / 7 + 1;
        void* block = memory_->allocate(capacity * slot_bytes, alignof(Id));
        Id* const old_ids = std::exchange(ids_, static_cast<Id*>(block));
        std::uint8_t* const old_tags =
            std::exchange(tags_, reinterpret_cast<std::uint8_t*>(ids_ + capacity));
        const std::size_t old_capacity = std::exchange(capacity_, capacity);
        for (std::size_t at = 0; at < capacity; ++at) tags_[at] = IdProbe::empty;
        constexpr std::size_t look_ahead = 8;
        for (std::size_t at = 0; at < old_capacity; ++at) {
            if (at + look_ahead < old_capacity && old_tags[at + look_ahead] != IdProbe::empty) {
                ahead(old_ids[at + look_ahead]);
            }
            if (old_tags[at] == IdProbe::empty) continue;
            std::size_t to = IdProbe::home_of(hash_of(old_ids[at]), capacity_);
            while (tags_[to] != IdProbe::empty) {
                if (++to == capacity_) to = 0;
            }
            tags_[to] = old_tags[at];
            ids_[to] = old_ids[at];
        }
        if (old_capacity > 0) memory_->deallocate(old_ids, old_capacity * slot_bytes, alignof(Id));
    }
    // Makes room for one more id, growing the table to twice its size when
    // it has none. Throws as reserve() does.
    template <typename HashOf, typename Ahead>
    void make_room(HashOf&& hash_of, Ahead&& ahead) {
        if (!has_room_for(1)) reserve(count_ < 8 ? 16 : count_ * 2, hash_of, ahead);
    }
    template <typename HashOf>
    void make_room(HashOf&& hash_of) {
        make_room(hash_of, [](Id) {});
    }

    // Removes every id and releases the slots.
    void clear() {
        if (capacity_ > 0) memory_->deallocate(ids_, capacity_ * slot_bytes, alignof(Id));
        ids_ = nullptr;
        tags_ = nullptr;
        capacity_ = 0;
        count_ = 0;
    }

private:
    static constexpr std::size_t slot_bytes = sizeof(Id) + 1;

    std::pmr::memory_resource* memory_;
    Id* ids_ = nullptr;
    std::uint8_t* tags_ = nullptr;  // after the ids, in the same block
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
};

}  // namespace orvane
