// A hash table of 32-bit ids, each of which stands for a key that its user
// keeps elsewhere (a name in a pool, a record of the store), and which it
// finds by the key's hash and a test of sameness. Open addressing with
// linear probing over an array of ids and one of tags, a byte made of 7 bits
// of each key's hash: a probe reads the tags, which lie side by side, and
// asks about a key only where its tag matches, one time in 128 otherwise.
//
// Its size is not a power of two: a reserve() for n ids makes room for them
// at a load of 7/8 at most, and adding that many then allocates nothing and
// cannot fail. Each slot costs 5 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace orvane {

class IdTable {
public:
    using Id = std::uint32_t;

    // Where a key stands, or where it belongs.
    struct Slot {
        std::size_t position;
        bool found;
    };

    std::size_t size() const { return count_; }
    // Whether `more` ids can be added without a reserve().
    bool has_room_for(std::size_t more) const { return (count_ + more) * 8 <= capacity_ * 7; }

    // The slot of the id whose key has `hash` and passes same(id), or the
    // empty slot where such a key belongs. The table must not be full, which
    // a reserve() ensures.
    template <typename Same>
    Slot find(std::uint64_t hash, Same&& same) const {
        if (capacity_ == 0) return {0, false};
        const std::uint8_t tag = tag_of(hash);
        std::size_t at = home_of(hash);
        for (;;) {
            const std::uint8_t here = tags_[at];
            if (here == empty) return {at, false};
            if (here == tag && same(ids_[at])) return {at, true};
            if (++at == capacity_) at = 0;
        }
    }
    Id id(const Slot& slot) const { return ids_[slot.position]; }

    // Puts `id` in `slot`, as find() gave it for `hash`: in the empty slot,
    // or in place of the id found there.
    void put(const Slot& slot, std::uint64_t hash, Id id) {
        if (!slot.found) {
            tags_[slot.position] = tag_of(hash);
            ++count_;
        }
        ids_[slot.position] = id;
    }

    // Replaces the id in the slot at `position`, which holds one.
    void replace(std::size_t position, Id id) { ids_[position] = id; }

    // Makes room for `ids` ids in all; hash_of(id) gives the hash of an id
    // already there. Throws std::bad_alloc with the table as it was.
    template <typename HashOf>
    void reserve(std::size_t ids, HashOf&& hash_of) {
        if (ids * 8 <= capacity_ * 7) return;
        const std::size_t capacity = ids + ids / 7 + 1;
        std::unique_ptr<std::uint8_t[]> tags(new std::uint8_t[capacity]());
        std::unique_ptr<Id[]> slots(new Id[capacity]);
        tags.swap(tags_);
        slots.swap(ids_);
        const std::size_t old_capacity = capacity_;
        capacity_ = capacity;
        for (std::size_t at = 0; at < old_capacity; ++at) {
            if (tags[at] == empty) continue;
            const std::uint64_t hash = hash_of(slots[at]);
            std::size_t to = home_of(hash);
            while (tags_[to] != empty) {
                if (++to == capacity_) to = 0;
            }
            tags_[to] = tags[at];
            ids_[to] = slots[at];
        }
    }
    // Makes room for one more id, growing the table to twice its size when
    // it has none. Throws as reserve() does.
    template <typename HashOf>
    void make_room(HashOf&& hash_of) {
        if (!has_room_for(1)) reserve(count_ < 8 ? 16 : count_ * 2, hash_of);
    }

    // Removes every id and releases the slots.
    void clear() {
        tags_.reset();
        ids_.reset();
        capacity_ = 0;
        count_ = 0;
    }

private:
    static constexpr std::uint8_t empty = 0;

    static std::uint8_t tag_of(std::uint64_t hash) {
        return static_cast<std::uint8_t>(0x80 | (hash & 0x7F));
    }
    // The high half of hash * capacity: a place spread evenly over the
    // table, whatever its size.
    std::size_t home_of(std::uint64_t hash) const {
        const std::uint64_t capacity = capacity_;
#if defined(__SIZEOF_INT128__)
        return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * capacity) >> 64);
#else
        if ((capacity >> 32) != 0) return static_cast<std::size_t>(hash % capacity);
        const std::uint64_t low = (hash & 0xFFFFFFFF) * capacity;
        const std::uint64_t high = (hash >> 32) * capacity;
        return static_cast<std::size_t>((high + (low >> 32)) >> 32);
#endif
    }

    std::unique_ptr<std::uint8_t[]> tags_;
    std::unique_ptr<Id[]> ids_;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
};

}  // namespace orvane
