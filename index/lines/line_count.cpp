// line_count: counts line feeds block by block, in constant memory however
// long a line is, and lets no exception out: where memory runs short it
// reads into a small buffer on the calling thread's stack, alone. A large
// regular file is read in parts by worker threads, one per usable CPU up to
// 8, each going through runs of consecutive parts with a read-ahead of its
// own, and each part counted where it lands; anything else, and whatever
// lies past the size seen at the open, is read on the calling thread to the
// end of the file.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "file_index.hpp"
#include "lines/line_feeds.hpp"
#include "lines/part_runs.hpp"
#include "lines/text_file.hpp"
#include "system/interruption.hpp"
#include "system/worker_threads.hpp"

namespace orvane {
namespace {

// One read, and the piece of the file that is counted at once: small
// enough that what the read copied into the block is still in the CPU's own
// cache when it is counted, large enough that a read costs little beyond
// its copy. Reads of 64 KiB to 512 KiB took the same time to within a few
// percent, and 256 KiB the least.
constexpr std::size_t block_size = std::size_t{1} << 18;
// What a worker takes at a time. A file smaller than two parts is read on
// the calling thread alone. The parts of a huge file grow so that there are
// never more than most_parts of them.
constexpr std::uint64_t part_size = std::uint64_t{4} << 20;
constexpr std::uint64_t most_parts = std::uint64_t{1} << 14;
constexpr std::uint64_t no_end = std::numeric_limits<std::uint64_t>::max();
// The most workers a count uses, however many CPUs it may: copying out of
// the page cache is bound by the memory's bandwidth, which a few CPUs fill,
// while each worker costs a thread to start and a block.
constexpr unsigned most_count_workers = PartRuns::most_workers;

// A block for reads, not zeroed: only the bytes that a read wrote into it
// are looked at, and zeroing it costs more than a whole count of a small
// file. It starts on a page boundary, as the page cache's pages do: a
// kernel's copy into a block 16 bytes past one ran five times as long on
// some CPUs, and the heap gives no such alignment of its own.
constexpr std::align_val_t block_alignment{4096};
struct FreeBlock {
    void operator()(char* block) const { ::operator delete[](block, block_alignment); }
};
using Block = std::unique_ptr<char[], FreeBlock>;

// An empty block when there is no memory for it.
Block new_block_if_possible(std::size_t size) {
    return Block(new (block_alignment, std::nothrow) char[size]);
}

// Where the calling thread reads into: a block of the heap, or, where there
// is no memory for one, a small one on its stack, which always serves.
class Buffer {
public:
    explicit Buffer(std::size_t wanted) : block_(new_block_if_possible(wanted)) {
        size_ = block_ ? wanted : sizeof spare_;
    }
    char* data() { return block_ ? block_.get() : spare_; }
    std::size_t size() const { return size_; }

private:
    Block block_;
    std::size_t size_;
    alignas(64) char spare_[std::size_t{16} << 10];
};

// What a run of bytes, read in order, holds.
struct Tally {
    std::uint64_t line_feeds = 0;
    std::uint64_t bytes = 0;
    char last_byte = '\n';

    void add(const char* data, std::size_t size) {
        line_feeds += count_line_feeds(data, size);
        bytes += size;
        last_byte = data[size - 1];
    }
    // Appends the run that directly follows this one.
    void add(const Tally& next) {
        line_feeds += next.line_feeds;
        bytes += next.bytes;
        if (next.bytes > 0) last_byte = next.last_byte;
    }
    // The line feeds, and one more line for bytes after the last of them.
    std::int32_t lines() const {
        const std::uint64_t lines = line_feeds + (last_byte != '\n' ? 1 : 0);
        constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        return static_cast<std::int32_t>(std::min(lines, most));
    }
};

// Reads the file from where it stands to its end, in reads of `length`, on
// the calling thread. Its check runs before every read, which may wait for
// ever on a fifo or a device: a signal that came before the read began
// does not interrupt it.
void count_to_end(TextFile& file, char* block, std::size_t length, Tally& tally,
                  Interruption& checks) {
    while (!checks.stop_now()) {
        const std::size_t got = file.read(block, length);
        if (got == 0) return;
        tally.add(block, got);
    }
}

// Reads the bytes [begin, end) of the file, through `file` (a TextFile or a
// PartReader of it), or up to where the file ends before `end`, in reads of
// `length` at most, asking stop() between reads. Returns whether it reached
// `end`.
template <typename File, typename Stop>
bool count_range(const File& file, std::uint64_t begin, std::uint64_t end, char* block,
                 std::size_t length, Tally& tally, Stop&& stop) {
    while (begin < end) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, end - begin));
        const std::size_t got = file.read_at(begin, block, wanted);
        if (got == 0) return false;
        tally.add(block, got);
        begin += got;
        if (stop()) return false;
    }
    return true;
}

struct CountedPart {
    Tally tally;
    bool whole = false;  // read to its end; otherwise the file ended inside it
};

// The bytes [0, size) of the file in parts, which the workers take in runs
// (PartRuns), each worker through a reader of its own but the calling
// thread, which reads through the file's own descriptor into `buffer` and
// runs `checks` meanwhile. The result covers the parts in order up to and
// including the first that is not whole, where the file ended (it shrank,
// or a read failed) or the count was stopped: the bytes that reads from the
// start of the file to there returned. Parts after one that is not whole are
// not read. Also says whether every part was whole. False, with nothing
// read, where there is no memory for the parts' tallies.
bool count_in_parts(const TextFile& file, std::uint64_t size, Buffer& buffer, Interruption& checks,
                    CountedPart& all) {
    const std::uint64_t length =
        std::max(part_size, (size / most_parts + block_size) / block_size * block_size);
    const auto count = static_cast<std::size_t>((size + length - 1) / length);
    const std::unique_ptr<CountedPart[]> parts(new (std::nothrow) CountedPart[count]);
    if (!parts) return false;
    const auto workers = static_cast<unsigned>(
        std::min<std::size_t>(std::min(usable_cpus(), most_count_workers), count));
    PartRuns runs(count, workers);
    std::atomic<std::size_t> first_short{count};  // the first part known not to be whole
    file.will_read_through();
    const auto count_parts = [&](const auto& reader, char* block, std::size_t reads,
                                 unsigned worker) {
        const auto stop = [&checks, worker] {
            return worker == 0 ? checks.stop_due() : checks.stopped();
        };
        for (std::size_t taken; !checks.stopped() && (taken = runs.take(worker)) != runs.none();) {
            if (taken > first_short.load(std::memory_order_relaxed)) continue;
            const std::uint64_t begin = taken * length;
            const std::uint64_t end = std::min(size, begin + length);
            parts[taken].whole =
                count_range(reader, begin, end, block, reads, parts[taken].tally, stop);
            if (parts[taken].whole) continue;
            std::size_t known = first_short.load(std::memory_order_relaxed);
            while (taken < known &&
                   !first_short.compare_exchange_weak(known, taken, std::memory_order_relaxed)) {
            }
        }
    };
    run_on_threads(
        workers,
        [&](unsigned worker) {
            if (worker == 0) {
                count_parts(file, buffer.data(), buffer.size(), worker);
                return;
            }
            const Block own = new_block_if_possible(block_size);
            if (!own) return;  // the others take its parts
            const PartReader reader(file);
            count_parts(reader, own.get(), block_size, worker);
        },
        checks);
    all.whole = true;
    for (std::size_t at = 0; at < count; ++at) {
        all.tally.add(parts[at].tally);
        if (!parts[at].whole) {
            all.whole = false;
            break;
        }
    }
    return true;
}

std::int32_t count_lines(const char* path, Interruption& checks) {
    TextFile file;
    // The open waits for ever on a fifo that nobody writes to.
    if (checks.stop_now() || !file.open(path)) return line_count_cannot_open;

    const std::uint64_t size = file.size();
    if (size < 2 * part_size || !file.can_read_in_parts()) {
        // A small file needs no larger block than itself, read in one go.
        Buffer buffer(size > 0 && size < block_size ? static_cast<std::size_t>(size) : block_size);
        Tally tally;
        count_to_end(file, buffer.data(), buffer.size(), tally, checks);
        return tally.lines();
    }
    Buffer buffer(block_size);
    CountedPart counted;
    if (!count_in_parts(file, size, buffer, checks, counted)) {
        // No memory for the parts: the calling thread reads the file alone.
        count_to_end(file, buffer.data(), buffer.size(), counted.tally, checks);
        return counted.tally.lines();
    }
    // A file that grew since it was opened is read on to its new end.
    if (counted.whole) {
        count_range(file, size, no_end, buffer.data(), buffer.size(), counted.tally,
                    [&checks] { return checks.stop_due(); });
    }
    return counted.tally.lines();
}

}  // namespace

std::int32_t line_count(const char* path, StopCheck check) {
    if (path == nullptr) return line_count_cannot_open;
    Interruption interruption(check);
    std::int32_t lines;
    try {
        lines = count_lines(path, interruption);
    } catch (const std::bad_alloc&) {  // a stream with no memory even to open a file
        lines = line_count_cannot_open;
    }
    return interruption.stopped() ? line_count_stopped : lines;
}

}  // namespace orvane
