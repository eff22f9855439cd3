// Owns the bytes of the directories' names: packed into blocks that never
// move, which grow with use from 4 KiB to 1 MiB, so that a name stays where
// it was put for as long as the arena lives. Each name is kept with a head
// of four bytes before it: its length, and in the high bit whether any of
// its bytes is above 0x7F. A name is then found by where its head starts,
// eight bytes of pointer, and needs no NUL after it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace orvane {

class NameArena {
public:
    // The longest name that the arena holds: its head keeps 31 bits of it.
    static constexpr std::size_t longest_name = std::numeric_limits<std::int32_t>::max();

    // A name kept in the arena, by where its head starts.
    class Kept {
    public:
        std::string_view name() const { return {start_ + sizeof(std::uint32_t), head() & length}; }
        bool is_ascii() const { return (head() & not_ascii) == 0; }

    private:
        friend class NameArena;
        explicit Kept(const char* start) : start_(start) {}
        std::uint32_t head() const {
            std::uint32_t value;
            std::memcpy(&value, start_, sizeof value);
            return value;
        }
        const char* start_;
    };

    // Copies `name` into the arena. Throws std::length_error for a name
    // longer than longest_name, and std::bad_alloc when a block is needed
    // and cannot be had; nothing is copied then.
    Kept copy(std::string_view name) {
        if (name.size() > longest_name) throw std::length_error("name too long");
        const std::size_t needed = sizeof(std::uint32_t) + name.size();
        if (needed > space_left_) new_block(needed);
        char* start = next_;
        unsigned char bits = 0;
        for (const char byte : name) bits |= static_cast<unsigned char>(byte);
        const auto head = static_cast<std::uint32_t>(name.size()) | (bits >= 0x80 ? not_ascii : 0);
        std::memcpy(start, &head, sizeof head);
        if (!name.empty()) std::memcpy(start + sizeof head, name.data(), name.size());
        next_ += needed;
        space_left_ -= needed;
        return Kept(start);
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
    static constexpr std::uint32_t not_ascii = std::uint32_t{1} << 31;
    static constexpr std::uint32_t length = not_ascii - 1;
    static constexpr std::size_t first_block_size = std::size_t{4} << 10;
    static constexpr std::size_t largest_block_size = std::size_t{1} << 20;

    void new_block(std::size_t at_least) {
        const std::size_t size = std::max(next_block_size_, at_least);
        if (blocks_.size() == blocks_.capacity()) blocks_.reserve(blocks_.size() * 2 + 4);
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
