// The last components of the stored names, each kept once however many
// files carry it (a tree holds many a README and __init__.py), in the name
// memory (name_memory.hpp), where it never moves. A leaf's id is its
// location there.
//
// Interning: many workers find or add leaves at once. The leaves are found
// by their hash in tables sharded by bits of it, each shard with a lock of
// its own, so that workers seldom wait for one another and no lock is taken
// by all of them; until share_between_threads(), one thread alone interns,
// and takes none. Each leaf has one id, whoever added it; which id a leaf
// gets depends on the order in which workers met it, and nothing else does.
//
// Each leaf is kept as names/kept_piece.hpp says: a head byte of its length
// and whether it is ASCII, and its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "names/id_table.hpp"
#include "names/kept_piece.hpp"
#include "names/name_memory.hpp"
#include "names/table_memory.hpp"
#include "system/brief_mutex.hpp"

namespace orvane {

class LeafPool {
public:
    using Id = std::uint32_t;

    explicit LeafPool(NameMemory& memory);
    LeafPool(const LeafPool&) = delete;
    LeafPool& operator=(const LeafPool&) = delete;

    // The hash by which leaves are found.
    static std::uint64_t hash_of(std::string_view leaf);

    // The leaves that one worker met last, by their hashes: many a leaf
    // recurs in one directory after another (a README, a copyright), and
    // each worker finds it here again without the lock of its shard, which
    // every worker would otherwise take for it.
    class Recent {
    public:
        Recent() = default;

    private:
        friend class LeafPool;
        static constexpr std::size_t size = 512;
        // 8 bytes, so that the 512 take 4 KiB of each of a walk's dozens of
        // workers: the hash's high half, never 0 once used, and the id. A
        // tag that matches is checked against the leaf's bytes.
        struct Entry {
            std::uint32_t tag = 0;
            Id id = 0;
        };
        static std::uint32_t tag_of(std::uint64_t hash) {
            return static_cast<std::uint32_t>(hash >> 32) | 1;
        }
        std::array<Entry, size> entries_{};
    };

    // The id of `leaf`, whose hash_of() is `hash`, added to the pool where
    // it is not there yet, its bytes written with `writer`. From any thread,
    // each with a writer and a Recent of its own. Throws std::bad_alloc when
    // memory runs out, and std::length_error for a leaf of 64 KiB or more or
    // when the name memory is full; the pool is then as it was.
    Id intern(std::string_view leaf, std::uint64_t hash, NameMemory::Writer& writer,
              Recent& recent);

    // Lets other threads intern from now on; called by the one thread that
    // interned so far, before another starts to.
    void share_between_threads() { shared_ = true; }

    // The leaf of `id`.
    std::string_view view(Id id) const { return kept_piece::read(memory_.at(id)); }
    // Whether every byte of the leaf of `id` is ASCII.
    bool is_ascii(Id id) const { return kept_piece::is_ascii(memory_.at(id)); }

    // Releases the tables by which intern() finds a leaf, once the pool is
    // complete; intern() makes them again if called later.
    void stop_interning();

private:
    static constexpr std::size_t shard_count = 64;

    struct alignas(64) Shard {
        BriefMutex mutex;
        IdTable table;
    };
    static std::size_t shard_of(std::uint64_t hash) { return (hash >> 32) % shard_count; }
    Id find_or_add(std::string_view leaf, std::uint64_t hash, NameMemory::Writer& writer);

    NameMemory& memory_;
    TableMemory table_memory_;
    std::array<Shard, shard_count> shards_;
    bool shared_ = false;  // whether the shards' locks are taken
};

}  // namespace orvane
