// The walk layer, over the system layer: it reads every listing below a
// root, on as many workers as help, and hands over what its visitor made of
// the entries in walk order, up to the earliest failure or stop. It knows
// nothing of the store that takes its records.
//
// A depth-first walk over a directory tree, the one place that reads
// directory listings, and the records that a visitor makes of its entries.
//
// What is visited: every entry below the root except "." and "..", the root
// itself not included. Each directory's listing is read from its start to its
// end, and each entry is handed to the visitor once, soon after it is read
// (a few dozen entries later at most).
//
// What is entered: an entry that the listing reports as a directory. A
// symbolic link is visited but never entered, whatever it points to, so no
// cycle can arise and nothing is reached through a link. On Linux a
// directory is opened beneath an open descriptor, by its own name from its
// parent's while that is still kept open, else by its path from the root's,
// and never through a symbolic link, so a directory swapped for a link after
// it was listed is a failure rather than a way out of the tree, and a chain
// of nested directories costs in proportion to its depth.
//
// Walk order: pre-order, depth first. A directory's entry comes first, then
// everything below it, then the next entry of the directory that holds it;
// within a directory the entries come in the order the platform lists them.
// The records that the visitor adds are delivered in this order, whatever
// order the listings were actually read in (see WalkResult). Their leaves and
// directories are kept in the names' tables as the walk meets them.
//
// Workers: the walk starts on the calling thread alone, so that a small tree
// starts no thread and touches little memory. Once it has run for a
// millisecond, helper threads join it, up to one per CPU that the calling
// thread may run on. While its workers spend most of their time waiting on
// the file system rather than running (a cold disk, a network share), it
// doubles their number as long as each doubling raises the rate at which
// entries are read, up to most_walk_workers, however few the CPUs. A listing's
// entries are handed out in batches to workers that have nothing else to do,
// so that the stats of one huge directory are shared too. The visitor is
// called from all of them, each with a RecordSink of its own. Every thread has
// ended its walk before walk() returns, and waits for the work that follows
// it (WalkResult::crew()) until the WalkResult goes; none holds more than one
// listing open, and each keeps a few directories whose listings it has read
// open, to open the directories below them from.
//
// What each error means, for the place in walk order where it happens:
//   - a directory (the root included) whose listing is refused for lack of
//     permission is treated as empty, and the walk goes on;
//   - any other failure to open a listing (a listing that cannot be opened
//     because the process is out of descriptors first closes a kept
//     directory, and with none left waits while another worker holds a
//     listing), or to read its next entry, ends the walk there with
//     scan_status::filesystem_failure, whatever the system answered (ENOMEM
//     and EINTR included: a system call is made again after EINTR only while
//     a signal may have caused it, interruption.hpp);
//   - an entry whose listing did not report its type is asked for it when
//     it is visited: one that is gone by then is passed over, and any other
//     failure ends the walk there with scan_status::filesystem_failure;
//   - a negative status returned by the visitor ends the walk there with it;
//   - running out of memory for the walk's own bookkeeping, a listing of
//     some 2^32 entries, which its node's 32-bit counts cannot hold, or a
//     visitor that throws std::bad_alloc, std::length_error or
//     std::system_error, ends the walk there with scan_status::other_failure;
//   - a stop that the interruption asks for (interruption.hpp) ends the walk
//     with scan_status::stopped at every place that a worker has not done
//     yet: each worker finishes the system call at hand, and the first such
//     place in walk order is where the walk ends. The interruption's check
//     runs on the calling thread, also while it waits for the others.
// The walk ends at the first of these in walk order: no record from that
// place or after it is delivered, even when a worker had already read it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "names/names.hpp"
#include "system/interruption.hpp"
#include "system/scan_status.hpp"
#include "system/spare_pages.hpp"
#include "system/worker_threads.hpp"
#include "walk/listed_directory.hpp"
#include "walk/record_stream.hpp"
#include "walk/walk_order.hpp"
#include "walk/walk_visitor.hpp"

namespace orvane::walk {

// The most workers a walk uses, however slow its storage. A worker that waits
// on a stat costs a thread and a small block of records, so many can wait at
// once; past a few dozen requests in flight, neither a disk nor a
// network share answers faster, and each worker beyond still costs its
// thread. Set on 2026-12-16 on a 2-CPU x86-64 VM, where a cold scan of
// 2,000,000 files with 64 workers forced by hand took 8.5 s, and the
// policy's 16-32 took 9.1-9.9 s.
constexpr unsigned most_walk_workers = 64;

class Walk;

// What a walk found: the records that the visitor added, in walk order, up
// to the place where the walk ended. Once list_runs() has listed them, they
// stand in runs, each within one block of a worker's stream, which threads
// read back at once, each its own runs; where there is no memory for that
// list, they are read back in walk order as one run.
class WalkResult {
public:
    WalkResult(WalkResult&&) noexcept;
    ~WalkResult();

    // 0 when every listing was read to its end, else the status of the
    // failure that ended the walk.
    std::int32_t status() const { return status_; }
    // How many records come before that failure.
    std::size_t size() const { return size_; }
    // How many directories the walk listed, the root among them.
    std::size_t directory_count() const { return directory_count_; }
    // The length of the longest name of a record found.
    std::size_t longest_name() const { return longest_name_; }

    // Keeps the first `most` records only; before list_runs().
    void keep_first(std::size_t most) { size_ = std::min(size_, most); }
    // Lists the runs of the records kept. False, with every record still
    // to be read as one run, where there is no memory for the list, or
    // 2^32 records or more are kept. Never throws.
    bool list_runs();
    // How many runs there are, and where a run's first record stands in walk
    // order (run_start(run_count()) is size()).
    std::size_t run_count() const { return listed_ ? runs_.size() : 1; }
    std::size_t run_start(std::size_t run) const {
        if (!listed_) return run == 0 ? 0 : size_;
        return run < runs_.size() ? runs_[run].first : size_;
    }
    // Reads back the records of runs `from` to `to`, in walk order, calling
    // use(record) for each. From any thread; each run is read once.
    template <typename Use>
    void read_runs(std::size_t from, std::size_t to, Use&& use) {
        if (!listed_) {
            if (from == 0 && to > 0) read_in_walk_order(use);
            return;
        }
        for (std::size_t run = from; run < to; ++run) {
            const Run& at = runs_[run];
            at.stream->read({at.block, at.index}, at.count, use);
        }
    }
    // The calling thread and those that walked the tree, up to `most` in
    // all, for the work that follows the walk: they wait for it until the
    // WalkResult goes (system/worker_threads.hpp).
    Crew crew(unsigned most);
    // Frees the walk's tasks, on the calling thread, where list_runs() has
    // listed the runs: they are what a
    // walk holds most of beside its records, a few hundred bytes a
    // directory, and the runs alone lead to the records after. Elsewhere,
    // where the records are read in walk order through the tasks, does
    // nothing. Before read_runs(); never throws.
    void release_tasks();
    // Frees all that the walk still holds but its threads, on the calling
    // thread, but for the pages of its records' blocks, which `spare` takes
    // (system/spare_pages.hpp); nothing may be read after.
    void release(SparePages& spare);

private:
    // A run of records, in 24 bytes: there are as many as the tree has
    // directories, and more, and the list stands beside everything else at
    // the highest point of a scan. Its numbers are below 2^32: a run lies in
    // one block, and list_runs() lists none for 2^32 records or more.
    struct Run {
        RecordStream* stream;
        std::uint32_t block;  // where it starts in its stream (RecordStream::Position)
        std::uint32_t index;
        std::uint32_t count;
        std::uint32_t first;  // its first record's place in walk order
    };

    friend WalkResult walk(const std::filesystem::path& root, const Visitor& visitor,
                           Interruption& interruption, Names& names);
    explicit WalkResult(std::unique_ptr<Walk> walk);
    Node& root_node();
    // Calls cut(stream, from, count) for each run of the records kept, in
    // walk order, each within one block, moving the nodes' first records
    // on past it; stops early where cut returns false.
    template <typename Cut>
    void cut_runs(Cut&& cut);
    template <typename Use>
    void read_in_walk_order(Use& use) {
        cut_runs([&use](RecordStream& stream, RecordStream::Position from, std::size_t count) {
            stream.read(from, count, use);
            return true;
        });
    }

    std::unique_ptr<Walk> walk_;
    std::int32_t status_ = scan_status::ok;
    std::size_t size_ = 0;
    std::size_t pieces_ = 0;  // of nodes' records between their children
    std::size_t directory_count_;
    std::size_t longest_name_;
    bool listed_ = false;
    std::vector<Run> runs_;
};

// Each piece of a node's records, cut where a block of its stream ends, so
// that whoever reads a run touches no block but those that hold its
// records. A position at the end of a block moves on to the next.
template <typename Cut>
void WalkResult::cut_runs(Cut&& cut) {
    std::size_t left = size_;
    in_walk_order(root_node(), [&](Node& node, std::size_t from, std::size_t to) {
        for (std::size_t count = std::min(to - from, left); count > 0;) {
            RecordStream& stream = *node.records;
            RecordStream::Position at = node.first_record();
            const std::size_t in_block = stream.left_in_block(at);
            const std::size_t here = std::min(in_block, count);
            node.set_first_record(here == in_block
                                      ? RecordStream::Position{at.block + 1, 0}
                                      : RecordStream::Position{at.block, at.index + here});
            if (!cut(stream, at, here)) return false;
            count -= here;
            left -= here;
        }
        return left > 0;
    });
}

// Walks the tree below `root`, which must name a directory (or a link to
// one), on the calling thread and the workers it adds, until it is done or
// `interruption` stops it; the leaves and directories of the records go
// into `names` as the walk meets them. Throws std::bad_alloc when it cannot
// even start, or has no room for the list of its runs.
WalkResult walk(const std::filesystem::path& root, const Visitor& visitor,
                Interruption& interruption, Names& names);

}  // namespace orvane::walk
