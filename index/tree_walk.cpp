// The walk's tasks: reading a listing into its node, visiting its entries in
// batches, and handing batches to idle workers as parts. The order of what
// they find is walk_order.hpp's; who does which task, and how many workers
// there are, is walk_schedule.hpp's.
#include "tree_walk.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <forward_list>
#include <memory_resource>
#include <string>
#include <utility>

#include "listing.hpp"
#include "record_stream.hpp"
#include "walk_memory.hpp"
#include "walk_order.hpp"
#include "walk_schedule.hpp"
#include "worker_threads.hpp"

namespace orvane::walk {
namespace fs = std::filesystem;

namespace {

constexpr char separator = static_cast<char>(fs::path::preferred_separator);

// How many entries a listing's reader reads ahead before it visits them or
// offers them as a part: enough that a part is worth handing over, few
// enough that on a slow file system (a few milliseconds a stat) its reader
// soon comes back to feed the others.
constexpr std::size_t batch_size = 16;
// How many entries a worker visits between two looks at the clock: a clock
// read costs about what the stat of a cached file does, and a look that
// comes four entries late is late by four stats.
constexpr std::size_t entries_per_clock_read = 4;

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
    std::pmr::memory_resource* memory() const { return entries_.get_allocator().resource(); }
    // A copy of the entries from `first` on, in the same memory. Throws
    // std::bad_alloc.
    Batch tail_from(std::size_t first) const {
        Batch tail(memory());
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

// A directory whose listing is to be read. Its relative name is set once,
// as it is made, and kept for the records until the walk is done.
struct Directory : Task {
    Directory(std::string_view name, std::size_t number, std::pmr::memory_resource* memory)
        : Task(Kind::listing), relative_name(name, memory) {
        node.directory = {number, relative_name};
    }
    const std::pmr::string relative_name;
    int descriptor = -1;  // that entries are queried relative to, while open
};

// A batch of a listing's entries, offered to other workers.
struct Part : Task {
    Part(Directory& of, Batch&& batch)
        : Task(Kind::part), directory(of), entries(std::move(batch)) {
        listing = &of;
        node.directory = of.node.directory;
    }
    Directory& directory;
    Batch entries;
};

// The status of a listing that did not open. A listing refused for lack of
// permission counts as empty.
std::int32_t status_of(Opened opened, std::int32_t failure) {
    switch (opened) {
        case Opened::yes:
        case Opened::refused: return scan_status::ok;
        case Opened::out_of_descriptors: return scan_status::filesystem_failure;
        case Opened::failed: break;
    }
    return failure;
}

}  // namespace

struct Worker {
    // A helper's worker.
    Worker()
        : memory(first_memory, page_memory()),
          records(page_memory(), page_memory(), 0),
          directories(&memory),
          parts(&memory),
          listing(&memory),
          batch(&memory) {}
    // The calling thread's worker, which begins with `first`, first_memory
    // bytes on the heap.
    explicit Worker(std::byte* first)
        : memory(first, first_memory, page_memory()),
          records(std::pmr::new_delete_resource(), page_memory(), smallest_page_block),
          directories(&memory),
          parts(&memory),
          listing(&memory),
          batch(&memory) {}

    // What the worker's tasks, their names, its listing and its batches
    // take, all freed together once the walk is done (walk_memory.hpp); the
    // records are freed as the store takes them. A task's lists, which
    // other workers add to, are on the heap.
    static constexpr std::size_t first_memory = std::size_t{64} << 10;
    std::pmr::monotonic_buffer_resource memory;
    // The calling thread's worker runs the interruption's check; the others
    // only look whether it asked to stop.
    Interruption* checks = nullptr;
    RecordStream records;
    // What this worker found and offered, kept until the walk is done; a list
    // allocates nothing until its first element, and never moves one.
    std::pmr::forward_list<Directory> directories;
    std::pmr::forward_list<Part> parts;
    Listing listing;
    Batch batch;
    std::pmr::string name{&memory};  // the relative name of the entry at hand
    std::size_t uncounted_entries = 0;
};

void Records::add_named(std::string_view name, std::int64_t size) {
    const std::size_t last = name.rfind(separator);
    const std::string_view directory =
        last == std::string_view::npos ? std::string_view() : name.substr(0, last);
    const std::string_view leaf = last == std::string_view::npos ? name : name.substr(last + 1);
    // A target in the listing's own directory needs no name of its own.
    if (directory == directory_ && (last == std::string_view::npos) == directory_.empty()) {
        stream_.append(size, leaf);
    } else {
        stream_.append({size, leaf, directory, true});
    }
}

class Walk {
public:
    Walk(const fs::path& root, const Visitor& visitor, Interruption& interruption)
        : root_path_(root),
          visitor_(visitor),
          interruption_(interruption),
          root_directory_({}, 0, std::pmr::new_delete_resource()),
          schedule_(most_workers, [this] { return add_worker(); }) {
        workers_.emplace_front(first_memory_.get()).checks = &interruption;
    }

    // Reads every listing, on the calling thread and on those it adds.
    void run() {
        Root root(root_path_);
        const Opened opened = root.open();
        if (opened != Opened::yes) {
            root_directory_.node.status = status_of(opened, root.failure_status());
            return;
        }
        root_ = &root;
        schedule_.share(root_directory_);
        work(workers_.front());
        threads_.join_all();
        root_ = nullptr;
    }

    Node& root_node() { return root_directory_.node; }
    std::size_t directory_count() const { return directories_.load(std::memory_order_relaxed); }

private:
    void work(Worker& worker) {
        while (Task* task = schedule_.next(worker.checks)) {
            if (task->kind == Task::Kind::listing) {
                read(static_cast<Directory&>(*task), worker);
            } else {
                visit_part(static_cast<Part&>(*task), worker);
            }
            schedule_.done(*task);
        }
    }

    // Started by the schedule, from one worker at a time.
    bool add_worker() {
        try {
            Worker& worker = workers_.emplace_front();
            if (threads_.start([this, &worker] { work(worker); })) return true;
            workers_.pop_front();
        } catch (...) {  // no memory for the worker
        }
        return false;
    }

    // Reads one listing into its node, and keeps it open until every part of
    // it has been visited. Any failure ends the node there.
    void read(Directory& directory, Worker& worker) {
        Node& node = directory.node;
        node.start_records(worker.records);
        if (interruption_.stopped()) {
            end(directory, scan_status::stopped);
            return;
        }
        Opened opened;
        try {
            opened = schedule_.open(worker.listing, *root_, directory.relative_name, worker.checks);
        } catch (...) {
            end(directory, scan_status::other_failure);
            return;
        }
        if (opened != Opened::yes) {
            end(directory, status_of(opened, worker.listing.failure_status()));
            return;
        }
        directory.descriptor = worker.listing.descriptor();
        const std::int32_t status = read_entries(directory, worker);
        node.end_records();
        if (status != scan_status::ok) schedule_.fail(node, status);
        while (Task* part = schedule_.untaken_part(directory)) {
            visit_part(static_cast<Part&>(*part), worker);
            schedule_.done(*part);
        }
        schedule_.wait_for_parts(directory, worker.checks);
        schedule_.close(worker.listing);
        directory.descriptor = -1;
    }

    void end(Directory& directory, std::int32_t status) {
        directory.node.end_records();
        if (status != scan_status::ok) schedule_.fail(directory.node, status);
    }

    // Reads the listing batch by batch, and visits each batch or offers it
    // to other workers; the last one is its reader's. Stops early once a
    // failure before the listing's next entry is known; that rest is never
    // delivered.
    std::int32_t read_entries(Directory& directory, Worker& worker) {
        std::int32_t failure = scan_status::ok;  // of reading, after the batch so far
        bool more = true;
        while (more) {
            more = read_batch(worker, failure);
            if (worker.batch.empty()) break;
            try {
                if (more && schedule_.wants_parts()) {
                    offer(directory, worker, std::move(worker.batch));
                } else if (const std::int32_t status =
                               visit(worker.batch, directory, directory.node, worker, true);
                           status != scan_status::ok) {
                    return status;
                }
            } catch (...) {  // memory, size limits, a name the narrow encoding cannot hold
                return scan_status::other_failure;
            }
            if (more && schedule_.lies_after_failure(place_after(directory.node))) {
                return scan_status::ok;
            }
            if (interruption_.stopped()) return scan_status::stopped;
        }
        return failure != scan_status::ok ? failure : worker.listing.failure_status();
    }

    // Reads up to a batch of entries into the worker's batch. Returns false at
    // the end of the listing or on a failure, which is the listing's, or
    // `failure` for one that it threw (memory, a name the narrow encoding
    // cannot hold); the entries read before it stay in the batch.
    static bool read_batch(Worker& worker, std::int32_t& failure) {
        Batch& batch = worker.batch;
        batch.clear();
        try {
            std::string_view leaf;
            EntryType type;
            while (batch.size() < batch_size) {
                if (!worker.listing.next(leaf, type)) return false;
                batch.add(leaf, type);
            }
            return true;
        } catch (...) {
            failure = scan_status::other_failure;
            return false;
        }
    }

    // Hands `entries` over as a part, at this place of the listing.
    void offer(Directory& directory, Worker& worker, Batch&& entries) {
        Part& part = worker.parts.emplace_front(directory, std::move(entries));
        Node* const before = directory.node.last_child;
        attach(directory.node, part.node);
        try {
            schedule_.share(part);
        } catch (...) {
            detach_last_child(directory.node, before);
            throw;
        }
    }

    void visit_part(Part& part, Worker& worker) {
        part.node.start_records(worker.records);
        std::int32_t status;
        try {
            status = visit(part.entries, part.directory, part.node, worker, false);
        } catch (...) {
            status = scan_status::other_failure;
        }
        part.node.end_records();
        if (status != scan_status::ok) schedule_.fail(part.node, status);
    }

    // Visits each entry of `batch`, a batch of `directory`'s listing, and
    // adds what it finds to `node`. With `may_hand_over`, the entries not
    // visited yet go to another worker as a part as soon as one waits with
    // nothing to do, so that on a slow file system none waits long.
    std::int32_t visit(const Batch& batch, Directory& directory, Node& node, Worker& worker,
                       bool may_hand_over) {
        std::pmr::string& name = worker.name;
        name = directory.relative_name;
        if (!name.empty()) name += separator;
        const std::size_t prefix = name.size();
        Records records(worker.records, directory.relative_name);
        for (std::size_t at = 0; at < batch.size(); ++at) {
            if (may_hand_over && at > 0 && batch.size() - at > 1 && schedule_.wants_parts()) {
                offer(directory, worker, batch.tail_from(at));
                return scan_status::ok;
            }
            const std::string_view leaf = batch.leaf(at);
            const EntryType type = batch.type(at);
            name.resize(prefix);
            name += leaf;
            const Entry entry(root_->path(), name, type, directory.descriptor, leaf.data());
            records.leaf_ = leaf;
            if (const std::int32_t status = visitor_.visit(entry, records);
                status != scan_status::ok) {
                return status;
            }
            if (type == EntryType::directory) add_subdirectory(node, directory, worker);
            if (count_entry(worker)) return scan_status::stopped;
        }
        return scan_status::ok;
    }

    // Counts an entry visited, in the worker until a batch of them is
    // counted or a look at the progress is due, so that workers seldom
    // write what they share and seldom read the clock; the calling thread's
    // worker runs the interruption's check with the same clock reading.
    // Whether the walk is to stop.
    bool count_entry(Worker& worker) {
        const std::size_t uncounted = ++worker.uncounted_entries;
        if (uncounted % entries_per_clock_read == 0) {
            const auto now = Schedule::Clock::now();
            if (worker.checks != nullptr && worker.checks->stop_due(now)) return true;
            if (uncounted >= batch_size || schedule_.look_due(now)) {
                schedule_.progress(uncounted, now);
                worker.uncounted_entries = 0;
            }
        }
        return interruption_.stopped();
    }

    // Makes a task for the directory whose entry was just visited, an entry
    // of `found_in`'s listing, and shares it. Throws std::bad_alloc with
    // `parent` as it was.
    void add_subdirectory(Node& parent, Directory& found_in, Worker& worker) {
        Directory& child = worker.directories.emplace_front(
            worker.name, directories_.fetch_add(1, std::memory_order_relaxed), &worker.memory);
        child.found_in = &found_in;
        Node* const before = parent.last_child;
        attach(parent, child.node);
        try {
            schedule_.share(child);
        } catch (...) {
            detach_last_child(parent, before);
            throw;
        }
    }

    const fs::path& root_path_;
    const Visitor& visitor_;
    Interruption& interruption_;
    // The calling thread's worker's first memory; beyond it, the walk takes
    // pages.
    const std::unique_ptr<std::byte[]> first_memory_{new std::byte[Worker::first_memory]};
    std::forward_list<Worker> workers_;  // grows while the walk runs; elements never move
    Directory root_directory_;
    std::atomic<std::size_t> directories_{1};  // numbered so far, the root's 0 among them
    const Root* root_ = nullptr;               // open while run() runs
    Schedule schedule_;
    ThreadGroup threads_;  // last, so that its threads end before the rest goes
};

Found::Found(std::unique_ptr<Walk> walk)
    : walk_(std::move(walk)), size_(0), directory_count_(walk_->directory_count()) {
    status_ = in_walk_order(walk_->root_node(), [this](Node&, std::size_t from, std::size_t to) {
        size_ += to - from;
        return true;
    });
}

Found::Found(Found&&) noexcept = default;
Found::~Found() = default;

std::size_t Found::directory_count() const { return directory_count_; }

void Found::release() { walk_.reset(); }

void Found::take(std::size_t most, Sink& sink) {
    most = std::min(most, size_);
    if (most == 0) return;
    bool going_on = true;
    in_walk_order(walk_->root_node(), [&](Node& node, std::size_t from, std::size_t to) {
        const std::size_t count = std::min(to - from, most);
        if (count > 0) {
            const Listed& listed = node.directory;
            node.first_record =
                node.records->read(node.first_record, count, [&](const FoundRecord& record) {
                    if (going_on) going_on = sink.take(listed.number, listed.name, record);
                });
        }
        most -= count;
        return going_on && most > 0;
    });
}

Found walk(const fs::path& root, const Visitor& visitor, Interruption& interruption) {
    auto state = std::make_unique<Walk>(root, visitor, interruption);
    state->run();
    return Found(std::move(state));
}

}  // namespace orvane::walk
