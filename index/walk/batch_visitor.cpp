// Visiting entries: each goes to the walk's Visitor and, for a directory,
// becomes a listing task at its place; while another worker waits, the rest
// of a batch (two entries or more) is handed over as a part. An exception
// that the visit of a part throws fails that part, not its worker.
#include "walk/batch_visitor.hpp"

#include <string_view>
#include <utility>

#include "system/scan_status.hpp"

namespace orvane::walk {

std::int32_t BatchVisitor::visit_batch(Directory& directory, Worker& worker) {
    return visit({worker.batch, directory, directory, true}, worker);
}

void BatchVisitor::visit_part(Part& part, Worker& worker) {
    part.node.start_records(worker.records);
    std::int32_t status;
    try {
        status = visit({part.entries, part.directory, part, false}, worker);
    } catch (...) {
        status = scan_status::other_failure;
    }
    part.node.end_records();
    if (status != scan_status::ok) schedule_.fail(part.node, status);
}

void BatchVisitor::offer(Directory& directory, Worker& worker, Batch&& entries) {
    Part& part = worker.parts.emplace_front(directory, std::move(entries));
    attach(directory.node, part.node);
    schedule_.share_part(part, directory, worker.queue);
}

void BatchVisitor::add_subdirectory(const Visit& visit, std::string_view name, Worker& worker) {
    const DirectoryTable::Id id =
        names_.directories.intern(visit.directory.listed.id, name, worker.writer);
    Directory& child = worker.directories.emplace_front(name, visit.directory, id, &worker.memory);
    directories_.fetch_add(1, std::memory_order_relaxed);
    attach(visit.task.node, child.node);
    schedule_.share_listing(child, visit.task, worker.queue);
}

std::int32_t BatchVisitor::visit(const Visit& visit, Worker& worker) {
    const Batch& batch = visit.entries;
    Directory& directory = visit.directory;
    Records records(worker.records, directory.listed, names_, worker.writer, worker.recent_leaves,
                    worker.longest_name);
    for (std::size_t at = 0; at < batch.size(); ++at) {
        // Once a stop is asked for, no entry makes another request.
        if (interruption_.stopped()) return scan_status::stopped;
        if (visit.may_hand_over && at > 0 && batch.size() - at > 1 && schedule_.wants_parts()) {
            offer(directory, worker, batch.tail_from(at));
            return scan_status::ok;
        }
        const std::string_view leaf = batch.leaf(at);
        const EntryType type = batch.type(at);
        const Entry entry(root_.path(), directory.listed, leaf, type, directory.descriptor);
        records.leaf_ = leaf;
        if (const std::int32_t status = visitor_.visit(entry, records); status != scan_status::ok) {
            return status;
        }
        if (type == EntryType::directory) add_subdirectory(visit, leaf, worker);
        if (worker.meter.count(interruption_)) return scan_status::stopped;
    }
    return scan_status::ok;
}

}  // namespace orvane::walk
