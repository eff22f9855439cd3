// The names layer: how a loaded name is kept and found, over the system
// layer alone. A name is kept in pieces, each once however many names share
// it: a directory as its own name and its parent (this file), a leaf in the
// leaf pool (leaf_pool.hpp); every piece stays where it was put, and every
// id stands for the same piece, until the table that made it is cleared.
// Pieces are found by a hash that is the same in whatever pieces a name's
// bytes come (name_hash.hpp), in open-addressing tables of ids
// (id_table.hpp), and compared as if whole (name_pieces.hpp).
//
// The directories of the stored names, each kept once as its own name (in
// the name memory, name_memory.hpp) and the directory that holds it: those
// of the tree, and those outside the tree or elsewhere in it that links'
// targets lie in (a target outside is named from ".."). Id 0 is the root,
// whose path is empty; a file in it is named by its leaf alone, a file in
// any other directory by the directory's path, the separator and its leaf. A
// directory costs the same however deep it lies.
//
// Interning: many workers find or add directories at once, as the leaf pool
// takes leaves (leaf_pool.hpp): by the hash of their paths, in tables
// sharded by bits of it, each with a lock of its own, which one thread alone
// does not take (share_between_threads()). Ids are handed out in
// the order in which directories are added, which may differ from one scan
// to the next; nothing but the ids does.
//
// For the sort by name, the table also knows the order of the directories'
// paths with the separator after them (the root's being empty): where two
// names differ within both of those, that order is theirs; where one path
// begins the other (one directory holds the other), the leaf of the one must
// be compared with the name of the other's directory on the way down from it
// (order_of() and toward() below).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "names/id_table.hpp"
#include "names/kept_piece.hpp"
#include "names/name_hash.hpp"
#include "names/name_memory.hpp"
#include "names/segments.hpp"
#include "names/table_memory.hpp"
#include "system/brief_mutex.hpp"
#include "system/page_memory.hpp"
#include "system/platform.hpp"

namespace orvane {

class DirectoryTable {
public:
    using Id = std::uint32_t;
    static constexpr Id root = 0;
    static constexpr char separator = name_separator;

    explicit DirectoryTable(NameMemory& memory);
    DirectoryTable(const DirectoryTable&) = delete;
    DirectoryTable& operator=(const DirectoryTable&) = delete;

    // How many directories there are, the root among them; while none is
    // being added.
    std::size_t size() const { return next_id_.load(std::memory_order_acquire); }
    Id parent(Id id) const { return entries_[id - 1].parent; }
    // Its own name; empty for the root.
    std::string_view name(Id id) const {
        return id == root ? std::string_view()
                          : kept_piece::read(memory_.at(entries_[id - 1].name));
    }
    // The size of its path below the root, and whether every byte of the
    // path is ASCII.
    std::size_t path_size(Id id) const { return id == root ? 0 : entries_[id - 1].path_size; }
    bool is_ascii(Id id) const { return id == root || entries_[id - 1].ascii; }
    // Writes its path, path_size() bytes, to `out`.
    void write_path(Id id, char* out) const;
    // Whether its path is `path`.
    bool has_path(Id id, std::string_view path) const;
    // The hash of the bytes that begin the names of its files, its path and
    // the separator after it (none for the root), until stop_interning():
    // the name index goes on from it with a leaf, and directories are found
    // by its value.
    const NameHash& name_start(Id id) const { return id == root ? root_start_ : starts_[id - 1]; }

    // The id of the directory named `name` in `parent`, added where there is
    // none yet, its name written with `writer`. From any thread, each with a
    // writer of its own. Throws std::bad_alloc, or std::length_error (2^32
    // directories, a name of 64 KiB, a path of 2^31 bytes), with the table
    // as it was.
    Id intern(Id parent, std::string_view name, NameMemory::Writer& writer);
    // Lets other threads intern and find from now on; called by the one
    // thread that did so far, before another starts to.
    void share_between_threads() { shared_ = true; }
    // The id of the directory named `name` in `parent` where one was added,
    // else not_added; adds none. From any thread, until stop_interning().
    static constexpr Id not_added = 0xFFFFFFFF;
    Id find(Id parent, std::string_view name);
    // Releases what intern() finds directories by: the name starts and the
    // tables; neither intern() nor find() may be called afterwards.
    void stop_interning();

    // Where the paths of a and b, each with the separator after it, stand
    // in byte order: below 0 when a's comes first, above 0 when b's does,
    // and 0 when one begins the other (the two are one directory, or one
    // holds the other). By the ranks where they were made, else by walking
    // up from both.
    int order_of(Id a, Id b) const;
    // Whether `outer` holds `inner`, at any depth, or is it.
    bool holds(Id outer, Id inner) const;
    // The directory in `outer` on the way down to `inner`, which `outer`
    // holds at some depth.
    Id toward(Id outer, Id inner) const;
    // Makes room for the ranks, after the last directory was added. Throws
    // std::bad_alloc; order_of() then walks the directories up instead.
    void make_room_for_ranks();
    // Ranks the directories, where room was made for it and it was not done
    // yet since; allocates nothing.
    void rank();

private:
    // 12 bytes: the name memory holds its name as names/kept_piece.hpp
    // says, at `name`.
    struct Entry {
        Id parent;
        std::uint32_t path_size : 31;
        std::uint32_t ascii : 1;
        std::uint32_t name;
    };
    struct alignas(64) Shard {
        BriefMutex mutex;
        IdTable table;
    };
    static constexpr std::size_t shard_count = 64;
    static std::size_t shard_of(std::uint64_t hash) { return (hash >> 32) % shard_count; }

    Id take_id();
    std::size_t depth(Id id) const;
    int compare_names(Id a, Id b) const;

    NameMemory& memory_;
    Segments<Entry> entries_;    // of ids 1 on
    Segments<NameHash> starts_;  // of ids 1 on, until stop_interning()
    NameHash root_start_;
    TableMemory table_memory_;
    std::array<Shard, shard_count> shards_;
    std::atomic<Id> next_id_{1};
    bool shared_ = false;  // whether the shards' locks are taken
    // Where room was made, in one room (system/page_memory.hpp), resident
    // only once ranked: each directory's place in the order, the last place
    // of those that it holds, and the directories in order of their parents
    // and names, by which rank() finds children.
    std::unique_ptr<std::uint32_t[], RoomFree> ranks_room_;
    std::uint32_t* rank_ = nullptr;
    std::uint32_t* last_ = nullptr;
    std::uint32_t* ordered_ = nullptr;
    std::size_t ranks_for_ = 0;  // directories that the room was made for
    bool ranked_ = false;
};

}  // namespace orvane
