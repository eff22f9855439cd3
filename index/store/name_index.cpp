// The name index's block: where each table starts, and emptying one.
#include "store/name_index.hpp"

#include <cstring>

namespace orvane {

namespace {

// The bytes of a block of `slots` ids, then a tag byte a slot.
std::size_t block_bytes(std::size_t slots) {
    const std::size_t words = slots + (slots + sizeof(NameIndex::Id) - 1) / sizeof(NameIndex::Id);
    return (words == 0 ? 1 : words) * sizeof(NameIndex::Id);
}

// The slots of a table of `count` ids.
std::size_t slots_for(std::size_t count) { return count == 0 ? 0 : count + count / 7 + 1; }

}  // namespace

std::size_t NameIndex::most_bytes(std::size_t ids) {
    return block_bytes(slots_for(ids) + table_count);
}

void NameIndex::lay_out(const std::array<std::size_t, table_count>& counts, SparePages* spare) {
    clear();
    std::array<std::size_t, table_count + 1> base{};
    for (std::size_t t = 0; t < table_count; ++t) base[t + 1] = base[t] + slots_for(counts[t]);
    const std::size_t slots = base[table_count];
    // Ids first, which want their alignment, then a byte of tag a slot.
    block_ = static_cast<Id*>(allocate_block_from(spare, block_bytes(slots), free_));
    ids_ = block_;
    tags_ = reinterpret_cast<std::uint8_t*>(ids_ + slots);
    base_ = base;
}

void NameIndex::empty_table(std::size_t t) {
    if (base_[t + 1] > base_[t])
        std::memset(tags_ + base_[t], IdProbe::empty, base_[t + 1] - base_[t]);
}

void NameIndex::clear() {
    if (block_ != nullptr) free_(block_);
    block_ = nullptr;
    free_ = {};
    ids_ = nullptr;
    tags_ = nullptr;
    base_ = {};
}

}  // namespace orvane
