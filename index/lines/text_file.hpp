// The file that line_count reads, behind the few operations that counting
// needs: the part of the count that differs by platform (platform.hpp picks
// the part). On Linux (text_file_linux.cpp) it is opened with open(2);
// fstat and fstatfs tell whether its size can be trusted, and such a file is
// read at offsets with pread, by several threads at once, each through a
// descriptor of its own (PartReader). Elsewhere (text_file_portable.cpp) it
// is a std::ifstream in text mode, read from its start to its end on one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "system/platform.hpp"

#if !ORVANE_LINUX_PARTS
#include <fstream>
#endif

namespace orvane {

class TextFile {
public:
    TextFile() = default;
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    ~TextFile();

    // Opens the file at `path` for reading, shared with every other reader
    // and writer. False when the path cannot be opened as a file: it does not
    // exist, may not be read, or names a directory; or when the current
    // interruption stopped the open (a fifo's waits for its writer).
    bool open(const char* path);

    // The length that the file had when it was opened if it is a regular
    // file, else 0.
    std::uint64_t size() const { return size_; }
    // Whether the file can be read in parts at once, at any offset, and its
    // size be trusted: a seekable regular file outside the file systems whose
    // sizes are made up (/proc, /sys and their kin). Costs system calls, so
    // ask it only of a file large enough to be worth parts.
    bool can_read_in_parts() const;

    // Reads the next bytes, from where the last read ended. Returns how many
    // it read: 0 at the end of the file, on a read error, either of which
    // ends the file, or when the current interruption stopped the read. A
    // read that a signal interrupts is made again (interruption.hpp).
    std::size_t read(char* buffer, std::size_t size);
    // Reads up to `size` bytes at `offset`, from any thread, where
    // can_read_in_parts(). Returns how many it read, 0 as read() does.
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t size) const;
    // Tells the system that the file will be read through in order, so that
    // it reads further ahead.
    void will_read_through() const;

private:
    friend class PartReader;
    std::uint64_t size_ = 0;
#if ORVANE_LINUX_PARTS
    int fd_ = -1;
#else
    std::ifstream stream_;
#endif
};

// What one worker of a count in parts reads a file that can_read_in_parts()
// through: read_at() as the file's own, but on Linux through a descriptor
// of its own, the file opened again through /proc/self/fd and told that it
// is read through in order. The kernel keeps one read-ahead for each open
// file: with one descriptor shared, the reads of workers that each go
// through a region of their own look to it like one reader that jumps
// about, and it starts its read-ahead afresh at every jump; with one
// descriptor each, it reads ahead of each worker as of a lone reader. Where
// the file cannot be opened again (no /proc, no permission any more, no
// descriptor left) it reads through the file's own.
class PartReader {
public:
    explicit PartReader(const TextFile& file);
    PartReader(const PartReader&) = delete;
    PartReader& operator=(const PartReader&) = delete;
    ~PartReader();

    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t size) const;

private:
    const TextFile& file_;
#if ORVANE_LINUX_PARTS
    int fd_ = -1;  // its own, or -1 to read through the file's
#endif
};

}  // namespace orvane
