// The leaf pool: finding a leaf by its hash, and appending one that is new
// to the last block, or to a new block where it does not fit.
#include "names/leaf_pool.hpp"

#include <cstring>
#include <stdexcept>

#include "names/name_hash.hpp"

namespace orvane {

std::uint64_t LeafPool::hash_of(std::string_view leaf) { return NameHash().add(leaf).value(); }

LeafPool::Id LeafPool::intern(std::string_view leaf, std::uint64_t hash) {
    if (leaf.size() >= block_size - 3) throw std::length_error("leaf too long");
    table_.make_room([this](Id id) { return hash_of(view(id)); });
    const IdTable::Slot slot = table_.find(hash, [&](Id id) { return view(id) == leaf; });
    if (slot.found) return table_.id(slot);

    const bool is_long = leaf.size() >= long_length;
    const std::size_t needed = (is_long ? 3 : 1) + leaf.size();
    if (blocks_.empty() || block_size - used_ < needed) {
        if (blocks_.size() == block_size) throw std::length_error("leaf pool full");
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.size() * 2 + 4);
        blocks_.push_back(std::unique_ptr<char[]>(new char[block_size]));  // left uninitialised
        used_ = 0;
    }
    auto* head = reinterpret_cast<unsigned char*>(blocks_.back().get() + used_);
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
    const auto id = static_cast<Id>(((blocks_.size() - 1) << 16) | used_);
    used_ += needed;
    table_.put(slot, hash, id);
    return id;
}

void LeafPool::clear() {
    table_.clear();
    blocks_.clear();
    blocks_.shrink_to_fit();
    used_ = 0;
}

}  // namespace orvane
