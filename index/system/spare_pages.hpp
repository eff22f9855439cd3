// Pages that one step of a scan frees just before the next asks for about as
// many: the walk's blocks of records, freed once the store holds its
// records, and the index's blocks, made right after. Given back and asked
// for again, each page costs the system its release, then a fault and a
// page of zeros; kept, the next block is made of them by moving them under
// it (mremap on Linux), a few page-table entries each, and is resident at
// once. What they hold is left as it was: a block made of them holds
// nothing that its user may read before writing it.
//
// Measured on 2027-01-04 on a 15-CPU x86-64 VM (AMD EPYC): 40 MiB in
// blocks of 1 MiB took 3.0-3.7 ms to give back and 13.5-14.5 ms to touch
// fresh, and 0.5-0.7 ms to move under one block of 40 MiB. What follows the
// walk of 2,000,000 files on all 15 CPUs took 14.3 ms in place of 16.7 (the
// medians of 24 scans each, in turn), of 200,000 files 2.8 in place of 3.1,
// and of /usr's 129,468, whose blocks are smaller, 4.4 in place of 4.5.
//
// Elsewhere, pages are not kept: each is freed at once, and every block is
// made as it would be without them.
#pragma once

#include <cstddef>
#include <vector>

namespace orvane {

class SparePages {
public:
    // Keeps `most` bytes at most.
    explicit SparePages(std::size_t most) : most_(most) {}
    ~SparePages() { give_back(); }
    SparePages(const SparePages&) = delete;
    SparePages& operator=(const SparePages&) = delete;

    // Takes `bytes` at `pages`, a block of page_memory() (page_memory.hpp),
    // which it keeps as far as it has room, and frees the rest of at once.
    // Never throws.
    void keep(void* pages, std::size_t bytes) noexcept;
    // How many bytes it keeps.
    std::size_t kept() const { return kept_bytes_; }
    // A block of whole pages, of `bytes` rounded up to them, and how many
    // that is: as many of them as it keeps are moved there, the others are
    // fresh. Freed as a block of page_memory() of the rounded size. Throws
    // std::bad_alloc.
    void* take(std::size_t bytes, std::size_t& rounded);
    // Frees all that it keeps.
    void give_back() noexcept;

private:
    struct Kept {
        char* pages;
        std::size_t bytes;
    };
    std::size_t most_;
    std::size_t kept_bytes_ = 0;
    std::vector<Kept> kept_;
};

}  // namespace orvane
