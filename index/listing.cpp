// Two implementations of a directory listing and of its entries' queries
// behind one interface: the Linux one and the portable one (see listing.hpp).
#include "listing.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "file_index.hpp"
#include "interruption.hpp"
#include "native_paths.hpp"

#if ORVANE_POSIX_WALK
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstddef>
#if defined(SYS_openat2)
#include <linux/openat2.h>
#define ORVANE_HAS_OPENAT2 1
#else
#define ORVANE_HAS_OPENAT2 0
#endif
#endif

namespace orvane::walk {
namespace fs = std::filesystem;

namespace {

Query found(EntryType type, std::int64_t size = 0) { return {Query::Outcome::found, type, size}; }
Query not_found() { return {Query::Outcome::not_found, EntryType::other, 0}; }
Query failed() { return {Query::Outcome::failed, EntryType::other, 0}; }

}  // namespace

fs::path Entry::path() const { return root_ / path_from_narrow(relative_name_); }

#if ORVANE_POSIX_WALK

namespace {

bool is_not_found(int error) { return error == ENOENT || error == ENOTDIR; }

// The status for a listing that failed with errno `error`.
std::int32_t status_of_error(int error) {
    return error == ENOMEM ? scan_status::other_failure : scan_status::filesystem_failure;
}

// What a failed open with errno `error` means; sets `failure` for the rest.
Opened open_failure(int error, std::int32_t& failure) {
    if (error == EACCES || error == EPERM) return Opened::refused;
    if (error == EMFILE || error == ENFILE) return Opened::out_of_descriptors;
    failure = status_of_error(error);
    return Opened::failed;
}

EntryType type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::directory;
    if (S_ISREG(mode)) return EntryType::regular;
    if (S_ISLNK(mode)) return EntryType::symlink;
    return EntryType::other;
}

// The type that getdents64 reports; false when it reports none and the
// entry itself (not a link's target) must be asked.
bool listed_type(unsigned char d_type, EntryType& type) {
    switch (d_type) {
        case DT_DIR: type = EntryType::directory; return true;
        case DT_REG: type = EntryType::regular; return true;
        case DT_LNK: type = EntryType::symlink; return true;
        case DT_UNKNOWN: return false;
        default: type = EntryType::other; return true;
    }
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The head of one record that getdents64 writes, as the kernel lays it out.
struct DirentHead {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;  // of the whole record, name and padding included
    unsigned char type;
};
constexpr std::size_t name_offset = offsetof(DirentHead, type) + 1;
constexpr std::size_t listing_buffer_size = std::size_t{32} << 10;

constexpr int listing_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int passage_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // a directory only passed through

#if ORVANE_HAS_OPENAT2
// Opens `path` below `base` with every component resolved beneath `base` and
// no symbolic link followed anywhere on the way.
int open_beneath(int base, const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return retry_interrupted(
        [&] { return static_cast<int>(::syscall(SYS_openat2, base, path, &how, sizeof how)); });
}

// Whether openat2 answers here: kernels before 5.6 lack it, and some
// sandboxes refuse it.
bool resolves_beneath(int root_fd) {
    const int fd = open_beneath(root_fd, ".", passage_flags);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}
#else
int open_beneath(int, const char*, int) {
    errno = ENOSYS;
    return -1;
}
bool resolves_beneath(int) { return false; }
#endif

// Whether a failed openat2 may mean that openat2 itself is missing or
// refused, rather than that the directory could not be opened.
bool may_lack_openat2(int error) {
    return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG;
}

// Opens the directory at `relative` below `root_fd` for reading, never
// through a symbolic link. With openat2 that is one call for a path shorter
// than PATH_MAX, and a longer one goes in steps of whole components that fit;
// without it, each component is opened with O_NOFOLLOW relative to the last.
int open_below(int root_fd, std::string_view relative, bool with_openat2) {
    if (with_openat2 && relative.size() < PATH_MAX) {
        return open_beneath(root_fd, relative.data(), listing_flags);
    }
    std::string path(relative);  // each step is cut out of it in place
    char* step = path.data();
    int directory = root_fd;
    for (;;) {
        char* end = step + std::char_traits<char>::length(step);
        if (!with_openat2) {
            end = std::find(step, end, '/');
        } else if (end - step >= PATH_MAX) {
            end = step + PATH_MAX - 1;
            while (*end != '/') --end;  // a component is never longer than NAME_MAX
        }
        const bool last = *end == '\0';
        *end = '\0';
        const int flags = last ? listing_flags : passage_flags;
        const int fd = with_openat2 ? open_beneath(directory, step, flags) : retry_interrupted([&] {
            return ::openat(directory, step, flags | O_NOFOLLOW);
        });
        const int error = errno;
        if (directory != root_fd) ::close(directory);
        if (fd < 0 || last) {
            errno = error;
            return fd;
        }
        directory = fd;
        step = end + 1;
    }
}

// fstatat of `name` in the directory `fd`, made again when a signal
// interrupts it (interruption.hpp).
int stat_at(int fd, const char* name, struct stat& info, int flags) {
    return retry_interrupted([&] { return ::fstatat(fd, name, &info, flags); });
}

}  // namespace

Query Entry::status() const {
    struct stat info;
    if (stat_at(directory_fd_, leaf_, info, 0) != 0) {
        return is_not_found(errno) ? not_found() : failed();
    }
    return found(type_of_mode(info.st_mode));
}

Query Entry::size() const {
    struct stat info;
    if (stat_at(directory_fd_, leaf_, info, 0) != 0 || !S_ISREG(info.st_mode)) {
        return failed();
    }
    return found(EntryType::regular, static_cast<std::int64_t>(info.st_size));
}

bool Entry::link_target(fs::path& target) const {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        const ssize_t length = retry_interrupted(
            [&] { return ::readlinkat(directory_fd_, leaf_, buffer.data(), buffer.size()); });
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            target = std::move(buffer);
            return true;
        }
        buffer.resize(buffer.size() * 2);  // perhaps cut short: read it again with more room
    }
}

Root::~Root() {
    if (fd_ >= 0) ::close(fd_);
}

Opened Root::open() {
    fd_ = retry_interrupted([&] { return ::open(path_.c_str(), listing_flags); });
    if (fd_ < 0) return open_failure(errno, failure_);
    return Opened::yes;
}

// Tries openat2 until it is known not to answer, and then opens component by
// component, so that a walk that never goes below the root never asks.
int Root::open_below(std::string_view relative) const {
    if (beneath_.load(std::memory_order_relaxed) != Beneath::missing) {
        const int fd = walk::open_below(fd_, relative, true);
        if (fd >= 0 || !may_lack_openat2(errno)) return fd;
        const int error = errno;
        if (beneath_.load(std::memory_order_relaxed) == Beneath::works || resolves_beneath(fd_)) {
            beneath_.store(Beneath::works, std::memory_order_relaxed);
            errno = error;
            return fd;
        }
        beneath_.store(Beneath::missing, std::memory_order_relaxed);
    }
    return walk::open_below(fd_, relative, false);
}

Listing::Listing(std::pmr::memory_resource* memory) : memory_(memory) {}
Listing::~Listing() {
    close();
    if (buffer_ != nullptr) memory_->deallocate(buffer_, listing_buffer_size);
}

Opened Listing::open(const Root& root, std::string_view relative) {
    failure_ = 0;
    filled_ = read_ = 0;
    if (buffer_ == nullptr) {  // left uninitialised
        buffer_ = static_cast<char*>(memory_->allocate(listing_buffer_size, alignof(DirentHead)));
    }
    if (relative
            .empty()) {  // getdents64 moves the root descriptor's offset, which nothing else uses
        fd_ = root.fd_;
        owns_fd_ = false;
        return Opened::yes;
    }
    fd_ = root.open_below(relative);
    if (fd_ < 0) return open_failure(errno, failure_);
    owns_fd_ = true;
    return Opened::yes;
}

bool Listing::refill() {
    const long got = retry_interrupted(
        [&] { return ::syscall(SYS_getdents64, fd_, buffer_, listing_buffer_size); });
    if (got < 0) {
        failure_ = status_of_error(errno);
        return false;
    }
    filled_ = static_cast<std::size_t>(got);
    read_ = 0;
    return got > 0;
}

bool Listing::next(std::string_view& leaf, EntryType& type) {
    for (;;) {
        if (read_ == filled_ && !refill()) return false;
        const char* record = buffer_ + read_;
        DirentHead head;
        std::memcpy(&head, record, sizeof head);
        read_ += head.length;
        const char* name = record + name_offset;
        if (is_dot_or_dot_dot(name)) continue;
        if (!listed_type(head.type, type)) {
            struct stat info;
            if (stat_at(fd_, name, info, AT_SYMLINK_NOFOLLOW) != 0) {
                failure_ = status_of_error(errno);
                return false;
            }
            type = type_of_mode(info.st_mode);
        }
        leaf = name;
        return true;
    }
}

int Listing::descriptor() const { return fd_; }

void Listing::close() {
    if (owns_fd_) ::close(fd_);
    fd_ = -1;
    owns_fd_ = false;
}

#else  // portable listing

namespace {

// The status for a listing that failed with `error`.
std::int32_t status_of_error(const std::error_code& error) {
    return error == std::errc::not_enough_memory ? scan_status::other_failure
                                                 : scan_status::filesystem_failure;
}

EntryType type_of_status(const fs::file_status& status) {
    switch (status.type()) {
        case fs::file_type::directory: return EntryType::directory;
        case fs::file_type::regular: return EntryType::regular;
        case fs::file_type::symlink: return EntryType::symlink;
        default: return EntryType::other;
    }
}

}  // namespace

Query Entry::status() const {
    std::error_code error;
    fs::file_status status;
    do status = fs::status(path(), error);
    while (error && again_after(error));
    if (status.type() == fs::file_type::not_found) return not_found();
    if (error) return failed();
    return found(type_of_status(status));
}

Query Entry::size() const {
    std::error_code error;
    std::uintmax_t bytes;
    do bytes = fs::file_size(path(), error);
    while (error && again_after(error));
    if (error) return failed();
    return found(EntryType::regular, static_cast<std::int64_t>(bytes));
}

bool Entry::link_target(fs::path& target) const {
    std::error_code error;
    do target = fs::read_symlink(path(), error);
    while (error && again_after(error));
    return !error;
}

Root::~Root() = default;

// The root is opened with its first listing; a root that cannot be listed
// for lack of permission is then empty.
Opened Root::open() { return Opened::yes; }

Listing::Listing(std::pmr::memory_resource*) {}
Listing::~Listing() = default;

Opened Listing::open(const Root& root, std::string_view relative) {
    failure_ = 0;
    started_ = false;
    std::error_code error;
    const fs::path path = relative.empty() ? root.path() : root.path() / path_from_narrow(relative);
    do
        iterator_ =
            fs::directory_iterator(path, fs::directory_options::skip_permission_denied, error);
    while (error && again_after(error));
    if (!error) return Opened::yes;
    if (error == std::errc::too_many_files_open ||
        error == std::errc::too_many_files_open_in_system) {
        return Opened::out_of_descriptors;
    }
    failure_ = status_of_error(error);
    return Opened::failed;
}

bool Listing::next(std::string_view& leaf, EntryType& type) {
    std::error_code error;
    if (started_) iterator_.increment(error);
    started_ = true;
    if (error) {
        failure_ = status_of_error(error);
        return false;
    }
    if (iterator_ == fs::directory_iterator()) return false;
    const fs::file_status status = iterator_->symlink_status(error);
    if (error) {
        failure_ = status_of_error(error);
        return false;
    }
    leaf_ = narrow_from_path(iterator_->path().filename());  // std::system_error for a name the
    leaf = leaf_;                                            // narrow encoding cannot hold
    type = type_of_status(status);
    return true;
}

int Listing::descriptor() const { return -1; }

void Listing::close() { iterator_ = fs::directory_iterator(); }

#endif

}  // namespace orvane::walk
