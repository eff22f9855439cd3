// The name index's block: where each table starts, and emptying one.
#include "store/name_index.hpp"

#include <cstring>

#include "system/big_blocks.hpp"

namespace orvane {

void NameIndex::lay_out(const std::array<std::size_t, table_count>& counts) {
    clear();
    std::array<std::size_t, table_count + 1> base{};
    for (std::size_t t = 0; t < table_count; ++t) {
        const std::size_t count = counts[t];
        base[t + 1] = base[t] + (count == 0 ? 0 : count + count / 7 + 1);
    }
    const std::size_t slots = base[table_count];
    // Ids first, which want their alignment, then a byte of tag a slot.
    const std::size_t words = slots + (slots + sizeof(Id) - 1) / sizeof(Id);
    block_bytes_ = (words == 0 ? 1 : words) * sizeof(Id);
    block_ = static_cast<Id*>(allocate_block(block_bytes_));
    ids_ = block_;
    tags_ = reinterpret_cast<std::uint8_t*>(ids_ + slots);
    base_ = base;
}

void NameIndex::empty_table(std::size_t t) {
    if (base_[t + 1] > base_[t])
        std::memset(tags_ + base_[t], IdProbe::empty, base_[t + 1] - base_[t]);
}

void NameIndex::clear() {
    if (block_ != nullptr) free_block(block_, block_bytes_);
    block_ = nullptr;
    block_bytes_ = 0;
    ids_ = nullptr;
    tags_ = nullptr;
    base_ = {};
}

}  // namespace orvane
