// Owns the bytes of stored names, each followed by a NUL. Names are packed
// into blocks that never move, and that grow with use from 4 KiB to 1 MiB, so a view of a name
// stays valid for as long as the arena that holds its block, whatever happens to the records that
// view it. An arena can adopt another's blocks, so that names copied once during a walk end up
// owned by the store without a second copy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace orvane {

class NameArena {
public:
    // The longest name that the store holds: the name index keeps lengths
    // in 32 bits.
    static constexpr std::size_t longest_name = std::numeric_limits<std::uint32_t>::max();

    // Copies `name` and a NUL into the arena. Throws std::length_error for a
    // name longer than longest_name, and std::bad_alloc when a block is
    // needed and cannot be had; nothing is copied then.
    std::string_view copy(std::string_view name) {
        if (name.size() > longest_name) throw std::length_error("name too long");
        const std::size_t needed = name.size() + 1;
        if (needed > space_left_) {
            new_block(needed);
        }
        char* start = next_;
        std::memcpy(start, name.data(), name.size());
        start[name.size()] = '\0';
        next_ += needed;
        space_left_ -= needed;
        return {start, name.size()};
    }

    // Takes over every block of `other`, which is left empty; views into
    // them stay valid. Throws std::bad_alloc with both arenas as they were.
    void adopt(NameArena&& other) {
        blocks_.insert(blocks_.end(), std::make_move_iterator(other.blocks_.begin()),
                       std::make_move_iterator(other.blocks_.end()));
        other.clear();
    }

    // Releases every block.
    void clear() {
        blocks_.clear();
        blocks_.shrink_to_fit();
        next_ = nullptr;
        space_left_ = 0;
        next_block_size_ = first_block_size;
    }

private:
    static constexpr std::size_t first_block_size = std::size_t{4} << 10;
    static constexpr std::size_t largest_block_size = std::size_t{1} << 20;

    void new_block(std::size_t at_least) {
        const std::size_t size = std::max(next_block_size_, at_least);
        blocks_.push_back(std::unique_ptr<char[]>(new char[size]));  // left uninitialised
        next_ = blocks_.back().get();
        space_left_ = size;
        next_block_size_ = std::min(next_block_size_ * 2, largest_block_size);
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t space_left_ = 0;
    std::size_t next_block_size_ = first_block_size;
};

}  // namespace orvane
