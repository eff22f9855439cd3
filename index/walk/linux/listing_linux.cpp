// Listings on Linux: directories read with getdents64 through a descriptor
// opened beneath the root (open_beneath.hpp), entries queried with fstatat
// from the listing's own descriptor, and errno mapped to the walk's
// statuses in one place (open_failure(), status_of_error()).
#include "walk/linux/listing_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "system/interruption.hpp"
#include "system/native_paths.hpp"
#include "system/scan_status.hpp"

namespace orvane::walk {
namespace fs = std::filesystem;

namespace {

bool is_not_found(int error) { return error == ENOENT || error == ENOTDIR; }

// The status for a listing that failed with errno `error`: whatever the
// file system answered, ENOMEM included, is its failure; only the module's
// own memory gives scan_status::other_failure.
std::int32_t status_of_error(int) { return scan_status::filesystem_failure; }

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

// The type that getdents64 reports.
EntryType listed_type(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR: return EntryType::directory;
        case DT_REG: return EntryType::regular;
        case DT_LNK: return EntryType::symlink;
        case DT_UNKNOWN: return EntryType::unknown;
        default: return EntryType::other;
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
constexpr int listing_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// fstatat of `name` in the directory `fd`, made again when a signal
// interrupts it (interruption.hpp).
int stat_at(int fd, const char* name, struct stat& info, int flags) {
    return retry_interrupted([&] { return ::fstatat(fd, name, &info, flags); });
}

// The status of `name` in the directory `fd`, not following it where it is
// a link: one query, whose size is the file's where it is a regular one.
Query status_not_following(int fd, const char* name) {
    struct stat info;
    if (stat_at(fd, name, info, AT_SYMLINK_NOFOLLOW) != 0) {
        return is_not_found(errno) ? Query::not_found() : Query::failed();
    }
    const EntryType type = type_of_mode(info.st_mode);
    return Query::found(type,
                        type == EntryType::regular ? static_cast<std::int64_t>(info.st_size) : 0);
}

}  // namespace

std::string_view Entry::relative_name() const {
    if (relative_name_.empty()) directory_.entry_path(leaf_, relative_name_);
    return relative_name_;
}

fs::path Entry::path() const { return root_.path() / path_from_narrow(relative_name()); }

Query Entry::status_without_following(std::string_view path, bool beside) const {
    return status_not_following(beside ? directory_fd_ : root_.fd_, path.data());
}

Query Entry::status() const {
    struct stat info;
    if (stat_at(directory_fd_, leaf_.data(), info, 0) != 0) {
        return is_not_found(errno) ? Query::not_found() : Query::failed();
    }
    return Query::found(type_of_mode(info.st_mode));
}

Query Entry::learn_type() {
    const Query learnt = status_not_following(directory_fd_, leaf_.data());
    if (learnt.outcome == Query::Outcome::found) {
        type_ = learnt.type;
        if (type_ == EntryType::regular) learnt_size_ = learnt.size;
    }
    return learnt;
}

Query Entry::size() const {
    if (learnt_size_ >= 0) return Query::found(EntryType::regular, learnt_size_);
    struct stat info;
    if (stat_at(directory_fd_, leaf_.data(), info, 0) != 0 || !S_ISREG(info.st_mode)) {
        return Query::failed();
    }
    return Query::found(EntryType::regular, static_cast<std::int64_t>(info.st_size));
}

bool Entry::link_target(NativeString& target) const {
    return read_link(directory_fd_, leaf_.data(), target);
}

bool Entry::link_target_of(std::string_view path, bool beside, NativeString& target) const {
    return read_link(beside ? directory_fd_ : root_.fd_, path.data(), target);
}

bool Entry::read_link(int directory, const char* path, NativeString& target) {
    // Read into `target` itself, with more room each time that a target
    // fills what it has: such a target may have been cut short. Room on the
    // stack for the longest path would leave a page resident on the stack
    // of each worker, below the frames it uses otherwise.
    constexpr std::size_t first_room = 256;
    target.resize(first_room);
    for (;;) {
        const ssize_t length = retry_interrupted(
            [&] { return ::readlinkat(directory, path, target.data(), target.size()); });
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return true;
        }
        target.resize(target.size() * 2);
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

// An existing root's weakly canonical form is what realpath gives, which
// resolves the usual path in buffers of its own on the stack; the root
// gone since it was opened, or a failure, is left to weakly_canonical.
bool canonical_root_path(const std::filesystem::path& path, NativeString& out) {
    char resolved[PATH_MAX];
    const int found =
        retry_interrupted([&] { return ::realpath(path.c_str(), resolved) == nullptr ? -1 : 0; });
    if (found != 0) return weakly_canonical_path(path, out);
    out.assign(resolved);
    return true;
}

Listing::~Listing() { free_buffer(); }

void Listing::free_buffer() {
    close();
    if (buffer_ != nullptr) buffer_memory_->deallocate(buffer_, buffer_size_);
    buffer_ = nullptr;
}

Opened Listing::open(const Root& root, const ListedDirectory& directory,
                     const ListedDirectory* near, int near_fd) {
    failure_ = 0;
    filled_ = read_ = 0;
    if (buffer_ == nullptr) {  // left uninitialised
        buffer_ = static_cast<char*>(buffer_memory_->allocate(buffer_size_, alignof(DirentHead)));
    }
    // The root's listing reads the root's own descriptor: getdents64 moves
    // its offset, which nothing else uses.
    if (directory.parent == nullptr) {
        fd_ = root.fd_;
        owns_fd_ = false;
        return Opened::yes;
    }
    if (near == nullptr) {
        fd_ = root.opener_.open(root.fd_, directory.path(path_));
    } else if (near == directory.parent) {
        fd_ = root.opener_.open(near_fd, directory.name);  // a NUL follows the name
    } else {
        fd_ = root.opener_.open(near_fd, directory.path_below(*near, path_));
    }
    if (fd_ < 0) return open_failure(errno, failure_);
    owns_fd_ = true;
    return Opened::yes;
}

bool Listing::refill() {
    const long got =
        retry_interrupted([&] { return ::syscall(SYS_getdents64, fd_, buffer_, buffer_size_); });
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
        type = listed_type(head.type);
        leaf = name;
        return true;
    }
}

void Listing::close() {
    if (owns_fd_) ::close(fd_);
    fd_ = -1;
    owns_fd_ = false;
}

int Listing::close_keeping_directory() {
    const int kept = owns_fd_ ? fd_ : -1;
    fd_ = -1;
    owns_fd_ = false;
    return kept;
}

}  // namespace orvane::walk
