// What a walk's workers work on and with (tree_walk.cpp has the map): the
// batches that a listing is read in, the two kinds of task, a listing to
// read and a batch of a listing's entries to visit, and each worker's
// state, parted by who may touch it. The walk's driver runs every task on
// the worker that takes it, by its kind (listing_work.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "names/leaf_pool.hpp"
#include "names/name_memory.hpp"
#include "system/interruption.hpp"
#include "system/platform.hpp"
#include "walk/descriptor_gate.hpp"
#include "walk/listed_directory.hpp"
#include "walk/listing.hpp"
#include "walk/record_stream.hpp"
#include "walk/task_queue.hpp"
#include "walk/walk_memory.hpp"
#include "walk/walk_workforce.hpp"

namespace orvane::walk {

// How many entries a listing's reader reads ahead before it visits them or
// hands them over: enough that a batch is worth handing over, few enough
// that on a slow file system (a few milliseconds a stat) its reader soon
// comes back to feed the others. Chosen on 2026-12-16 on a 2-CPU x86-64 VM:
// 3,000 files in one directory, read through a file system that answered
// each request late, took 1.6 s in batches of 32 and 0.55 s in batches of
// 16. Worth measuring again on many CPUs.
constexpr std::size_t batch_size = 16;

// Entries of one listing, read and not yet visited.
class Batch {
public:
    explicit Batch(std::pmr::memory_resource* memory) : names_(memory), entries_(memory) {
        names_.reserve(typical_names);
        entries_.reserve(batch_size);
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() {
        names_.clear();
        entries_.clear();
    }
    // Empties the batch and gives its memory back: a swap, as assigning an
    // empty string keeps the room that the names took.
    void release() {
        std::pmr::string(names_.get_allocator()).swap(names_);
        std::pmr::vector<Item>(entries_.get_allocator()).swap(entries_);
    }
    // Throws std::bad_alloc, with the batch's entries as they were.
    void add(std::string_view leaf, EntryType type) {
        const std::size_t offset = names_.size();
        names_.append(leaf).push_back('\0');
        entries_.push_back({offset, leaf.size(), type});
    }
    // The leaf name of entry `at`, followed by a NUL in memory, and its type.
    std::string_view leaf(std::size_t at) const {
        return {names_.data() + entries_[at].offset, entries_[at].length};
    }
    EntryType type(std::size_t at) const { return entries_[at].type; }
    // A copy of the entries from `first` on, in the same memory. Throws
    // std::bad_alloc.
    Batch tail_from(std::size_t first) const {
        Batch tail(entries_.get_allocator().resource());
        for (std::size_t at = first; at < size(); ++at) tail.add(leaf(at), type(at));
        return tail;
    }

private:
    // Room for the names of a batch of the usual names, with their NULs.
    static constexpr std::size_t typical_names = 255;

    struct Item {
        std::size_t offset;
        std::size_t length;
        EntryType type;
    };
    std::pmr::string names_;  // each entry's leaf followed by a NUL, and bytes of none
    std::pmr::vector<Item> entries_;
};

// A directory whose listing is to be read, kept with its own name and its
// parent until the walk is done, for the records.
struct ListingTask final : Task {
    // The root's.
    ListingTask() : Task(Kind::listing) {}
    // One named `name` in `parent`'s listing, whose id among the names'
    // directories is `id`; its name is kept in `memory`. Throws
    // std::bad_alloc.
    ListingTask(std::string_view name, const ListingTask& parent, std::uint32_t id,
                std::pmr::memory_resource* memory)
        : Task(Kind::listing), listed(parent.listed, kept(name, memory), id) {}

    const ListedDirectory listed;  // its name in the walk's memory, followed by a NUL
    int descriptor = -1;           // its reader's: what entries are queried relative to, while open
    // Whether its listing found a subdirectory: set by whoever visits an
    // entry of it, read by its reader once every batch is visited.
    std::atomic<bool> found_subdirectory{false};

private:
    // `name` copied into `memory`, with a NUL after it.
    static std::string_view kept(std::string_view name, std::pmr::memory_resource* memory) {
        char* bytes = static_cast<char*>(memory->allocate(name.size() + 1, 1));
        if (!name.empty()) std::memcpy(bytes, name.data(), name.size());
        bytes[name.size()] = '\0';
        return {bytes, name.size()};
    }
};

static_assert(std::is_trivially_destructible_v<ListingTask>, "a listing's task is never destroyed");

// A batch of a listing's entries, handed over to other workers.
struct BatchTask final : Task {
    BatchTask(ListingTask& of, Batch&& batch)
        : Task(Kind::batch), listing(of), entries(std::move(batch)) {}

    ListingTask& listing;
    Batch entries;  // released once visited
};

// One worker of a walk. What its own thread alone may touch is `own`; what
// the other workers touch too is `shared`.
struct Worker {
    // A helper's worker, which takes its memory from the walk's region, and
    // its batches' entries from `batches`.
    Worker(Workforce& workforce, WalkRegion& region, RecycledBlocks& batches)
        : own(workforce, region, batches) {}
    // The calling thread's worker, which runs `checks` and begins with
    // `first`, Own::first_memory bytes of the heap, before the walk's region.
    Worker(Workforce& workforce, WalkRegion& region, RecycledBlocks& batches, Interruption& checks,
           std::byte* first)
        : own(workforce, region, batches, checks, first) {}

    struct Own {
        Own(Workforce& workforce, WalkRegion& region, RecycledBlocks& batches)
            : memory(first_memory, &region),
              records(page_memory(), page_memory(), 0, smallest_page_block, page_memory()),
              writer(false),
              listing(&memory, page_memory(), helper_listing_buffer),
              batch(&batches),
              meter(workforce, nullptr) {}
        Own(Workforce& workforce, WalkRegion& region, RecycledBlocks& batches, Interruption& checks,
            std::byte* first)
            : memory(first, first_memory, &region),
              calling_thread_checks(&checks),
              records(std::pmr::new_delete_resource(), page_memory(), smallest_page_block,
                      std::size_t{4} << 10, std::pmr::new_delete_resource()),
              writer(true),
              listing(&memory, &memory, calling_thread_listing_buffer),
              batch(&batches),
              meter(workforce, &checks) {}

        // What its tasks, their names and its listing take, all freed
        // together once the walk's runs of records are listed
        // (walk_memory.hpp); the records, and their list, once the store has
        // taken them, a batch's entries once it is visited.
        static constexpr std::size_t first_memory = std::size_t{64} << 10;
        std::pmr::monotonic_buffer_resource memory;
        // The walk's interruption, whose check the calling thread's worker
        // runs; null on a helper, which only looks whether it asked to stop.
        Interruption* calling_thread_checks = nullptr;
        // What its visits found; read back by the crew once the walk is done.
        RecordStream records;
        NameMemory::Writer writer;  // of the names it finds
        LeafPool::Recent recent_leaves;
        std::size_t longest_name = 0;  // of the records it found
        // Makes a task in its memory, where it stays, never moved, until
        // the tasks are released: none is destroyed on its own. A listing's
        // task holds nothing else; a batch's entries are released once it
        // is visited, and an unvisited batch's go with the walk's memory.
        // Throws std::bad_alloc, and what T's constructor throws.
        template <typename T, typename... Arguments>
        T& make_task(Arguments&&... arguments) {
            void* room = memory.allocate(sizeof(T), alignof(T));
            T& task = *new (room) T(std::forward<Arguments>(arguments)...);
            ++tasks_made;
            return task;
        }
        // How many tasks it made, each with a node of the walk's tree.
        std::size_t tasks_made = 0;
        // The one it reads. A helper's buffer of entries is pages of its
        // own, given back once the walk has nothing left for it to read:
        // a cold walk's 64 helpers would hold some 2 MiB of them until the
        // store has its records. It is smaller than the calling thread's,
        // which reads every listing of a walk on one CPU: on a cold disk,
        // dozens of helpers fill theirs at once, and a listing costs one
        // call more for each buffer it fills, which few do. Set on a 15-CPU
        // x86-64 VM (AMD EPYC): on 2027-01-03, 8 KiB in place of 32 took
        // the peak of a cold scan of /usr on 1 to 4 CPUs, 64 workers, from
        // some 59-61 bytes a record above what it holds to 55-56; on
        // 2027-01-04, 4 KiB in place of 8 took it down by 0.4-2 more, on 1,
        // 4 and 15 CPUs, for some 350 more calls in /usr's 31,600 listing
        // reads and the same times, cold and warm.
        static constexpr std::size_t calling_thread_listing_buffer = std::size_t{32} << 10;
        static constexpr std::size_t helper_listing_buffer = std::size_t{4} << 10;
        Listing listing;
        Batch batch;  // what it read of it last
        EntryMeter meter;

        // Frees its tasks and everything else in its memory, which it takes
        // nothing from after; its records stay. What the tasks kept open is
        // closed already, and its buffer of entries went back when its work
        // ended.
        void release_tasks() {
            batch.release();
            memory.release();
        }
    } own;

    // What the other workers write too, on lines of its own: the queue's
    // lock, which a worker that takes from it takes, beside the entries'
    // count that the worker adds to at every entry (its meter) cost the
    // worker a miss at each entry.
    struct alignas(cache_line) Shared {
        TaskQueue queue;           // what it shared, for it and the others to take
        OpenDirectoryCache cache;  // which any worker closes when descriptors run short
    } shared;
};

}  // namespace orvane::walk
