// Reading one directory listing and querying its entries: the part of the
// walk that differs by platform, and the only part that touches the file
// system. Each platform's part declares the same three classes:
//
//   Entry    one entry of a listing, as the walk hands it to a visitor, valid
//            for the visit only: its relative name and listed type, and the
//            queries status(), size() and link_target(), which follow links;
//   Root     the directory a walk starts from, open for the whole walk and
//            shared by every worker;
//   Listing  one directory's listing at a time, which a worker reuses for
//            one listing after another: open(), next() entry by entry in
//            the platform's order (never "." or ".."), and a close that
//            can keep the directory open for the listings below it.
//
// On Linux (listing_linux.hpp) a listing is opened beneath an open
// directory, the root's or one nearer, never through a symbolic link
// (open_beneath.hpp), read with getdents64, and its entries are queried
// with fstatat relative to the listing's own descriptor, so that no path is
// built or resolved from the root again. Elsewhere (listing_portable.hpp),
// std::filesystem reads each listing by its path. platform.hpp picks.
#pragma once

#include "system/platform.hpp"

#if ORVANE_LINUX_PARTS
#include "walk/linux/listing_linux.hpp"
#else
#include "walk/portable/listing_portable.hpp"
#endif
