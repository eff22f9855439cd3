// The directories of the stored names, each relative name kept once: those
// of the tree that hold files, and those outside it or elsewhere in it that
// links' targets lie in. Id 0 is the root, whose name is empty; a file in it
// is named by its leaf alone, a file in any other directory by the
// directory's name, the separator and its leaf.
//
// For the sort by name, the table also knows the order of the directories'
// names with the separator after them (the root's being empty): where two
// names differ within both of those, that order is theirs; where one is a
// prefix of the other, the leaves must be compared too (order_of() below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "file_index.hpp"
#include "id_table.hpp"
#include "name_arena.hpp"

namespace orvane {

class DirectoryTable {
public:
    using Id = std::uint32_t;
    static constexpr Id root = 0;
    static constexpr char separator = FileName::separator;

    // How many directories there are, the root among them.
    std::size_t size() const { return names_.size() + 1; }
    std::string_view name(Id id) const {
        return id == root ? std::string_view() : names_[id - 1].name();
    }
    // Whether every byte of the name is ASCII.
    bool is_ascii(Id id) const { return id == root || names_[id - 1].is_ascii(); }

    // Adds a directory named `name`, which no directory of the table has.
    // Throws std::bad_alloc or std::length_error (too many directories,
    // a name too long) with the table as it was.
    Id add(std::string_view name);
    // The id of the directory named `name`, added where there is none yet.
    // Throws as add() does. Interning lasts until stop_interning().
    Id intern(std::string_view name);
    // Releases what intern() finds names by, and the room for more.
    void stop_interning() {
        interned_.clear();
        names_.shrink_to_fit();
    }

    // Where the names of a's and b's directories, each with the separator
    // after it, stand in byte order: below 0 when a's comes first, above 0
    // when b's does, and 0 when the order of their leaves, placed after them,
    // must decide (the two are one directory, or one's name is a prefix of
    // the other's). Ranks ahead of time where they were made room for.
    int order_of(Id a, Id b) const;
    // Makes room for the ranks, after the last directory was added. Throws
    // std::bad_alloc; order_of() then compares the names themselves.
    void make_room_for_ranks();
    // Ranks the directories, where room was made for it and it was not done
    // yet since; allocates nothing.
    void rank();

    // Removes every directory but the root, and the ranks.
    void clear();

private:
    std::uint64_t hash_of(Id id) const;
    bool is_prefix(Id of, Id name) const;
    int compare_paths(Id a, Id b) const;

    NameArena arena_;
    std::vector<NameArena::Kept> names_;  // of ids 1 on
    IdTable interned_;
    // Where room was made: each directory's place in the order, the last
    // place of those whose names begin with its own, and the directories in
    // that order.
    std::unique_ptr<std::uint32_t[]> rank_;
    std::unique_ptr<std::uint32_t[]> last_;
    std::unique_ptr<std::uint32_t[]> ordered_;
    std::size_t ranks_for_ = 0;  // directories that the room was made for
    bool ranked_ = false;
};

}  // namespace orvane
