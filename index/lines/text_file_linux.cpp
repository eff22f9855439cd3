// A text file read with POSIX calls: read in order by one thread, or at
// offsets of their own by several where its size can be trusted (a regular
// file on a file system that does not make its files up as they are read),
// each worker through a descriptor of its own, with the kernel told that
// each descriptor reads the file through in order.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lines/text_file.hpp"
#include "system/interruption.hpp"

namespace orvane {
namespace {

// File systems whose files the kernel makes up as they are read, so that a
// size of 0 or 4,096 says nothing of what a read returns.
bool sizes_are_made_up(const struct statfs& system) {
    constexpr decltype(system.f_type) made_up[] = {
        0x9fa0,      // proc
        0x62656572,  // sysfs
        0x64626720,  // debugfs
        0x74726163,  // tracefs
        0x73636673,  // securityfs
        0x27e0eb,    // cgroup
        0x63677270,  // cgroup2
        0x62656570,  // configfs
    };
    for (const auto type : made_up) {
        if (system.f_type == type) return true;
    }
    return false;
}

// A pread of `size` bytes at `offset`, made again while a signal may have
// interrupted it: how many it read, 0 at the end or on an error.
std::size_t read_at_offset(int fd, std::uint64_t offset, char* buffer, std::size_t size) {
    const ssize_t got =
        retry_interrupted([&] { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// The file open as `fd` opened again for reading, as a new open file with a
// read-ahead of its own, or -1. The link in /proc/self/fd names the file
// itself, wherever it was moved or even unlinked since; a descriptor that
// turns out to be of another file (a /proc that is not procfs) is closed.
int opened_again(int fd) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int again =
        retry_interrupted([&] { return ::open(link, O_RDONLY | O_CLOEXEC | O_NOCTTY); });
    if (again < 0) return -1;
    struct stat first, second;
    if (::fstat(fd, &first) != 0 || ::fstat(again, &second) != 0 || first.st_dev != second.st_dev ||
        first.st_ino != second.st_ino) {
        ::close(again);
        return -1;
    }
    ::posix_fadvise(again, 0, 0, POSIX_FADV_SEQUENTIAL);
    return again;
}

}  // namespace

TextFile::~TextFile() {
    if (fd_ >= 0) ::close(fd_);  // a failure to close changes nothing
}

bool TextFile::open(const char* path) {
    // A fifo's open waits for its writer, which a signal interrupts.
    fd_ = retry_interrupted([&] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY); });
    if (fd_ < 0) return false;
    struct stat status;
    if (::fstat(fd_, &status) != 0) return true;  // nothing known: read it to its end
    if (S_ISDIR(status.st_mode)) return false;
    if (S_ISREG(status.st_mode)) size_ = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool TextFile::can_read_in_parts() const {
    if (size_ == 0) return false;
    struct statfs system;
    if (::fstatfs(fd_, &system) != 0 || sizes_are_made_up(system)) return false;
    return ::lseek(fd_, 0, SEEK_CUR) == 0;  // a stream-like file cannot seek
}

std::size_t TextFile::read(char* buffer, std::size_t size) {
    const ssize_t got = retry_interrupted([&] { return ::read(fd_, buffer, size); });
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t TextFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
    return read_at_offset(fd_, offset, buffer, size);
}

void TextFile::will_read_through() const { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

PartReader::PartReader(const TextFile& file) : file_(file), fd_(opened_again(file.fd_)) {}

PartReader::~PartReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t PartReader::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
    return read_at_offset(fd_ >= 0 ? fd_ : file_.fd_, offset, buffer, size);
}

}  // namespace orvane
