// Opening a directory of the tree below a directory that is open already,
// never through a symbolic link and never out from below it (Linux): so that
// a directory swapped for a link, after its entry was listed, is a failure
// rather than a way out of the tree.
//
// One entry of the directory (a single component, not "." or "..") is
// opened with openat and O_NOFOLLOW: looked up in that directory alone, it
// cannot lead out from below it, and RESOLVE_BENEATH would add a check of
// where the result lies, under a lock that every CPU takes. Where the kernel
// has openat2 (5.6 on) and lets the process call it, a longer path is
// resolved in one call, RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, in steps
// of whole components for a path longer than PATH_MAX. Elsewhere each
// component is opened in turn from the last with O_NOFOLLOW. The first call
// of a longer path learns which, and every later one follows it.
//
// A call that fails returns -1 with errno telling why:
//   EACCES, EPERM   the directory, or one on the way, may not be searched or
//                   read: for a listing, the directory counts as empty;
//   ENOENT, ENOTDIR a component is missing or no directory (any more),
//                   or one opened with O_NOFOLLOW (an entry, or a step
//                   without openat2) is a symbolic link;
//   ELOOP, EXDEV    a component of a path resolved by openat2 is a symbolic
//                   link (RESOLVE_NO_SYMLINKS), or would lead out from below
//                   (RESOLVE_BENEATH);
//   EMFILE, ENFILE  the process, or the system, has no descriptor to spare;
//   ENOMEM          the kernel ran out of memory;
//   EINTR           a signal interrupted it and the current interruption
//                   asked to stop (interruption.hpp); without a stop, an
//                   interrupted call is made again;
//   anything else   a failure of the file system.
#pragma once

#include <atomic>
#include <string_view>

namespace orvane::walk {

class BeneathOpener {
public:
    // Opens the directory at `path` below the open directory `base` for
    // reading: components joined by '/', at least one, followed by a NUL in
    // memory. Returns its descriptor, or -1 with errno as above.
    int open(int base, std::string_view path) const;

private:
    enum class Openat2 { unknown, works, missing };
    mutable std::atomic<Openat2> openat2_{Openat2::unknown};
};

}  // namespace orvane::walk
