// A listing's life and a batch's visit (listing_work.hpp has the steps).
#include "walk/listing_work.hpp"

#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "system/scan_status.hpp"

namespace orvane::walk {
namespace {

// Calls `work`, which returns a status; the status for the exceptions that
// it may throw, which fail what it did.
template <typename Work>
std::int32_t status_of_throwing(Work&& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {  // a size limit of the names
    } catch (const std::system_error&) {  // a name that the narrow encoding cannot hold
    }
    return scan_status::other_failure;
}

// Reads up to a batch of entries into `batch`. Returns false at the end of
// the listing or on a failure, which is the listing's, or `failure` for a
// stop, after which it reads no further, and for one that it threw
// (memory, a name the narrow encoding cannot hold); the entries read before
// either stay in the batch.
bool read_batch(Listing& listing, Batch& batch, const Interruption& interruption,
                std::int32_t& failure) {
    batch.clear();
    bool full = false;
    const std::int32_t status = status_of_throwing([&] {
        std::string_view leaf;
        EntryType type;
        while (batch.size() < batch_size) {
            if (interruption.stopped()) return scan_status::stopped;
            if (!listing.next(leaf, type)) return scan_status::ok;
            batch.add(leaf, type);
        }
        full = true;
        return scan_status::ok;
    });
    if (status != scan_status::ok) failure = status;
    return full;
}

}  // namespace

std::int32_t ListingWork::status_of(Opened opened, std::int32_t failure) {
    switch (opened) {
        case Opened::yes:
        case Opened::refused: return scan_status::ok;
        case Opened::out_of_descriptors: return scan_status::filesystem_failure;
        case Opened::failed: break;
    }
    return failure;
}

void ListingWork::end_node(Node& node, std::int32_t status) {
    node.end_records();
    if (status != scan_status::ok) schedule_.fail(node, status);
}

void ListingWork::read_listing(ListingTask& listing, Worker& worker) {
    Worker::Own& own = worker.own;
    listing.node.start_records(own.records);
    if (interruption_.stopped()) return end_node(listing.node, scan_status::stopped);
    // 1. Open.
    Opened opened = Opened::failed;
    const std::int32_t thrown = status_of_throwing([&] {
        opened = gate_.open_listing(own.listing, root_, listing.listed, worker.shared.cache,
                                    own.calling_thread_checks);
        return scan_status::ok;
    });
    if (thrown != scan_status::ok) return end_node(listing.node, thrown);
    if (opened != Opened::yes) {
        return end_node(listing.node, status_of(opened, own.listing.failure_status()));
    }
    listing.descriptor = own.listing.descriptor();
    // 2 to 4. Read, visit or hand over, share, and end the node.
    end_node(listing.node, read_entries(listing, worker));
    // 5. Take back what nobody took.
    while (Task* batch = schedule_.take_back(listing, worker.shared.queue)) {
        visit_batch(static_cast<BatchTask&>(*batch), worker);
        schedule_.done(*batch);
    }
    // 6. Wait for what the others took, then 7. close.
    schedule_.wait_for_batches(listing, own.calling_thread_checks);
    gate_.close_listing(own.listing, listing.listed, worker.shared.cache,
                        listing.found_subdirectory.load(std::memory_order_relaxed));
    listing.descriptor = -1;
}

// Reads the listing batch by batch, and visits each batch or hands it over.
// Stops early once a failure before the listing's next entry is known; that
// rest is never delivered.
std::int32_t ListingWork::read_entries(ListingTask& listing, Worker& worker) {
    Worker::Own& own = worker.own;
    std::int32_t failure = scan_status::ok;  // of reading, after the batch so far
    bool more = true;
    while (more) {
        // A batch adds a record or a child for each entry, and a child for
        // what it hands over: a listing of some 2^32 entries fails there,
        // as the walk's bookkeeping running out of memory does.
        const Node& node = listing.node;
        if (node.records_so_far() + node.child_count + batch_size + 1 > Node::most_in_node) {
            return scan_status::other_failure;
        }
        more = read_batch(own.listing, own.batch, interruption_, failure);
        if (own.batch.empty()) break;
        const std::int32_t status = status_of_throwing([&] {
            if (more && schedule_.wants_batches()) {
                hand_over(listing, worker, std::move(own.batch));
                return scan_status::ok;
            }
            return visit({own.batch, listing, listing, true, more}, worker);
        });
        if (status != scan_status::ok) return status;
        if (more && schedule_.lies_after_failure(place_after(listing.node))) {
            return scan_status::ok;
        }
        if (interruption_.stopped()) return scan_status::stopped;
    }
    return failure != scan_status::ok ? failure : own.listing.failure_status();
}

void ListingWork::visit_batch(BatchTask& batch, Worker& worker) {
    batch.node.start_records(worker.own.records);
    const std::int32_t status = status_of_throwing(
        [&] { return visit({batch.entries, batch.listing, batch, false, false}, worker); });
    end_node(batch.node, status);
    batch.entries.release();
}

// Throws std::bad_alloc, with nothing handed over.
void ListingWork::hand_over(ListingTask& listing, Worker& worker, Batch&& entries) {
    BatchTask& batch = worker.own.make_task<BatchTask>(listing, std::move(entries));
    attach(listing.node, batch.node);
    schedule_.hand_over(batch, listing, worker.shared.queue);
}

void ListingWork::add_subdirectory(const Visit& visit, std::string_view name, Worker& worker,
                                   bool parent_goes_on) {
    Worker::Own& own = worker.own;
    const DirectoryTable::Id id =
        names_.directories.intern(visit.listing.listed.id, name, own.writer);
    ListingTask& child = own.make_task<ListingTask>(name, visit.listing, id, &own.memory);
    directories_.fetch_add(1, std::memory_order_relaxed);
    if (!visit.listing.found_subdirectory.load(std::memory_order_relaxed)) {
        visit.listing.found_subdirectory.store(true, std::memory_order_relaxed);
    }
    attach(visit.task.node, child.node);
    schedule_.share_listing(child, visit.task, worker.shared.queue, parent_goes_on);
}

// Step 3 for a batch, in order. Throws what the Visitor and the names'
// tables throw.
std::int32_t ListingWork::visit(const Visit& visit, Worker& worker) {
    Worker::Own& own = worker.own;
    const Batch& batch = visit.entries;
    ListingTask& listing = visit.listing;
    RecordSink records(own.records, listing.listed, names_, own.writer, own.recent_leaves,
                       own.longest_name);
    for (std::size_t at = 0; at < batch.size(); ++at) {
        // Once a stop is asked for, no entry makes another request.
        if (interruption_.stopped()) return scan_status::stopped;
        if (visit.may_hand_over && at > 0 && batch.size() - at > 1 && schedule_.wants_batches()) {
            hand_over(listing, worker, batch.tail_from(at));
            return scan_status::ok;
        }
        const std::string_view leaf = batch.leaf(at);
        Entry entry(root_, listing.listed, leaf, batch.type(at), listing.descriptor);
        // An entry that its listing did not type is asked here, where the
        // query is shared out as any other and the stop is looked at; one
        // that is gone by then is passed over.
        Query learnt = Query::found(entry.type());
        if (entry.type() == EntryType::unknown) learnt = entry.learn_type();
        if (learnt.outcome == Query::Outcome::failed) return scan_status::filesystem_failure;
        if (learnt.outcome == Query::Outcome::found) {
            records.leaf_ = leaf;
            if (const std::int32_t status = visitor_.visit(entry, records);
                status != scan_status::ok) {
                return status;
            }
            if (entry.type() == EntryType::directory) {
                add_subdirectory(visit, leaf, worker, visit.more_to_read || at + 1 < batch.size());
            }
        }
        if (own.meter.count(interruption_)) return scan_status::stopped;
    }
    return scan_status::ok;
}

}  // namespace orvane::walk
