// The parts of a count in parts, handed out to its workers so that each
// reads runs of consecutive parts, in order, for as long as there are parts
// left: worker w starts on the w-th of as many equal runs as there are
// workers, and one whose run is done takes the later half of the longest run
// left and goes on through that. So each worker reads the file in order, as
// a lone reader does, which is what the system's read-ahead follows: a new
// stream begins only where a run is split. And no worker waits while another
// has parts left, whether a worker is slow or never started. Each part is
// handed out once; take() is safe from every worker at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orvane {

class PartRuns {
public:
    static constexpr unsigned most_workers = 8;
    static constexpr std::size_t most_parts = std::size_t{1} << 31;

    // `parts` below most_parts, for 1 to most_workers workers.
    PartRuns(std::size_t parts, unsigned workers);
    PartRuns(const PartRuns&) = delete;
    PartRuns& operator=(const PartRuns&) = delete;

    // The next part for `worker` (below the workers given) to read, or
    // none() once every part has been handed out.
    std::size_t take(unsigned worker);
    std::size_t none() const { return parts_; }

private:
    // The parts [first, end) of a run that are not handed out yet, in one
    // word: first in the low half, end in the high half. Its worker takes
    // the first, others split off the later half; each with one
    // compare-and-swap.
    struct alignas(64) Run {
        std::atomic<std::uint64_t> left{0};
    };
    Run runs_[most_workers];
    std::size_t parts_;
    unsigned workers_;
};

}  // namespace orvane
