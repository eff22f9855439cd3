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
#include "system/worker_threads.hpp"
#include "walk/record_loader.hpp"
#include "walk/tree_walk.hpp"

namespace orvane {
namespace {
namespace fs = std::filesystem;

// How many records a piece of the placing holds at least: a thread for
// fewer costs more than it saves.
constexpr std::size_t records_per_piece = std::size_t{1} << 14;

// The threads for placing `records` records: one per usable CPU, as few as
// give each a few pieces.
unsigned placing_threads(std::size_t records) {
    const std::size_t wanted = records / records_per_piece + 1;
    return static_cast<unsigned>(std::min<std::size_t>(wanted, usable_cpus()));
}

// Fills `contents`, whose names the walk completed, with what the walk
// found: its records in walk order, placed in pieces of whole runs by the
// walk's threads, all at once, then indexed, each name with its last record. Each block
// of the walk's records is freed as soon as it has been read, and the index
// takes the memory that the walk leaves. Returns the walk's status, or
// scan_status::other_failure when memory runs out or a size limit is met
// (2^31 records): the contents then hold as many of the first records as
// they could take, each of them indexed.
std::int32_t fill(walk::Found& found, store::Contents& contents) {
    std::int32_t status = found.status();
    store::Filling filling(contents);
    const std::size_t room = filling.make_room(found.size());
    if (room < found.size()) status = scan_status::other_failure;
    found.keep_first(room);

    // Pieces of whole runs, in walk order, of records_per_piece or more.
    std::vector<std::size_t> piece_runs{0};
    for (std::size_t run = 0; run < found.run_count(); ++run) {
        if (found.run_start(run + 1) - found.run_start(piece_runs.back()) >= records_per_piece) {
            piece_runs.push_back(run + 1);
        }
    }
    if (piece_runs.back() != found.run_count()) piece_runs.push_back(found.run_count());
    const std::size_t pieces = piece_runs.size() - 1;
    filling.expect(pieces);
    Crew crew = found.crew(placing_threads(room));
    std::atomic<std::size_t> next{0};
    crew.run([&](unsigned) {
        for (std::size_t piece; (piece = next.fetch_add(1)) < pieces;) {
            const std::size_t from = piece_runs[piece];
            auto placer = filling.placer(piece, found.run_start(from));
            found.read_runs(from, piece_runs[piece + 1], [&placer](const walk::FoundRecord& at) {
                placer.put(at.size(), at.directory, at.leaf, at.key);
            });
        }
    });
    found.release(crew);
    if (!filling.index(crew, found.longest_name())) {
        status = scan_status::other_failure;
    }
    return status;
}

// The root's status, asked again when a signal interrupted the query.
fs::file_status status_of_root(const fs::path& root, std::error_code& error) {
    fs::file_status status;
    do status = root_status(root, error);
    while (error && again_after(error));
    return status;
}

// A walk of this many entries and more frees enough, once the store holds
// its records, to be worth handing back to the system; a smaller one is
// quicker than the handing back.
constexpr std::size_t large_walk = 4096;

std::int32_t check_root(const fs::path& root) {
    std::error_code error;
    const fs::file_status exists = status_of_root(root, error);
    if (exists.type() == fs::file_type::not_found) return scan_status::root_not_found;
    if (error) return scan_status::filesystem_failure;

    const fs::file_status directory = status_of_root(root, error);
    if (directory.type() == fs::file_type::not_found) return scan_status::root_not_directory;
    if (error) return scan_status::filesystem_failure;
    if (directory.type() != fs::file_type::directory) return scan_status::root_not_directory;
    return scan_status::ok;
}

// A stop is reported as the stop, whatever failed after it. The store
// takes what the scan loaded once it is complete, also after a failure.
std::int32_t scan(const fs::path& root, Interruption& interruption) {
    std::int32_t status;
    try {
        status = check_root(root);
        if (status == scan_status::ok) {
            auto contents = std::make_unique<store::Contents>();
            const walk::RecordLoader loader(root, interruption);
            bool large;
            {
                walk::Found found = walk::walk(root, loader, interruption, contents->names);
                status = fill(found, *contents);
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
    store::clear();
    if (root == nullptr) return scan_status::root_not_found;
    // std::bad_alloc escapes, and so does std::system_error for bytes that
    // the narrow encoding refuses.
    const fs::path root_path = path_from_narrow(root);
    Interruption interruption(check);
    return scan(root_path, interruption);
}

}  // namespace orvane
