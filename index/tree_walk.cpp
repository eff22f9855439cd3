// Two implementations of the walk behind one interface. On POSIX systems the
// listings are read with openat/fdopendir/readdir relative to the open parent
// directory, and entries are queried with fstatat, so no path is ever built
// or resolved from the root again; elsewhere (or with ORVANE_PORTABLE_WALK)
// the standard recursive directory iterator does the same walk.
#include "tree_walk.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "file_index.hpp"

#if defined(__unix__) && !defined(ORVANE_PORTABLE_WALK)
#define ORVANE_POSIX_WALK 1
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#else
#define ORVANE_POSIX_WALK 0
#endif

namespace orvane::walk {
namespace fs = std::filesystem;

namespace {

constexpr char separator = static_cast<char>(fs::path::preferred_separator);

Query found(EntryType type, std::int64_t size = 0) { return {Query::Outcome::found, type, size}; }
Query not_found() { return {Query::Outcome::not_found, EntryType::other, 0}; }
Query failed() { return {Query::Outcome::failed, EntryType::other, 0}; }

// Builds relative names incrementally: the name of an entry at depth d is the
// name of the last directory visited at depth d - 1, a separator, and the
// entry's own name.
class RelativeName {
public:
    std::string_view set(std::size_t depth, std::string_view leaf) {
        const std::size_t parent_length = parent_lengths_[depth];
        name_.resize(parent_length);
        if (depth > 0) {
            name_ += separator;
        }
        name_ += leaf;
        parent_lengths_.resize(depth + 2);
        parent_lengths_[depth + 1] = name_.size();
        return name_;
    }

private:
    std::string name_;
    std::vector<std::size_t> parent_lengths_{0};
};

}  // namespace

fs::path Entry::path() const { return root_ / fs::path(relative_name_); }

#if ORVANE_POSIX_WALK

namespace {

bool is_not_found(int error) { return error == ENOENT || error == ENOTDIR; }
bool is_permission_refused(int error) { return error == EACCES || error == EPERM; }

// The status for a listing that failed with errno `error`.
std::int32_t failure_status(int error) {
    return error == ENOMEM ? scan_status::other_failure : scan_status::filesystem_failure;
}

EntryType type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::directory;
    if (S_ISREG(mode)) return EntryType::regular;
    if (S_ISLNK(mode)) return EntryType::symlink;
    return EntryType::other;
}

// The type the listing reports; false when it reports none and the entry
// itself (not a link's target) must be asked.
bool listed_type(const dirent& entry, EntryType& type) {
    switch (entry.d_type) {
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

// The open listings from the root down to the current directory.
class ListingStack {
public:
    ListingStack() = default;
    ListingStack(const ListingStack&) = delete;
    ListingStack& operator=(const ListingStack&) = delete;
    ~ListingStack() {
        while (!listings_.empty()) pop();
    }

    // Takes ownership of `fd`. False (with errno set) when it cannot be read.
    bool push(int fd) {
        DIR* listing = ::fdopendir(fd);
        if (listing == nullptr) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        try {
            listings_.push_back(listing);
        } catch (...) {
            ::closedir(listing);
            throw;
        }
        return true;
    }
    void pop() {
        ::closedir(listings_.back());
        listings_.pop_back();
    }
    bool empty() const { return listings_.empty(); }
    DIR* top() const { return listings_.back(); }
    std::size_t depth() const { return listings_.size() - 1; }

private:
    std::vector<DIR*> listings_;
};

enum class Opened { yes, refused, failed };

Opened open_listing(ListingStack& stack, int parent_fd, const char* name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // The root may be a link to a directory; a subdirectory is never one.
    const int fd = parent_fd == AT_FDCWD ? ::openat(AT_FDCWD, name, flags)
                                         : ::openat(parent_fd, name, flags | O_NOFOLLOW);
    if (fd < 0) {
        return is_permission_refused(errno) ? Opened::refused : Opened::failed;
    }
    return stack.push(fd) ? Opened::yes : Opened::failed;
}

}  // namespace

Query Entry::status() const {
    struct stat info;
    if (::fstatat(directory_fd_, leaf_, &info, 0) != 0) {
        return is_not_found(errno) ? not_found() : failed();
    }
    return found(type_of_mode(info.st_mode));
}

Query Entry::size() const {
    struct stat info;
    if (::fstatat(directory_fd_, leaf_, &info, 0) != 0 || !S_ISREG(info.st_mode)) {
        return failed();
    }
    return found(EntryType::regular, static_cast<std::int64_t>(info.st_size));
}

class Walker {
public:
    static std::int32_t run(const fs::path& root, Visitor& visitor) {
        ListingStack stack;
        switch (open_listing(stack, AT_FDCWD, root.c_str())) {
            case Opened::yes: break;
            case Opened::refused: return scan_status::ok;
            case Opened::failed: return failure_status(errno);
        }
        RelativeName name;
        while (!stack.empty()) {
            errno = 0;
            const dirent* listed = ::readdir(stack.top());
            if (listed == nullptr) {
                if (errno != 0) return failure_status(errno);
                stack.pop();
                continue;
            }
            if (is_dot_or_dot_dot(listed->d_name)) continue;

            const int directory_fd = ::dirfd(stack.top());
            EntryType type;
            if (!listed_type(*listed, type)) {
                struct stat info;
                if (::fstatat(directory_fd, listed->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    return failure_status(errno);
                }
                type = type_of_mode(info.st_mode);
            }
            const Entry entry(root, name.set(stack.depth(), listed->d_name), type, directory_fd,
                              listed->d_name);
            if (const std::int32_t status = visitor.visit(entry); status != 0) return status;

            if (type == EntryType::directory &&
                open_listing(stack, directory_fd, listed->d_name) == Opened::failed) {
                return failure_status(errno);
            }
        }
        return scan_status::ok;
    }
};

#else  // portable walk

namespace {

// The status for a listing that failed with `error`.
std::int32_t failure_status(const std::error_code& error) {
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
    const fs::file_status status = fs::status(path(), error);
    if (status.type() == fs::file_type::not_found) return not_found();
    if (error) return failed();
    return found(type_of_status(status));
}

Query Entry::size() const {
    std::error_code error;
    const std::uintmax_t bytes = fs::file_size(path(), error);
    if (error) return failed();
    return found(EntryType::regular, static_cast<std::int64_t>(bytes));
}

class Walker {
public:
    static std::int32_t run(const fs::path& root, Visitor& visitor) {
        std::error_code error;
        fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied,
                                              error);
        if (error) return failure_status(error);
        RelativeName name;
        for (const fs::recursive_directory_iterator end; walk != end;) {
            const fs::directory_entry& listed = *walk;
            const fs::file_status status = listed.symlink_status(error);
            if (error) return failure_status(error);
            const std::string leaf = listed.path().filename().string();
            const Entry entry(root, name.set(static_cast<std::size_t>(walk.depth()), leaf),
                              type_of_status(status), -1, nullptr);
            if (const std::int32_t result = visitor.visit(entry); result != 0) return result;
            walk.increment(error);
            if (error) return failure_status(error);
        }
        return scan_status::ok;
    }
};

#endif

std::int32_t walk(const fs::path& root, Visitor& visitor) { return Walker::run(root, visitor); }

}  // namespace orvane::walk
