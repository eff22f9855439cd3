// The walk: listings read by several workers at once, then put back into
// walk order.
//
// Each directory's listing becomes one node, filled by the worker that reads
// it: the node's records, one run in that worker's record blocks, and the
// places of its subdirectories among them, in listing order. Unread
// directories wait on one shared stack; an idle worker takes the one found
// last, so the walk goes depth first and the stack stays short. A failure
// ends its node where it happened, and directories that lie after the
// earliest failure in walk order are never read. Once every worker is done,
// one pass over the nodes in pre-order delivers the records up to that
// failure, and frees each block of them as it goes.
#include "tree_walk.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "listing.hpp"
#include "worker_threads.hpp"

namespace orvane::walk {
namespace fs = std::filesystem;

namespace {

constexpr char separator = static_cast<char>(fs::path::preferred_separator);

// A worker's records, in blocks that never move. Each block is freed as soon
// as every record in it has been taken.
class RecordBlocks {
public:
    std::size_t size() const { return size_; }

    // Throws std::bad_alloc when a block is needed and cannot be had; the
    // record is then not added.
    void push_back(const FileRecord& record) {
        if (size_ % per_block == 0) blocks_.push_back(std::make_unique<Block>());
        Block& block = *blocks_.back();
        block.records[size_ % per_block] = record;
        ++block.left;
        ++size_;
    }

    // Calls use(record) for `count` records from position `first` on, in
    // order. Every record is taken once at most.
    template <typename Use>
    void take(std::size_t first, std::size_t count, Use&& use) {
        for (std::size_t at = first; at < first + count; ++at) {
            std::unique_ptr<Block>& block = blocks_[at / per_block];
            use(block->records[at % per_block]);
            if (--block->left == 0) block.reset();
        }
    }

private:
    static constexpr std::size_t per_block = std::size_t{1} << 15;  // 768 KiB
    struct Block {
        FileRecord records[per_block];
        std::size_t left = 0;  // records added and not yet taken
    };

    std::vector<std::unique_ptr<Block>> blocks_;
    std::size_t size_ = 0;
};

struct Directory;

struct Subdirectory {
    std::size_t records_before;  // how many of the node's records it follows
    Directory* directory;
};

// One directory's listing as the walk read it. The parent, depth and position
// are set before the node is shared and never change, so any worker may
// compare places with them; the rest belongs to the worker that reads the
// listing until the walk is done.
struct Directory {
    Directory* parent = nullptr;
    std::size_t depth = 0;
    std::size_t position = 0;   // among the parent's subdirectories
    std::string relative_name;  // released once the listing is read

    RecordBlocks* records = nullptr;
    std::size_t first_record = 0;
    std::size_t record_count = 0;
    std::vector<Subdirectory> subdirectories;
    std::int32_t status = scan_status::ok;  // a failure after all of the above
};

// A place in walk order within the listing of `directory`: just before its
// subdirectory number `slot`, or, when `inside`, somewhere below that one.
struct Place {
    const Directory* directory;
    std::size_t slot;
    bool inside;
};

// The place of `place` within the listing that holds its directory.
Place lifted(const Place& place) {
    const Directory& directory = *place.directory;
    return {directory.parent, directory.position, true};
}

bool comes_before(Place a, Place b) {
    while (a.directory->depth > b.directory->depth) a = lifted(a);
    while (b.directory->depth > a.directory->depth) b = lifted(b);
    while (a.directory != b.directory) {
        a = lifted(a);
        b = lifted(b);
    }
    if (a.slot != b.slot) return a.slot < b.slot;
    return !a.inside && b.inside;
}

// The place where a node's failure ends the walk: after all that it holds.
Place place_of_failure(const Directory& directory) {
    return {&directory, directory.subdirectories.size(), false};
}

// Calls run(node, from, to) for each run of records, records `from` to `to`
// of a node, in walk order up to the first failure, and returns that
// failure's status (0 for none). Stops early, with 0, when run returns false.
// Needs no memory of its own, however deep the tree.
template <typename Run>
std::int32_t in_walk_order(Directory& root, Run&& run) {
    Directory* directory = &root;
    std::size_t next = 0;  // the next subdirectory to go into
    std::size_t done = 0;  // the node's records already run
    for (;;) {
        if (next < directory->subdirectories.size()) {
            const Subdirectory& below = directory->subdirectories[next];
            if (!run(*directory, done, below.records_before)) return scan_status::ok;
            directory = below.directory;
            next = 0;
            done = 0;
            continue;
        }
        if (!run(*directory, done, directory->record_count)) return scan_status::ok;
        if (directory->status != scan_status::ok) return directory->status;
        Directory* parent = directory->parent;
        if (parent == nullptr) return scan_status::ok;
        next = directory->position + 1;
        done = parent->subdirectories[directory->position].records_before;
        directory = parent;
    }
}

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
    NameArena names;
    RecordBlocks records;
    std::deque<Directory> directories;  // the subdirectories this worker found
    std::string name;                   // the relative name of the entry at hand
};

void Records::add(std::string_view name, std::int64_t size) {
    worker_.records.push_back(FileRecord{worker_.names.copy(name), size});
}

class Walk {
public:
    Walk(const fs::path& root, const Visitor& visitor, unsigned workers)
        : root_path_(root), visitor_(visitor), workers_(workers) {}

    // Reads every listing, on as many threads as there are workers.
    void run() {
        Root root(root_path_);
        const Opened opened = root.open();
        if (opened != Opened::yes) {
            root_directory_.status = status_of(opened, root.failure_status());
            return;
        }
        root_ = &root;
        give(root_directory_);
        run_on_threads(static_cast<unsigned>(workers_.size()),
                       [this](unsigned worker) { work(workers_[worker]); });
        root_ = nullptr;
    }

    Directory& root_directory() { return root_directory_; }
    std::vector<Worker>& workers() { return workers_; }

private:
    void work(Worker& worker) {
        while (Directory* directory = take()) {
            read(*directory, worker);
            finish();
        }
    }

    // Reads one listing into its node. Any failure ends the node there; a
    // failure that is not the file system's (memory, size limits, a name
    // the narrow encoding cannot hold) is other_failure.
    void read(Directory& directory, Worker& worker) {
        directory.records = &worker.records;
        directory.first_record = worker.records.size();
        std::int32_t status;
        try {
            Listing listing;
            const Opened opened = open(listing, directory);
            status = status_of(opened, listing.failure_status());
            if (opened == Opened::yes) {
                const ClosesListing closes{*this, listing};
                status = read_entries(listing, directory, worker);
            }
        } catch (...) {
            status = scan_status::other_failure;
        }
        directory.record_count = worker.records.size() - directory.first_record;
        std::string().swap(directory.relative_name);
        if (status != scan_status::ok) fail(directory, status);
    }

    std::int32_t read_entries(Listing& listing, Directory& directory, Worker& worker) {
        std::string& name = worker.name;
        name = directory.relative_name;
        if (!name.empty()) name += separator;
        const std::size_t prefix = name.size();
        Records records(worker);
        std::string_view leaf;
        EntryType type;
        while (listing.next(leaf, type)) {
            name.resize(prefix);
            name += leaf;
            const Entry entry(root_->path(), name, type, listing.descriptor(), leaf.data());
            if (const std::int32_t status = visitor_.visit(entry, records);
                status != scan_status::ok) {
                return status;
            }
            if (type == EntryType::directory) add_subdirectory(directory, worker);
        }
        return listing.failure_status();
    }

    // Makes a node for the directory whose entry was just read, and shares
    // it. Throws std::bad_alloc with the parent as it was, but for an
    // unshared node that nothing reaches.
    void add_subdirectory(Directory& parent, Worker& worker) {
        Directory& child = worker.directories.emplace_back();
        child.parent = &parent;
        child.depth = parent.depth + 1;
        child.position = parent.subdirectories.size();
        child.relative_name = worker.name;
        parent.subdirectories.push_back({worker.records.size() - parent.first_record, &child});
        try {
            give(child);
        } catch (...) {
            parent.subdirectories.pop_back();
            throw;
        }
    }

    // The shared stack of unread directories --------------------------------

    void give(Directory& directory) {
        {
            const std::lock_guard lock(mutex_);
            unread_.push_back(&directory);
            ++unfinished_;
        }
        work_or_end_.notify_one();
    }

    // The next directory to read, or null once every directory is done.
    Directory* take() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!unread_.empty()) {
                Directory* directory = unread_.back();
                unread_.pop_back();
                if (!lies_after_failure(*directory)) return directory;
                --unfinished_;  // never read: the walk ends before it
            }
            if (unfinished_ == 0) {
                work_or_end_.notify_all();
                return nullptr;
            }
            work_or_end_.wait(lock);
        }
    }

    void finish() {
        const std::lock_guard lock(mutex_);
        if (--unfinished_ == 0) work_or_end_.notify_all();
    }

    void fail(Directory& directory, std::int32_t status) {
        directory.status = status;
        const Place place = place_of_failure(directory);
        const std::lock_guard lock(mutex_);
        if (!first_failure_ || comes_before(place, *first_failure_)) first_failure_ = place;
    }

    // Whether an unread directory lies after the earliest failure so far.
    bool lies_after_failure(const Directory& directory) const {
        return first_failure_ && directory.parent != nullptr &&
               comes_before(*first_failure_, {directory.parent, directory.position, true});
    }

    // Descriptors -------------------------------------------------------------
    // A listing that cannot be opened for want of a descriptor waits while
    // another worker holds one, so that a low descriptor limit fails the walk
    // only where a single worker would fail it too.

    Opened open(Listing& listing, const Directory& directory) {
        for (;;) {
            const std::uint64_t closed_before = begin_opening();
            Opened opened;
            try {
                opened = listing.open(*root_, directory.relative_name);
            } catch (...) {
                end_opening();
                throw;
            }
            if (opened == Opened::yes) return opened;
            end_opening();
            if (opened != Opened::out_of_descriptors || !wait_for_a_close(closed_before)) {
                return opened;
            }
        }
    }

    // Counts the worker as holding a listing, from before it tries to open
    // one, so that a worker that ran out of descriptors meanwhile waits.
    std::uint64_t begin_opening() {
        const std::lock_guard lock(mutex_);
        ++holding_;
        return closed_;
    }

    void end_opening() {
        {
            const std::lock_guard lock(mutex_);
            --holding_;
        }
        descriptor_freed_.notify_all();
    }

    // Waits while another worker holds a listing and none has been closed
    // since `closed_before`; whether one has.
    bool wait_for_a_close(std::uint64_t closed_before) {
        std::unique_lock lock(mutex_);
        descriptor_freed_.wait(lock, [&] { return closed_ != closed_before || holding_ == 0; });
        return closed_ != closed_before;
    }

    struct ClosesListing {
        Walk& walk;
        Listing& listing;
        ~ClosesListing() {
            listing.close();
            {
                const std::lock_guard lock(walk.mutex_);
                --walk.holding_;
                ++walk.closed_;
            }
            walk.descriptor_freed_.notify_all();
        }
    };

    const fs::path& root_path_;
    const Visitor& visitor_;
    std::vector<Worker> workers_;
    Directory root_directory_;
    const Root* root_ = nullptr;  // open while run() runs

    std::mutex mutex_;  // guards everything below
    std::condition_variable work_or_end_;
    std::vector<Directory*> unread_;
    std::size_t unfinished_ = 0;  // directories shared and not yet done
    std::optional<Place> first_failure_;
    std::condition_variable descriptor_freed_;
    std::size_t holding_ = 0;   // workers holding a listing or opening one
    std::uint64_t closed_ = 0;  // listings closed so far
};

Found::Found(std::unique_ptr<Walk> walk) : walk_(std::move(walk)), size_(0) {
    status_ = in_walk_order(walk_->root_directory(),
                            [this](Directory&, std::size_t from, std::size_t to) {
                                size_ += to - from;
                                return true;
                            });
}

Found::Found(Found&&) noexcept = default;
Found::~Found() = default;

void Found::give_names_to(NameArena& keeper) {
    for (Worker& worker : walk_->workers()) keeper.adopt(std::move(worker.names));
}

void Found::move_into(std::vector<FileRecord>& out, std::size_t most) {
    most = std::min(most, size_);
    if (most == 0) return;
    in_walk_order(
        walk_->root_directory(), [&](Directory& directory, std::size_t from, std::size_t to) {
            const std::size_t count = std::min(to - from, most);
            if (count > 0) {
                directory.records->take(directory.first_record + from, count,
                                        [&](const FileRecord& record) { out.push_back(record); });
            }
            most -= count;
            return most > 0;
        });
}

Found walk(const fs::path& root, const Visitor& visitor) {
    const unsigned workers = std::min(usable_cpus(), most_workers);
    auto state = std::make_unique<Walk>(root, visitor, workers);
    state->run();
    return Found(std::move(state));
}

}  // namespace orvane::walk
