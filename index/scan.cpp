// populate_data: empties the store and loads one record per regular file
// below a root directory: the walk finds them, and the store takes what it
// found, in walk order.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "file_index.hpp"
#include "store/store.hpp"
#include "system/freed_memory.hpp"
#include "system/interruption.hpp"
#include "system/native_paths.hpp"
#include "system/spare_pages.hpp"
#include "system/worker_threads.hpp"
#include "walk/tree_walk.hpp"
#include "walk/walk_visitor.hpp"

namespace orvane {
namespace {
namespace fs = std::filesystem;

// How many records a piece of the placing holds at least: a thread for
// fewer costs more than it saves.
constexpr std::size_t records_per_piece = std::size_t{1} << 14;

// How many of its first records a stopped scan keeps at most: placing and
// indexing them after the stop takes a few milliseconds, however large the
// tree. A check of the build makes it smaller, so that a small tree passes
// it.
#ifndef ORVANE_KEPT_AFTER_STOP
#define ORVANE_KEPT_AFTER_STOP (std::size_t{1} << 20)
#endif
constexpr std::size_t most_kept_after_stop = ORVANE_KEPT_AFTER_STOP;

// The threads for placing `records` records: one per usable CPU, as few as
// give each a few pieces.
unsigned placing_threads(std::size_t records) {
    const std::size_t wanted = records / records_per_piece + 1;
    if (wanted == 1) return 1;  // without asking for the CPUs, a system call
    return static_cast<unsigned>(std::min<std::size_t>(wanted, usable_cpus()));
}

// The pieces of the placing: whole runs of what the walk found, in walk
// order, of records_per_piece records or more; where there is no memory for
// their list, one piece of every run.
class Pieces {
public:
    explicit Pieces(const walk::WalkResult& found) : found_(found) {
        try {
            starts_.reserve(found.run_count() / 2 + 2);
            starts_.push_back(0);
            for (std::size_t run = 0; run < found.run_count(); ++run) {
                if (found.run_start(run + 1) - found.run_start(starts_.back()) >=
                    records_per_piece) {
                    starts_.push_back(run + 1);
                }
            }
            if (starts_.back() != found.run_count()) starts_.push_back(found.run_count());
        } catch (const std::bad_alloc&) {
            make_one();
        }
    }
    // Makes every run one piece.
    void make_one() { starts_.clear(); }

    std::size_t count() const { return starts_.empty() ? 1 : starts_.size() - 1; }
    std::size_t first_run(std::size_t piece) const {
        return starts_.empty() ? (piece == 0 ? 0 : found_.run_count()) : starts_[piece];
    }
    std::size_t end_run(std::size_t piece) const { return first_run(piece + 1); }
    // Where a piece's first record stands in walk order; for count(), the
    // end.
    std::size_t first_record(std::size_t piece) const {
        return found_.run_start(piece < count() ? first_run(piece) : found_.run_count());
    }
    // How many of the first pieces lie within the first `records` records.
    std::size_t within(std::size_t records) const {
        std::size_t pieces = 0;
        while (pieces < count() && first_record(pieces + 1) <= records) ++pieces;
        return pieces;
    }

private:
    const walk::WalkResult& found_;
    std::vector<std::size_t> starts_;  // the first run of each piece, then the end
};

// Places pieces `from` to `to` of what the walk found, each on whichever
// thread of `crew` takes it next. Where `stop` is given, its check runs on
// the calling thread, and no thread takes a piece once it asked to stop.
// Returns up to where the pieces were placed, each of them whole: `to`, or,
// after a stop, the pieces taken before it.
std::size_t place(walk::WalkResult& found, const Pieces& pieces, store::Filling& filling,
                  Crew& crew, std::size_t from, std::size_t to, Interruption* stop) {
    std::atomic<std::size_t> next{from};
    crew.run([&](unsigned member) {
        for (;;) {
            if (stop != nullptr && (member == 0 ? stop->stop_due() : stop->stopped())) return;
            const std::size_t piece = next.fetch_add(1);
            if (piece >= to) return;
            auto placer = filling.placer(piece, pieces.first_record(piece));
            found.read_runs(pieces.first_run(piece), pieces.end_run(piece),
                            [&placer](const walk::FoundRecord& at) {
                                placer.put(at.size(), at.directory, at.leaf, at.key);
                            });
        }
    });
    return std::min(next.load(), to);
}

// Fills `contents`, whose names the walk completed, with what the walk
// found: its records in walk order, in `earlier` where it fits (the block of
// the store's records before the scan), placed in pieces of whole runs by the
// walk's threads, all at once, then indexed, each name with its last record.
// The walk's tasks are freed before the placing, its records once they are
// all placed, and the index is made of the pages that held them, as far as
// they go (system/spare_pages.hpp). Returns
// the walk's status, or scan_status::other_failure when memory runs out or a size
// limit is met (2^31 records): the contents then hold as many of the first
// records as they could take, each of them indexed. Room for the records is
// the first thing that it asks memory for, and nothing that it asks for
// afterwards loses a record: each has a way to do without.
//
// A stop, before or while the store is filled, keeps the records of the
// pieces within the first most_kept_after_stop: the filling looks at it
// before it begins, and the placing and the index a piece, or a table, at a
// time, and start again with those.
std::int32_t fill(walk::WalkResult& found, store::Contents& contents, Interruption& interruption,
                  FileRecords& earlier) {
    std::int32_t status = found.status();
    Interruption* stop = &interruption;
    // A stop asked for while the walk ended is seen before the placing.
    if (interruption.stop_now()) {
        found.keep_first(most_kept_after_stop);
        stop = nullptr;
    }
    store::Filling filling(contents);
    const std::size_t room = filling.make_room(found.size(), found.longest_name(), earlier);
    if (room < found.size()) status = scan_status::other_failure;
    found.keep_first(room);
    found.list_runs();  // else read in walk order, as one piece

    Pieces pieces(found);
    if (filling.expect(pieces.count()) < pieces.count()) pieces.make_one();
    // What a stop keeps, worked out while the runs are at hand.
    const std::size_t kept = pieces.within(most_kept_after_stop);
    const std::size_t kept_records = pieces.first_record(kept);
    found.release_tasks();  // before the store's records grow beside them
    Crew crew = found.crew(placing_threads(room));
    const std::size_t placed = place(found, pieces, filling, crew, 0, pieces.count(), stop);
    if (placed < pieces.count()) {  // stopped
        if (placed < kept) place(found, pieces, filling, crew, placed, kept, nullptr);
        filling.keep_first(kept, kept_records);
        stop = nullptr;
    }
    // The pages of the walk's records, resident already, become the
    // index's blocks.
    SparePages spare(filling.most_index_bytes());
    found.release(spare);
    store::Filling::Indexed indexed = filling.index(crew, stop, spare);
    if (indexed == store::Filling::Indexed::stopped) {
        filling.keep_first(kept, kept_records);
        indexed = filling.index(crew, nullptr, spare);
    }
    if (indexed != store::Filling::Indexed::whole) status = scan_status::other_failure;
    return status;
}

// The root's status, asked again when a signal interrupted the query.
fs::file_status status_of_root(const fs::path& root, std::error_code& error) {
    return retry_interrupted(error, [&] { return root_status(root, error); });
}

// A walk of this many entries and more frees enough, once the store holds
// its records, to be worth handing back to the system; a smaller one is
// quicker than the handing back. So does a store of as many records, once
// another scan empties it.
constexpr std::size_t large_walk = 4096;

// The root's existence and whether it is a directory, from one status
// query, which answers both.
std::int32_t check_root(const fs::path& root) {
    std::error_code error;
    const fs::file_status status = status_of_root(root, error);
    if (status.type() == fs::file_type::not_found) return scan_status::root_not_found;
    if (error) return scan_status::filesystem_failure;
    if (status.type() != fs::file_type::directory) return scan_status::root_not_directory;
    return scan_status::ok;
}

// A stop is reported as the stop, whatever failed after it. The store
// takes what the scan loaded once it is complete, also after a failure.
std::int32_t scan(const fs::path& root, Interruption& interruption, FileRecords& earlier) {
    std::int32_t status;
    try {
        status = check_root(root);
        if (status == scan_status::ok) {
            auto contents = std::make_unique<store::Contents>();
            const walk::RecordLoader loader(root, interruption);
            bool large;
            {
                walk::WalkResult found = walk::walk(root, loader, interruption, contents->names);
                status = fill(found, *contents, interruption, earlier);
                large = found.size() + found.directory_count() >= large_walk;
            }  // the walk's memory is freed here
            store::adopt(std::move(contents));
            if (large) release_freed_memory();
        }
    } catch (const std::bad_alloc&) {
        status = scan_status::other_failure;
    } catch (const std::length_error&) {
        status = scan_status::other_failure;
    } catch (const std::system_error&) {  // a name the narrow encoding cannot hold
        status = scan_status::other_failure;
    }
    return interruption.stopped() ? scan_status::stopped : status;
}

}  // namespace

std::int32_t populate_data(const char* root, StopCheck check) {
    // The block of the records loaded before, kept through the walk for
    // those that it finds: given back and asked for again, each of its
    // pages would cost a release, a fault and a page of zeros. The rest of
    // a large store is handed back at once: the allocator would keep much
    // of it resident through the walk, whose peak it would stand on. A
    // block that the scan does not take is of pages of its own, which go
    // back to the system as it is freed.
    const bool replaced_large = static_cast<std::size_t>(get_file_count()) >= large_walk;
    FileRecords earlier = store::clear_keeping_records();
    if (replaced_large) release_freed_memory();
    if (root == nullptr) return scan_status::root_not_found;
    // std::bad_alloc escapes, and so does std::system_error for bytes that
    // the narrow encoding refuses.
    const fs::path root_path = path_from_narrow(root);
    Interruption interruption(check);
    return scan(root_path, interruption, earlier);
}

}  // namespace orvane
