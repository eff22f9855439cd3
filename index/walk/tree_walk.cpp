// The walk as a whole: its workers, each taking tasks from the schedule until
// none is left, and what it found. A newcomer follows one listing from its
// open to its close in listing_work.cpp alone; the map below says where
// everything else lives, and who owns it.
//
//   Walk              (here) the driver: the workers, the tasks' kinds and
//                     what runs each; owned by walk(), one per scan.
//   Worker            (walk_tasks.hpp) one thread's state: Own, which its
//                     thread alone touches, and Shared, its queue and its
//                     cache of open directories, which others touch too.
//   ListingTask,      (walk_tasks.hpp) the two kinds of task, each made by
//   BatchTask         the worker that found or handed it over, and kept in
//                     that worker's memory until the runs of records are
//                     listed, once the walk is done.
//   Task              (task_queue.hpp) what both share: the node that they
//                     fill, their place in a queue (its lock's), what their
//                     listing's reader handed over (the reader's), and two
//                     atomics any worker reads.
//   ListingWork       (listing_work.hpp) one listing's life, steps 1 to 7,
//                     and a batch task's visit; shared by every worker.
//   Schedule          (walk_schedule.hpp) who takes which task next, the
//                     earliest failure, and sleeping; shared by every worker.
//   TaskQueue         (task_queue.hpp) one worker's tasks: its owner pushes
//                     and pops, the others steal, under its lock.
//   DescriptorGate,   (descriptor_gate.hpp) opening listings within the
//   OpenDirectoryCache  descriptors there are; one cache (a small LRU) per
//                     worker, which others close only when descriptors run
//                     short.
//   Workforce,        (walk_workforce.hpp, worker_count.hpp) how many
//   WorkerCount       workers, from the walk's progress; the workforce is
//                     shared, its policy under its lock.
//   Node, Place       (walk_order.hpp) the order of what was found, apart
//                     from the order in which it was read; a node is filled
//                     by one worker, its place fixed once attached.
//   RecordStream      (record_stream.hpp) one worker's records, appended by
//                     it alone, read back by the crew after the walk.
//   Entry, Root,      (listing.hpp and the platform's part) the only code
//   Listing           that touches the file system.
//   Visitor,          (walk_visitor.hpp) what the walk's caller makes of the
//   RecordSink        entries, and where it puts the records.
//   WalkRegion        (walk_memory.hpp) where the tasks' memory comes from;
//                     shared, lock-free.
//   WaitPoint         (system/wait_point.hpp) every wait of all of them.
#include "walk/tree_walk.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include "system/invariant.hpp"
#include "system/worker_threads.hpp"
#include "walk/descriptor_gate.hpp"
#include "walk/listing_work.hpp"
#include "walk/walk_order.hpp"
#include "walk/walk_schedule.hpp"
#include "walk/walk_tasks.hpp"
#include "walk/walk_workforce.hpp"

namespace orvane::walk {
namespace fs = std::filesystem;

static_assert(most_walk_workers <= Schedule::most_queues, "a queue for every worker");
static_assert(most_walk_workers <= DescriptorGate::most_workers, "room for every worker's cache");

class Walk {
public:
    Walk(const fs::path& root, const Visitor& visitor, Interruption& interruption, Names& names)
        : root_(root),
          batch_memory_(&region_),
          workforce_(most_walk_workers, [this] { return add_worker(); }),
          schedule_(workforce_),
          gate_(workforce_),
          work_(root_, visitor, schedule_, gate_, names, interruption),
          names_(names),
          interruption_(interruption) {
        join(*new (room_for_workers_[0])
                 Worker(workforce_, region_, batch_memory_, interruption, first_memory_.get()));
        worker_count_ = 1;
    }

    // Reads every listing, on the calling thread and on those it adds.
    void run() {
        const Opened opened = root_.open();
        if (opened != Opened::yes) {
            root_listing_.node.status = ListingWork::status_of(opened, root_.failure_status());
            return;
        }
        schedule_.share_root(root_listing_);
        work(worker(0));
        threads_.wait_for_work(interruption_);
    }

    // The calling thread and as many of the walk's threads as there are, up
    // to `most` in all.
    Crew crew(unsigned most) {
        return Crew(&threads_, std::min(most, threads_.size() + 1), interruption_);
    }
    // Frees the workers' tasks and the region they took, on the calling
    // thread; the records stay. The tasks' nodes are gone after, and so is
    // the order of the records through them.
    void release_tasks() {
        for (std::size_t at = 0; at < worker_count_; ++at) worker(at).own.release_tasks();
        region_.give_back();
        tasks_released_ = true;
    }
    // Frees what the workers hold, their records most of all, on the
    // calling thread; their threads wait on for jobs. Freed from several
    // threads at once, the blocks of 2,000,000 records took 5.1-5.6 ms on
    // 15 CPUs, and 4.0-4.4 from one (2027-01-03): a thread that gives pages
    // back waits for the others to drop them from their address caches.
    void release_workers() {
        for (; worker_count_ > 0; --worker_count_) worker(worker_count_ - 1).~Worker();
    }
    // The same, the records' pages into `spare`.
    void release_workers(SparePages& spare) {
        for (std::size_t at = 0; at < worker_count_; ++at) worker(at).own.records.release_to(spare);
        release_workers();
    }
    ~Walk() {
        threads_.join_all();  // before the workers they use go
        release_workers();
    }

    Node& root_node() {
        ORVANE_EXPECT(!tasks_released_, "the walk's nodes read after its tasks were freed");
        return root_listing_.node;
    }
    // How many blocks the workers' streams of records hold.
    std::size_t record_blocks() const {
        return summed([](const Worker::Own& own) { return own.records.blocks(); });
    }
    std::size_t directory_count() const { return work_.directory_count(); }
    // Whether a node failed, the root among them: what ends the walk order
    // before its last node.
    bool failed() const {
        return schedule_.has_failed() || root_listing_.node.status != scan_status::ok;
    }
    // The records in the workers' streams, and the nodes of the tree: the
    // root's and one for each task that a worker made.
    std::size_t record_total() const {
        return summed([](const Worker::Own& own) { return own.records.size(); });
    }
    std::size_t node_count() const {
        return 1 + summed([](const Worker::Own& own) { return own.tasks_made; });
    }
    std::size_t longest_name() const {
        std::size_t longest = 0;
        for (std::size_t at = 0; at < worker_count_; ++at) {
            longest = std::max(longest, worker(at).own.longest_name);
        }
        return longest;
    }

private:
    // The sum over the workers of what `of` gives for each.
    template <typename Of>
    std::size_t summed(Of&& of) const {
        std::size_t sum = 0;
        for (std::size_t at = 0; at < worker_count_; ++at) sum += of(worker(at).own);
        return sum;
    }

    void work(Worker& worker) {
        while (Task* task = schedule_.next(worker.shared.queue, worker.own.calling_thread_checks)) {
            run(*task, worker);
            schedule_.done(*task);
        }
        worker.own.listing.free_buffer();
    }

    void join(Worker& worker) {
        schedule_.join(worker.shared.queue);
        gate_.join(worker.shared.cache);
    }

    // The one place that runs a task, by its kind.
    void run(Task& task, Worker& worker) {
        switch (task.kind) {
            case Task::Kind::listing:
                work_.read_listing(static_cast<ListingTask&>(task), worker);
                return;
            case Task::Kind::batch:
                work_.visit_batch(static_cast<BatchTask&>(task), worker);
                return;
        }
    }

    // Started by the workforce, from one worker at a time.
    bool add_worker() {
        if (worker_count_ == most_walk_workers) return false;
        try {
            Worker& added =
                *new (room_for_workers_[worker_count_]) Worker(workforce_, region_, batch_memory_);
            ++worker_count_;
            join(added);  // what it shares stays empty if it does not start
            // The first helper: until it starts, the calling thread is the
            // walk's only worker, and alone in adding names.
            if (worker_count_ == 2) names_.share_between_threads();
            return threads_.start([this, &added] { work(added); });
        } catch (const std::bad_alloc&) {  // no memory for the worker or its thread's work
            return false;
        }
    }

    Root root_;
    WalkRegion region_;            // before everything that takes memory from it
    RecycledBlocks batch_memory_;  // the batches' entries
    Workforce workforce_;
    Schedule schedule_;
    DescriptorGate gate_;
    ListingWork work_;
    Names& names_;
    Interruption& interruption_;
    // The calling thread's worker's first memory; beyond it, the walk takes
    // its region (walk_memory.hpp).
    const std::unique_ptr<std::byte[]> first_memory_{new std::byte[Worker::Own::first_memory]};
    // The workers, made in place as they join and never moved: room for as
    // many as a walk may have, of which only what is used is ever touched.
    alignas(Worker) std::byte room_for_workers_[most_walk_workers][sizeof(Worker)];
    std::size_t worker_count_ = 0;
    Worker& worker(std::size_t at) {
        return *std::launder(reinterpret_cast<Worker*>(room_for_workers_[at]));
    }
    const Worker& worker(std::size_t at) const {
        return *std::launder(reinterpret_cast<const Worker*>(room_for_workers_[at]));
    }
    ListingTask root_listing_;
    bool tasks_released_ = false;
    ThreadGroup threads_{most_walk_workers};  // joined before the rest goes
};

// The records in walk order, counted, and the pieces of nodes that hold
// them, without a byte of memory. Where no node failed, the walk order holds
// every record of the workers' streams, and each node is one piece more
// than it has children: the workers' sums say what a walk over the nodes
// would count, which took 0.85-0.87 ms for /usr's 15,700 directories on 15
// CPUs (2027-01-04, AMD EPYC VM), each node last written by another CPU.
WalkResult::WalkResult(std::unique_ptr<Walk> walk)
    : walk_(std::move(walk)),
      directory_count_(walk_->directory_count()),
      longest_name_(walk_->longest_name()) {
    const auto in_order = [this] {
        std::size_t records = 0;
        std::size_t pieces = 0;
        const std::int32_t status =
            in_walk_order(walk_->root_node(), [&](Node&, std::size_t from, std::size_t to) {
                records += to - from;
                ++pieces;
                return true;
            });
        return std::make_tuple(status, records, pieces);
    };
    if (walk_->failed()) {
        std::tie(status_, size_, pieces_) = in_order();
        return;
    }
    size_ = walk_->record_total();
    pieces_ = 2 * walk_->node_count() - 1;
    ORVANE_EXPECT(in_order() == std::make_tuple(std::int32_t{scan_status::ok}, size_, pieces_),
                  "the workers' sums differ from the walk order's");
}

WalkResult::WalkResult(WalkResult&&) noexcept = default;
Node& WalkResult::root_node() { return walk_->root_node(); }
WalkResult::~WalkResult() = default;

bool WalkResult::list_runs() {
    // A run's numbers are 32-bit.
    if (size_ > std::numeric_limits<std::uint32_t>::max()) return false;
    // A run for each piece of a node, and one more where a block of its
    // stream ends within it: no more than the pieces and the blocks.
    try {
        runs_.reserve(pieces_ + walk_->record_blocks());
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::size_t first = 0;
    cut_runs([&](RecordStream& stream, RecordStream::Position from, std::size_t count) {
        runs_.push_back({&stream, static_cast<std::uint32_t>(from.block),
                         static_cast<std::uint32_t>(from.index), static_cast<std::uint32_t>(count),
                         static_cast<std::uint32_t>(first)});  // within what was reserved
        first += count;
        return true;
    });
    listed_ = true;
    return true;
}

Crew WalkResult::crew(unsigned most) { return walk_->crew(most); }

void WalkResult::release_tasks() {
    if (listed_) walk_->release_tasks();
}

void WalkResult::release(SparePages& spare) {
    runs_ = {};
    walk_->release_workers(spare);
}

WalkResult walk(const fs::path& root, const Visitor& visitor, Interruption& interruption,
                Names& names) {
    auto state = std::make_unique<Walk>(root, visitor, interruption, names);
    state->run();
    return WalkResult(std::move(state));
}

}  // namespace orvane::walk
