// The walk as a whole: its workers, each taking tasks from the schedule until
// none is left, and what it found. The driver runs each task by its kind,
// through the reader of listings (listing_reader.hpp) or the visitor of
// batches (batch_visitor.hpp), neither of which calls back into it; the
// order of what they find is walk_order.hpp's, who does which task
// walk_schedule.hpp's, and how many workers there are walk_workforce.hpp's.
#include "walk/tree_walk.hpp"

#include <algorithm>
#include <cstdint>
#include <forward_list>
#include <memory>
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
    Walk(const fs::path& root, const Visitor& visitor, Interruption& interruption)
        : root_(root),
          workforce_(most_walk_workers, [this] { return add_worker(); }),
          schedule_(workforce_),
          gate_(workforce_),
          visitor_(root_, visitor, schedule_, interruption),
          reader_(root_, schedule_, gate_, visitor_, interruption),
          root_directory_(std::pmr::new_delete_resource()) {
        join(workers_.emplace_front(workforce_, interruption, first_memory_.get()));
    }

    // Reads every listing, on the calling thread and on those it adds.
    void run() {
        const Opened opened = root_.open();
        if (opened != Opened::yes) {
            root_directory_.node.status = ListingReader::status_of(opened, root_.failure_status());
            return;
        }
        schedule_.share_root(root_directory_);
        work(workers_.front());
        threads_.join_all();
    }

    Node& root_node() { return root_directory_.node; }
    std::size_t directory_count() const { return visitor_.directory_count(); }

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
            Worker& worker = workers_.emplace_front(workforce_);
            join(worker);  // what it shares stays empty if it does not start
            if (threads_.start([this, &worker] { work(worker); })) return true;
        } catch (...) {  // no memory for the worker
        }
        return false;
    }

    Root root_;
    Workforce workforce_;
    Schedule schedule_;
    DescriptorGate gate_;
    BatchVisitor visitor_;
    ListingReader reader_;
    // The calling thread's worker's first memory; beyond it, the walk takes
    // pages (walk_memory.hpp).
    const std::unique_ptr<std::byte[]> first_memory_{new std::byte[Worker::first_memory]};
    std::forward_list<Worker> workers_;  // grows while the walk runs; elements never move
    Directory root_directory_;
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
            const ListedDirectory& listed = *node.directory;
            node.first_record =
                node.records->read(node.first_record, count, [&](const FoundRecord& record) {
                    if (going_on) going_on = sink.take(listed, record);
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
