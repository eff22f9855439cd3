// The name index: a hash table from a name, matched by exact bytes, to a
// size. Open addressing with linear probing over one array of slots: room for
// a number of entries can be reserved ahead, after which inserting that many
// allocates nothing and cannot fail, and a lookup touches one or two cache
// lines. The names themselves are views into bytes that the store owns and
// keeps in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace orvane {

class NameTable {
public:
    // Records `size` under `name`, replacing the size of an entry with that
    // name. Throws std::bad_alloc when the table must grow and cannot; the
    // table is then as it was.
    void insert_or_assign(std::string_view name, std::int64_t size) {
        reserve(count_ + 1);
        Slot& slot = slots_[position_of(name)];
        if (slot.is_empty()) {
            slot.name = name;
            ++count_;
        }
        slot.size = size;
    }

    // The size recorded under exactly this name, or null.
    const std::int64_t* find(std::string_view name) const {
        if (count_ == 0) return nullptr;
        const Slot& slot = slots_[position_of(name)];
        return slot.is_empty() ? nullptr : &slot.size;
    }

    // Makes room for `entries` entries in all. Throws std::bad_alloc when it
    // cannot; the table is then as it was.
    void reserve(std::size_t entries) {
        if (entries * 4 <= capacity_ * 3) return;  // keeps the load at most 3/4
        std::size_t capacity = capacity_ == 0 ? 1024 : capacity_ * 2;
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
        std::string_view name;  // a null data pointer marks an empty slot
        std::int64_t size = 0;
        bool is_empty() const { return name.data() == nullptr; }
    };

    // The position of the slot holding `name`, or of the empty slot where it
    // belongs. The table is never full, so the probe ends.
    std::size_t position_of(std::string_view name) const {
        const std::size_t mask = capacity_ - 1;
        const std::size_t hash = std::hash<std::string_view>{}(name);
        std::size_t at = hash & mask;
        while (!slots_[at].is_empty() && slots_[at].name != name) at = (at + 1) & mask;
        return at;
    }

    void rehash(std::size_t capacity) {
        std::unique_ptr<Slot[]> old_slots = std::make_unique<Slot[]>(capacity);  // may throw
        old_slots.swap(slots_);
        const std::size_t old_capacity = capacity_;
        capacity_ = capacity;
        for (std::size_t at = 0; at < old_capacity; ++at) {
            if (!old_slots[at].is_empty()) slots_[position_of(old_slots[at].name)] = old_slots[at];
        }
    }

    std::unique_ptr<Slot[]> slots_;
    std::size_t capacity_ = 0;  // a power of two, or 0
    std::size_t count_ = 0;
};

}  // namespace orvane
