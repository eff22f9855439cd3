// What a walk's workers work on and with (tree_walk.cpp): the batches that a
// listing is read in, the two kinds of task, a directory whose listing is to
// be read and a part of a listing to visit, and each worker's own state. The
// walk's driver runs every task on the worker that takes it, by its kind:
// a listing through the reader of listings (listing_reader.hpp), a part
// through the visitor of batches (batch_visitor.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "names/leaf_pool.hpp"
#include "names/name_memory.hpp"
#include "system/interruption.hpp"
#include "walk/descriptor_gate.hpp"
#include "walk/listed_directory.hpp"
#include "walk/listing.hpp"
#include "walk/record_stream.hpp"
#include "walk/task_queue.hpp"
#include "walk/walk_memory.hpp"
#include "walk/walk_schedule.hpp"
#include "walk/walk_workforce.hpp"

namespace orvane::walk {

// How many entries a listing's reader reads ahead before it visits them or
// offers them as a part: enough that a part is worth handing over, few
// enough that on a slow file system (a few milliseconds a stat) its reader
// soon comes back to feed the others.
constexpr std::size_t batch_size = 16;

// Entries of one listing, read and not yet visited.
class Batch {
public:
    explicit Batch(std::pmr::memory_resource* memory) : names_(memory), entries_(memory) {
        entries_.reserve(batch_size);
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() {
        names_.clear();
        entries_.clear();
    }
    // Throws std::bad_alloc with the batch as it was, but for its capacity.
    void add(std::string_view leaf, EntryType type) {
        entries_.push_back({names_.size(), leaf.size(), type});
        try {
            names_.append(leaf).push_back('\0');
        } catch (...) {
            names_.resize(entries_.back().offset);
            entries_.pop_back();
            throw;
        }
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
    struct Item {
        std::size_t offset;
        std::size_t length;
        EntryType type;
    };
    std::pmr::string names_;  // each leaf followed by a NUL
    std::pmr::vector<Item> entries_;
};

struct Worker;

// A directory whose listing is to be read, kept with its own name and its
// parent until the walk is done, for the records.
struct Directory final : Task {
    // The root's.
    explicit Directory(std::pmr::memory_resource* memory) : Task(Kind::listing), own_name(memory) {
        node.directory = &listed;
    }
    // One named `name` in `parent`'s listing, whose id among the names'
    // directories is `id`.
    Directory(std::string_view name, const Directory& parent, std::uint32_t id,
              std::pmr::memory_resource* memory)
        : Task(Kind::listing), own_name(name, memory), listed(parent.listed, own_name, id) {
        node.directory = &listed;
    }

    const std::pmr::string own_name;
    const ListedDirectory listed;
    int descriptor = -1;  // that entries are queried relative to, while open
};

// A batch of a listing's entries, offered to other workers.
struct Part final : Task {
    Part(Directory& of, Batch&& batch)
        : Task(Kind::part), directory(of), entries(std::move(batch)) {
        node.directory = of.node.directory;
    }

    Directory& directory;
    Batch entries;
};

struct Worker {
    // A helper's worker, which takes its memory from the walk's region.
    explicit Worker(Workforce& workforce, WalkRegion& region)
        : memory(first_memory, &region),
          records(page_memory(), page_memory(), 0, smallest_page_block, &memory),
          writer(false),
          meter(workforce, nullptr) {}
    // The calling thread's worker, which runs `checks` and begins with
    // `first`, first_memory bytes of the heap, before the walk's region.
    Worker(Workforce& workforce, WalkRegion& region, Interruption& checks, std::byte* first)
        : memory(first, first_memory, &region),
          checks(&checks),
          records(std::pmr::new_delete_resource(), page_memory(), smallest_page_block,
                  std::size_t{4} << 10, &memory),
          writer(true),
          meter(workforce, &checks) {}

    // What the worker's tasks, their names, its listing and its batches
    // take, all freed together once the walk is done (walk_memory.hpp); the
    // records are freed as the store takes them.
    static constexpr std::size_t first_memory = std::size_t{64} << 10;
    std::pmr::monotonic_buffer_resource memory;
    // The calling thread's worker runs the interruption's check; the others
    // only look whether it asked to stop.
    Interruption* checks = nullptr;
    RecordStream records;
    NameMemory::Writer writer;  // of the names it finds
    LeafPool::Recent recent_leaves;
    std::size_t longest_name = 0;  // of the records it found
    // What this worker found and offered, kept until the walk is done; a list
    // allocates nothing until its first element, and never moves one.
    std::pmr::forward_list<Directory> directories{&memory};
    std::pmr::forward_list<Part> parts{&memory};
    Listing listing{&memory};
    Batch batch{&memory};
    EntryMeter meter;
    TaskQueue queue;  // what this worker shared, for it and the others to take
    KeptDirectories kept;
};

}  // namespace orvane::walk
