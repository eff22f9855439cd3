// A text file read with POSIX calls: read in order by one thread, or at
// offsets of their own by several where its size can be trusted (a regular
// file on a file system that does not make its files up as they are read),
// with the kernel told that the file is read through in order.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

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
    const ssize_t got =
        retry_interrupted([&] { return ::pread(fd_, buffer, size, static_cast<off_t>(offset)); });
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void TextFile::will_read_through() const { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace orvane
