// The walk as a whole: its workers, each taking tasks from the schedule until
// none is left, and what it found. The driver runs each task by its kind,
// through the reader of listings (listing_reader.hpp) or the visitor of
// batches (batch_visitor.hpp), neither of which calls back into it; the
// order of what they find is walk_order.hpp's, who does which task
// walk_schedule.hpp's, and how many workers there are walk_workforce.hpp's.
#include "walk/tree_walk.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "system/worker_threads.hpp"
#include "walk/batch_visitor.hpp"
#include "walk/descriptor_gate.hpp"
#include "walk/listing_reader.hpp"
#include "walk/walk_order.hpp"
#include "walk/walk_schedule.hpp"
#include "walk/walk_tasks.hpp"
#include "walk/walk_workforce.hpp"

namespace orvane::walk {
namespace fs = std::filesystem;

static_assert(most_walk_workers <= Schedule::most_queues, "a queue for every worker");
static_assert(most_walk_workers <= DescriptorGate::most_workers, "room for every worker's kept");

class Walk {
public:
    Walk(const fs::path& root, const Visitor& visitor, Interruption& interruption, Names& names)
        : root_(root),
          workforce_(most_walk_workers, [this] { return add_worker(); }),
          schedule_(workforce_),
          gate_(workforce_),
          visitor_(root_, visitor, schedule_, names, interruption),
          reader_(root_, schedule_, gate_, visitor_, interruption),
          interruption_(interruption),
          root_directory_(std::pmr::new_delete_resource()) {
        join(*new (room_for_workers_[0])
                 Worker(workforce_, region_, interruption, first_memory_.get()));
        worker_count_ = 1;
    }

    // Reads every listing, on the calling thread and on those it adds.
    void run() {
        const Opened opened = root_.open();
        if (opened != Opened::yes) {
            root_directory_.node.status = ListingReader::status_of(opened, root_.failure_status());
            return;
        }
        schedule_.share_root(root_directory_);
        work(worker(0));
        threads_.wait_for_work(interruption_);
    }

    // The calling thread and as many of the walk's threads as there are, up
    // to `most` in all.
    Crew crew(unsigned most) {
        return Crew(&threads_, std::min(most, threads_.size() + 1), interruption_);
    }
    // Frees what the workers hold; their threads wait on for jobs.
    void release_workers() {
        for (; worker_count_ > 0; --worker_count_) worker(worker_count_ - 1).~Worker();
    }
    // The same, each worker freed by one of the crew's threads.
    void release_workers(Crew& crew) {
        crew.run([this, &crew](unsigned member) {
            for (std::size_t at = member; at < worker_count_; at += crew.size()) {
                worker(at).~Worker();
            }
        });
        worker_count_ = 0;
    }
    ~Walk() {
        threads_.join_all();  // before the workers they use go
        release_workers();
    }

    Node& root_node() { return root_directory_.node; }
    std::size_t directory_count() const { return visitor_.directory_count(); }
    std::size_t longest_name() const {
        std::size_t longest = 0;
        for (std::size_t at = 0; at < worker_count_; ++at) {
            longest = std::max(longest, worker(at).longest_name);
        }
        return longest;
    }

private:
    void work(Worker& worker) {
        while (Task* task = schedule_.next(worker.queue, worker.checks)) {
            run(*task, worker);
            schedule_.done(*task);
        }
    }

    void join(Worker& worker) {
        schedule_.join(worker.queue);
        gate_.join(worker.kept);
    }

    // The one place that runs a task, by its kind.
    void run(Task& task, Worker& worker) {
        switch (task.kind) {
            case Task::Kind::listing: reader_.read(static_cast<Directory&>(task), worker); return;
            case Task::Kind::part: visitor_.visit_part(static_cast<Part&>(task), worker); return;
        }
    }

    // Started by the workforce, from one worker at a time.
    bool add_worker() {
        try {
            if (worker_count_ == most_walk_workers) return false;
            Worker& added = *new (room_for_workers_[worker_count_]) Worker(workforce_, region_);
            ++worker_count_;
            join(added);  // what it shares stays empty if it does not start
            if (threads_.start([this, &added] { work(added); })) return true;
        } catch (...) {  // no memory for the worker
        }
        return false;
    }

    Root root_;
    WalkRegion region_;  // before everything that takes memory from it
    Workforce workforce_;
    Schedule schedule_;
    DescriptorGate gate_;
    BatchVisitor visitor_;
    ListingReader reader_;
    Interruption& interruption_;
    // The calling thread's worker's first memory; beyond it, the walk takes
    // its region (walk_memory.hpp).
    const std::unique_ptr<std::byte[]> first_memory_{new std::byte[Worker::first_memory]};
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
    Directory root_directory_;
    ThreadGroup threads_{most_walk_workers};  // joined before the rest goes
};

// The runs of records in walk order, each cut where a block of its stream
// ends, so that whoever reads a run touches no block but those that hold
// its records.
Found::Found(std::unique_ptr<Walk> walk)
    : walk_(std::move(walk)),
      size_(0),
      directory_count_(walk_->directory_count()),
      longest_name_(walk_->longest_name()) {
    status_ =
        in_walk_order(walk_->root_node(), [this](Node& node, std::size_t from, std::size_t to) {
            for (std::size_t count = to - from; count > 0;) {
                RecordStream& stream = *node.records;
                const std::size_t here = std::min(stream.left_in_block(node.first_record), count);
                runs_.push_back({&stream, node.first_record, here, size_});
                node.first_record.index += here;
                size_ += here;
                count -= here;
            }
            return true;
        });
}

Found::Found(Found&&) noexcept = default;
Found::~Found() = default;

void Found::keep_first(std::size_t most) {
    if (most >= size_) return;
    std::size_t kept = 0;
    while (kept < runs_.size() && runs_[kept].first + runs_[kept].count <= most) ++kept;
    if (kept < runs_.size() && runs_[kept].first < most) {
        runs_[kept].count = most - runs_[kept].first;
        ++kept;
    }
    runs_.resize(kept);
    size_ = most;
}

Crew Found::crew(unsigned most) { return walk_->crew(most); }

void Found::release(Crew& crew) {
    runs_ = {};
    walk_->release_workers(crew);
}

Found walk(const fs::path& root, const Visitor& visitor, Interruption& interruption, Names& names) {
    auto state = std::make_unique<Walk>(root, visitor, interruption, names);
    state->run();
    return Found(std::move(state));
}

}  // namespace orvane::walk
