// Opening beneath a directory: one entry with openat and O_NOFOLLOW; a
// longer path with the openat2 call where the kernel lets the process make
// it, else one component at a time with O_NOFOLLOW, the choice made by the
// first call that can tell.
#include "walk/linux/open_beneath.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "system/interruption.hpp"

#if defined(SYS_openat2)
#include <linux/openat2.h>
#define ORVANE_HAS_OPENAT2 1
#else
#define ORVANE_HAS_OPENAT2 0
#endif

namespace orvane::walk {
namespace {

constexpr int listing_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int passage_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // a directory only passed through

#if ORVANE_HAS_OPENAT2
// Opens `path` below `base` with every component resolved beneath `base` and
// no symbolic link followed anywhere on the way.
int open_with_openat2(int base, const char* path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return retry_interrupted(
        [&] { return static_cast<int>(::syscall(SYS_openat2, base, path, &how, sizeof how)); });
}

// Whether openat2 answers here: kernels before 5.6 lack it, and some
// sandboxes refuse it.
bool openat2_answers(int base) {
    const int fd = open_with_openat2(base, ".", passage_flags);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}
#else
int open_with_openat2(int, const char*, int) {
    errno = ENOSYS;
    return -1;
}
bool openat2_answers(int) { return false; }
#endif

// Whether a failed openat2 may mean that openat2 itself is missing or
// refused, rather than that the directory could not be opened.
bool may_lack_openat2(int error) {
    return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG;
}

// Whether `path` is a single component, with no separator in it.
bool is_one_component(std::string_view path) { return path.find('/') == std::string_view::npos; }

// Opens `name`, a single component, in `base`, never through a link there.
int open_entry(int base, const char* name) {
    return retry_interrupted([&] { return ::openat(base, name, listing_flags | O_NOFOLLOW); });
}

// Opens `path` below `base`, with openat2 or component by component: in one
// call for a path shorter than PATH_MAX, and otherwise in steps of whole
// components that fit.
int open_below(int base, std::string_view path, bool with_openat2) {
    if (with_openat2 && path.size() < PATH_MAX) {
        return open_with_openat2(base, path.data(), listing_flags);
    }
    if (!with_openat2 && is_one_component(path)) return open_entry(base, path.data());
    std::string rest(path);  // each step is cut out of it in place
    char* step = rest.data();
    int directory = base;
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
        const int fd =
            with_openat2
                ? open_with_openat2(directory, step, flags)
                : retry_interrupted([&] { return ::openat(directory, step, flags | O_NOFOLLOW); });
        const int error = errno;
        if (directory != base) ::close(directory);
        if (fd < 0 || last) {
            errno = error;
            return fd;
        }
        directory = fd;
        step = end + 1;
    }
}

// Whether `path` is one component that names an entry of the directory it
// is looked up in: not "." or "..".
bool is_one_entry(std::string_view path) {
    return is_one_component(path) && path != "." && path != "..";
}

}  // namespace

// Opens one entry with openat, and tries openat2 for a longer path until it
// is known not to answer, and then opens component by component, so that a
// walk that never goes below the root never asks.
int BeneathOpener::open(int base, std::string_view path) const {
    if (is_one_entry(path)) return open_entry(base, path.data());
    if (openat2_.load(std::memory_order_relaxed) != Openat2::missing) {
        const int fd = open_below(base, path, true);
        if (fd >= 0 || !may_lack_openat2(errno)) return fd;
        const int error = errno;
        if (openat2_.load(std::memory_order_relaxed) == Openat2::works || openat2_answers(base)) {
            openat2_.store(Openat2::works, std::memory_order_relaxed);
            errno = error;
            return fd;
        }
        openat2_.store(Openat2::missing, std::memory_order_relaxed);
    }
    return open_below(base, path, false);
}

}  // namespace orvane::walk
