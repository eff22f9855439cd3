// Reading a listing batch by batch, and ending its node: with the first
// failure, or once every part that it handed over has been visited.
#include "walk/listing_reader.hpp"

#include <utility>

#include "system/scan_status.hpp"

namespace orvane::walk {
namespace {

// Reads up to a batch of entries into `batch`. Returns false at the end of
// the listing or on a failure, which is the listing's, or `failure` for one
// that it threw (memory, a name the narrow encoding cannot hold) and for a
// stop, after which it reads no further; the entries read before either
// stay in the batch.
bool read_batch(Listing& listing, Batch& batch, const Interruption& interruption,
                std::int32_t& failure) {
    batch.clear();
    try {
        std::string_view leaf;
        EntryType type;
        while (batch.size() < batch_size) {
            if (interruption.stopped()) {
                failure = scan_status::stopped;
                return false;
            }
            if (!listing.next(leaf, type)) return false;
            batch.add(leaf, type);
        }
        return true;
    } catch (...) {
        failure = scan_status::other_failure;
        return false;
    }
}

}  // namespace

std::int32_t ListingReader::status_of(Opened opened, std::int32_t failure) {
    switch (opened) {
        case Opened::yes:
        case Opened::refused: return scan_status::ok;
        case Opened::out_of_descriptors: return scan_status::filesystem_failure;
        case Opened::failed: break;
    }
    return failure;
}

void ListingReader::read(Directory& directory, Worker& worker) {
    directory.node.start_records(worker.records);
    if (interruption_.stopped()) return finish(directory, scan_status::stopped);
    Opened opened;
    try {
        opened = gate_.open(worker.listing, root_, directory.listed, worker.kept, worker.checks);
    } catch (...) {
        return finish(directory, scan_status::other_failure);
    }
    if (opened != Opened::yes) {
        return finish(directory, status_of(opened, worker.listing.failure_status()));
    }
    directory.descriptor = worker.listing.descriptor();
    finish(directory, read_entries(directory, worker));
    while (Task* part = schedule_.untaken_part(directory, worker.queue)) {
        visitor_.visit_part(static_cast<Part&>(*part), worker);
        schedule_.done(*part);
    }
    schedule_.wait_for_parts(directory, worker.checks);
    gate_.close(worker.listing, directory.listed, worker.kept);
    directory.descriptor = -1;
}

void ListingReader::finish(Directory& directory, std::int32_t status) {
    directory.node.end_records();
    if (status != scan_status::ok) schedule_.fail(directory.node, status);
}

// Reads the listing batch by batch, and visits each batch or offers it to
// other workers. Stops early once a failure before the listing's next entry
// is known; that rest is never delivered.
std::int32_t ListingReader::read_entries(Directory& directory, Worker& worker) {
    std::int32_t failure = scan_status::ok;  // of reading, after the batch so far
    bool more = true;
    while (more) {
        more = read_batch(worker.listing, worker.batch, interruption_, failure);
        if (worker.batch.empty()) break;
        try {
            if (more && schedule_.wants_parts()) {
                visitor_.offer(directory, worker, std::move(worker.batch));
            } else if (const std::int32_t status = visitor_.visit_batch(directory, worker);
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

}  // namespace orvane::walk
