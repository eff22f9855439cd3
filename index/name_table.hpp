// The name index: a hash table from a name, matched by exact bytes, to a
// size. Open addressing with linear probing over one array of slots: room for
// a number of entries can be reserved ahead, after which inserting that many
// allocates nothing and cannot fail, and a lookup touches one or two cache
// lines. The names themselves are views into bytes that the store owns and
// keeps in place; each slot also keeps 32 bits of its name's hash, so that a
// probe passes over another name without reading its bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "name_arena.hpp"

namespace orvane {

class NameTable {
public:
    // Records the size of each of `records` under its name, in order, so
    // that a name holds the size of its last record; no name may be longer
    // than NameArena::longest_name. Needs room reserved for all of them, and
    // then allocates nothing and cannot fail. The slot of each name is
    // fetched from memory a few records ahead of its turn, as the table of a
    // large store is far larger than the caches.
    template <typename Records>
    void assign_all(const Records& records) {
        constexpr std::size_t ahead = 16;
        std::size_t hashes[ahead];
        const std::size_t count = records.size();
        for (std::size_t next = 0; next < count + ahead; ++next) {
            // The hash of record next - ahead is in the place that record
            // next's hash takes.
            if (next >= ahead) {
                const auto& record = records[next - ahead];
                assign(record.name, hashes[next % ahead], record.size);
            }
            if (next < count) {
                const std::size_t hash = hash_of(records[next].name);
                prefetch(&slots_[hash & (capacity_ - 1)]);
                hashes[next % ahead] = hash;
            }
        }
    }

    // The size recorded under exactly this name, or null.
    const std::int64_t* find(std::string_view name) const {
        if (count_ == 0 || name.size() > NameArena::longest_name) return nullptr;
        const Slot& slot = slots_[position_of(name, hash_of(name))];
        return slot.is_empty() ? nullptr : &slot.size;
    }

    // Makes room for `entries` entries in all. Throws std::bad_alloc when it
    // cannot; the table is then as it was.
    void reserve(std::size_t entries) {
        if (entries * 4 <= capacity_ * 3) return;  // keeps the load at most 3/4
        std::size_t capacity = capacity_ == 0 ? smallest_capacity : capacity_ * 2;
        while (entries * 4 > capacity * 3) capacity *= 2;
        rehash(capacity);
    }

    // Removes every entry and releases the slots.
    void clear() {
        slots_.reset();
        capacity_ = 0;
        count_ = 0;
    }

private:
    struct Slot {
        const char* name = nullptr;  // null marks an empty slot
        std::uint32_t length = 0;
        std::uint32_t tag = 0;  // the high bits of the name's hash
        std::int64_t size = 0;

        bool is_empty() const { return name == nullptr; }
        bool holds(std::string_view other, std::uint32_t other_tag) const {
            return tag == other_tag && length == other.size() &&
                   std::memcmp(name, other.data(), length) == 0;
        }
    };

    static std::size_t hash_of(std::string_view name) {
        return std::hash<std::string_view>{}(name);
    }
    static std::uint32_t tag_of(std::size_t hash) {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
    }

    static void prefetch(const void* address) {
#if defined(__GNUC__)
        __builtin_prefetch(address);
#else
        (void)address;
#endif
    }

    void assign(std::string_view name, std::size_t hash, std::int64_t size) {
        Slot& slot = slots_[position_of(name, hash)];
        if (slot.is_empty()) {
            slot.name = name.data();
            slot.length = static_cast<std::uint32_t>(name.size());
            slot.tag = tag_of(hash);
            ++count_;
        }
        slot.size = size;
    }

    // The position of the slot holding `name`, or of the empty slot where it
    // belongs. The table is never full, so the probe ends.
    std::size_t position_of(std::string_view name, std::size_t hash) const {
        const std::size_t mask = capacity_ - 1;
        const std::uint32_t tag = tag_of(hash);
        std::size_t at = hash & mask;
        while (!slots_[at].is_empty() && !slots_[at].holds(name, tag)) at = (at + 1) & mask;
        return at;
    }

    void rehash(std::size_t capacity) {
        std::unique_ptr<Slot[]> old_slots = std::make_unique<Slot[]>(capacity);  // may throw
        old_slots.swap(slots_);
        const std::size_t old_capacity = capacity_;
        capacity_ = capacity;
        for (std::size_t at = 0; at < old_capacity; ++at) {
            const Slot& old = old_slots[at];
            if (old.is_empty()) continue;
            const std::string_view name(old.name, old.length);
            slots_[position_of(name, hash_of(name))] = old;
        }
    }

    // Small enough that a store of a few names costs next to nothing.
    static constexpr std::size_t smallest_capacity = 16;

    std::unique_ptr<Slot[]> slots_;
    std::size_t capacity_ = 0;  // a power of two, or 0
    std::size_t count_ = 0;
};

}  // namespace orvane
