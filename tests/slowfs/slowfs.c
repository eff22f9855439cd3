// slowfs: a read-only FUSE passthrough of a source directory that answers
// every request only after a fixed delay, like a network share, and that
// answers oddly where asked: it fails chosen requests with a chosen errno,
// lists entries without their types, answers a growing size for chosen
// files, and holds chosen requests until it is told to let them go. The tests
// and the benchmark mount it to see how the scan behaves when each stat and
// listing waits on a slow server, and when the server fails one of them.
//
//   slowfs [--delay-us N] [--threads N] [--fail OP:PATH[=ERRNO]]... [--no-types]
//          [--grow PATH]... [--hold OP:PATH]... [--status FILE] [--debug]
//          SOURCE MOUNTPOINT
//
// It runs in the foreground until it is unmounted (fusermount3 -u), sent
// SIGTERM or SIGINT, or the thread that started it ends: a test run that
// crashes leaves no mount behind.
//
// --fail OP:PATH=ERRNO fails every request OP for PATH, relative to the
// mount's root ("" or "." is the root itself), with ERRNO, given by its name
// (EIO, EINTR, EACCES, ESTALE, ENOMEM, EOVERFLOW, ENOTCONN, or any other that
// the C library names); without "=ERRNO" it is EIO. PATH is everything
// between the colon and the last "=", so a PATH that holds "=" needs
// "=ERRNO" after it. It may be given many times. OP is
//   stat       the lookup of PATH and the query of its attributes, which a
//              stat, fstatat or open of PATH or of anything below it asks
//   opendir    opening PATH as a directory to list it
//   readdir    every read of PATH's listing
//   readdir@N  reading PATH's listing past its first N entries ("." and ".."
//              not counted): those N are read, then the next read fails
//   readlink   reading the symbolic link PATH
//   open, read opening and reading the file PATH
//   read@N     reading the file PATH past its first N bytes: a read that
//              reaches past them returns those before, and any read that
//              begins at N or after fails (such a file is read with
//              direct I/O, so that each read reaches this server as asked)
// The kernel passes the errno on as it is, but for a few that it takes for
// itself (an ENOSYS, for one, tells it that the operation is not there).
//
// --no-types lists every entry with the type DT_UNKNOWN, as many network and
// FUSE file systems do: a reader learns an entry's type only from its status.
//
// --grow PATH answers, at each query of PATH's attributes (the lookups among
// them), a size one byte larger than at the query before; the first answers
// the source's size. It may be given many times, each PATH counting apart.
//
// --hold OP:PATH, with OP as for --fail (but no @N), holds every request OP
// for PATH: the request waits, after the delay, until the server is sent
// SIGUSR1 or ends. From the first SIGUSR1 on, no request is held again. It
// may be given many times.
//
// --status FILE keeps the server's counts in FILE while it runs, for other
// processes to read at any time: FILE is made (or truncated) to hold the
// magic "slowfs1\0", then two unsigned 64-bit counts in the machine's byte
// order, the requests being held now and those held so far, then 64 slots of
// 24 bytes of name (NUL padded) and an unsigned 64-bit count of the requests
// that the kernel sent of that kind: slot K counts FUSE opcode K, named as
// the kernel names it in lower case ("lookup", "getattr", "opendir",
// "readdir", "readlink", ...), and slot 0, "other", every opcode of 64 and
// above. The counts are those of the requests as they arrive, before any
// delay.
//
// Every cache in the kernel that could answer in the server's place is off:
// attributes, entries and negative entries expire at once, listings come
// without attributes (no readdirplus) and are not cached, and symbolic links
// are read anew each time. Up to --threads requests (128 by default) are
// served at once, each on a thread of its own that sleeps through the delay.
// The mount is read-only, lets every user in, and checks permissions against
// the source's mode bits as a local file system would. On exit it says how
// many requests it served and how many of them at most waited at once, then
// how many of each kind the kernel sent.
#define FUSE_USE_VERSION 314
#define _GNU_SOURCE

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <getopt.h>
#include <linux/fuse.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum operation { op_stat, op_opendir, op_readdir, op_readlink, op_open, op_read };

static const char* const operation_names[] = {
    [op_stat] = "stat",         [op_opendir] = "opendir", [op_readdir] = "readdir",
    [op_readlink] = "readlink", [op_open] = "open",       [op_read] = "read",
};

// A request chosen by the command line: one that fails, or one that is held.
struct rule {
    enum operation operation;
    long after;        // readdir@N and read@N: the entries, or bytes, read before it fails
    const char* path;  // relative to the root, no leading "/"; "" is the root
    int error;         // the errno that a failure answers
};

// A file whose size grows at each query of its attributes.
struct growth {
    const char* path;  // as a rule's
    atomic_long queries;
};

// The counts that --status shares, as they lie in its file.
enum { kinds = 64 };
struct status {
    char magic[8];
    atomic_ulong held_now;
    atomic_ulong held_ever;
    struct {
        char name[24];
        atomic_ulong count;
    } kinds[kinds];
};

// Set once by main() before the loop starts, read by every request.
static struct {
    int source;  // the source directory, opened with O_PATH
    struct timespec delay;
    unsigned threads;
    bool no_types;
    struct rule* failures;
    size_t failure_count;
    struct rule* holds;
    size_t hold_count;
    struct growth* growths;
    size_t growth_count;
    struct status* status;  // in the --status file, or in memory of its own
    int device;             // the session's /dev/fuse descriptor, -1 until mounted
    struct fuse_session* session;
} fs = {.device = -1};

// Set by SIGUSR1: no request is held from then on.
static atomic_bool released;

// -- Counts --------------------------------------------------------------------------

// The kernel's names of its opcodes, in lower case; the rest are named by
// their number.
static const char* const kind_names[kinds] = {
    [0] = "other",
    [FUSE_LOOKUP] = "lookup",
    [FUSE_FORGET] = "forget",
    [FUSE_GETATTR] = "getattr",
    [FUSE_SETATTR] = "setattr",
    [FUSE_READLINK] = "readlink",
    [FUSE_SYMLINK] = "symlink",
    [FUSE_MKNOD] = "mknod",
    [FUSE_MKDIR] = "mkdir",
    [FUSE_UNLINK] = "unlink",
    [FUSE_RMDIR] = "rmdir",
    [FUSE_RENAME] = "rename",
    [FUSE_LINK] = "link",
    [FUSE_OPEN] = "open",
    [FUSE_READ] = "read",
    [FUSE_WRITE] = "write",
    [FUSE_STATFS] = "statfs",
    [FUSE_RELEASE] = "release",
    [FUSE_FSYNC] = "fsync",
    [FUSE_SETXATTR] = "setxattr",
    [FUSE_GETXATTR] = "getxattr",
    [FUSE_LISTXATTR] = "listxattr",
    [FUSE_REMOVEXATTR] = "removexattr",
    [FUSE_FLUSH] = "flush",
    [FUSE_INIT] = "init",
    [FUSE_OPENDIR] = "opendir",
    [FUSE_READDIR] = "readdir",
    [FUSE_RELEASEDIR] = "releasedir",
    [FUSE_FSYNCDIR] = "fsyncdir",
    [FUSE_GETLK] = "getlk",
    [FUSE_SETLK] = "setlk",
    [FUSE_SETLKW] = "setlkw",
    [FUSE_ACCESS] = "access",
    [FUSE_CREATE] = "create",
    [FUSE_INTERRUPT] = "interrupt",
    [FUSE_BMAP] = "bmap",
    [FUSE_DESTROY] = "destroy",
    [FUSE_IOCTL] = "ioctl",
    [FUSE_POLL] = "poll",
    [FUSE_NOTIFY_REPLY] = "notify_reply",
    [FUSE_BATCH_FORGET] = "batch_forget",
    [FUSE_FALLOCATE] = "fallocate",
    [FUSE_READDIRPLUS] = "readdirplus",
    [FUSE_RENAME2] = "rename2",
    [FUSE_LSEEK] = "lseek",
    [FUSE_COPY_FILE_RANGE] = "copy_file_range",
};

// The counts in FILE, shared with whoever reads it, or in memory of their
// own without one. NULL when they cannot be made.
static struct status* make_status(const char* file) {
    struct status* status;
    if (file == NULL) {
        status = calloc(1, sizeof *status);
        if (status == NULL) return NULL;
    } else {
        const int fd = open(file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ftruncate(fd, sizeof *status) != 0) {
            perror(file);
            return NULL;
        }
        status = mmap(NULL, sizeof *status, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (status == MAP_FAILED) {
            perror(file);
            return NULL;
        }
    }
    for (unsigned kind = 0; kind < kinds; ++kind) {
        if (kind_names[kind] != NULL) {
            snprintf(status->kinds[kind].name, sizeof status->kinds[kind].name, "%s",
                     kind_names[kind]);
        } else {
            snprintf(status->kinds[kind].name, sizeof status->kinds[kind].name, "opcode %u", kind);
        }
    }
    memcpy(status->magic, "slowfs1", 8);  // last: the counts are whole once it is there
    return status;
}

// libfuse reads each request from the device with read(). This read()
// takes the place of the C library's for libfuse, and counts each request
// that it reads by its opcode. It calls the C library's own, which is a
// point where libfuse may cancel the thread, as it does at exit.
static ssize_t (*library_read)(int, void*, size_t);

ssize_t read(int fd, void* buffer, size_t size) {
    if (library_read == NULL) {
        library_read = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
        if (library_read == NULL) abort();
    }
    const ssize_t done = library_read(fd, buffer, size);
    if (fd == fs.device && done >= (ssize_t)sizeof(struct fuse_in_header)) {
        const uint32_t opcode = ((const struct fuse_in_header*)buffer)->opcode;
        atomic_fetch_add_explicit(&fs.status->kinds[opcode < kinds ? opcode : 0].count, 1,
                                  memory_order_relaxed);
    }
    return done;
}

static void print_counts(void) {
    fprintf(stderr, "slowfs: requests by kind:");
    const char* separator = " ";
    for (unsigned kind = 0; kind < kinds; ++kind) {
        const unsigned long count = atomic_load(&fs.status->kinds[kind].count);
        if (count != 0) {
            fprintf(stderr, "%s%s %lu", separator, fs.status->kinds[kind].name, count);
            separator = ", ";
        }
    }
    fprintf(stderr, "\n");
}

// -- Requests ------------------------------------------------------------------------

// How many requests came, and the most that were waiting at once; told on
// exit, so that a caller can see how many it kept in flight.
static struct {
    atomic_ulong requests;
    atomic_uint waiting;
    atomic_uint most_waiting;
} served;

// Holds the calling request's thread for the delay. A sleep, so that many
// waiting requests cost no CPU.
static void wait_like_a_slow_server(void) {
    atomic_fetch_add(&served.requests, 1);
    const unsigned waiting = atomic_fetch_add(&served.waiting, 1) + 1;
    unsigned most = atomic_load(&served.most_waiting);
    while (waiting > most && !atomic_compare_exchange_weak(&served.most_waiting, &most, waiting)) {
    }
    struct timespec left = fs.delay;
    while ((left.tv_sec != 0 || left.tv_nsec != 0) &&
           clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
    atomic_fetch_sub(&served.waiting, 1);
}

// The source-relative path of a request's path, which libfuse gives from "/".
static const char* relative(const char* path) { return path[1] == '\0' ? "." : path + 1; }

static const struct rule* rule_of(const struct rule* rules, size_t count, enum operation operation,
                                  const char* path) {
    for (size_t i = 0; i < count; ++i) {
        if (rules[i].operation == operation && strcmp(rules[i].path, path + 1) == 0) {
            return &rules[i];
        }
    }
    return NULL;
}

static const struct rule* failure_of(enum operation operation, const char* path) {
    return rule_of(fs.failures, fs.failure_count, operation, path);
}

// Waits for the delay, then, for a request that --hold names, until the
// holds are released or the server ends; a sleep of a millisecond at a time.
static void serve(enum operation operation, const char* path) {
    wait_like_a_slow_server();
    if (atomic_load(&released) || rule_of(fs.holds, fs.hold_count, operation, path) == NULL) {
        return;
    }
    atomic_fetch_add(&fs.status->held_now, 1);
    atomic_fetch_add(&fs.status->held_ever, 1);
    const struct timespec millisecond = {.tv_nsec = 1000000};
    while (!atomic_load(&released) && !fuse_session_exited(fs.session)) {
        clock_nanosleep(CLOCK_MONOTONIC, 0, &millisecond, NULL);
    }
    atomic_fetch_sub(&fs.status->held_now, 1);
}

// Serves a request, then answers the errno that --fail asks for it, or 0.
static int serve_or_fail(enum operation operation, const char* path) {
    serve(operation, path);
    const struct rule* failure = failure_of(operation, path);
    return failure != NULL ? -failure->error : 0;
}

static int slow_getattr(const char* path, struct stat* info, struct fuse_file_info* file) {
    (void)file;
    const int failed = serve_or_fail(op_stat, path);
    if (failed != 0) return failed;
    if (fstatat(fs.source, relative(path), info, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    for (size_t i = 0; i < fs.growth_count; ++i) {
        if (strcmp(fs.growths[i].path, path + 1) == 0) {
            info->st_size += atomic_fetch_add(&fs.growths[i].queries, 1);
        }
    }
    return 0;
}

static int slow_readlink(const char* path, char* target, size_t size) {
    const int failed = serve_or_fail(op_readlink, path);
    if (failed != 0) return failed;
    const ssize_t length = readlinkat(fs.source, relative(path), target, size - 1);
    if (length < 0) return -errno;
    target[length] = '\0';
    return 0;
}

// An open listing and where the kernel is in it. Offsets that the kernel
// sees are positions in the source's listing, "." and ".." included, so that
// each read of the listing reaches this server and none is answered from a
// copy that libfuse keeps.
struct listing {
    DIR* source;
    off_t next;               // the position of the next entry to hand out
    long entries;             // entries before it, "." and ".." not counted
    struct dirent* unhanded;  // read from the source but not yet handed out
};

static bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

static int slow_opendir(const char* path, struct fuse_file_info* file) {
    const int failed = serve_or_fail(op_opendir, path);
    if (failed != 0) return failed;
    const int fd =
        openat(fs.source, relative(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct listing* listing = calloc(1, sizeof *listing);
    if (listing == NULL || (listing->source = fdopendir(fd)) == NULL) {
        const int error = listing == NULL ? ENOMEM : errno;
        free(listing);
        close(fd);
        return -error;
    }
    file->fh = (uintptr_t)listing;
    file->cache_readdir = 0;
    file->keep_cache = 0;
    return 0;
}

// The next source entry at the listing's position, NULL at the end or on an
// error (errno then says which).
static struct dirent* unhanded_entry(struct listing* listing) {
    if (listing->unhanded == NULL) {
        errno = 0;
        listing->unhanded = readdir(listing->source);
    }
    return listing->unhanded;
}

static void hand_out(struct listing* listing) {
    if (!is_dot_or_dot_dot(listing->unhanded->d_name)) ++listing->entries;
    listing->unhanded = NULL;
    ++listing->next;
}

// Moves the listing to `position`, which the kernel asks for after a seek.
static int move_to(struct listing* listing, off_t position) {
    rewinddir(listing->source);
    listing->next = 0;
    listing->entries = 0;
    listing->unhanded = NULL;
    while (listing->next < position) {
        if (unhanded_entry(listing) == NULL) return errno == 0 ? 0 : -errno;
        hand_out(listing);
    }
    return 0;
}

static int slow_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t position,
                        struct fuse_file_info* file, enum fuse_readdir_flags flags) {
    (void)flags;
    serve(op_readdir, path);
    struct listing* listing = (struct listing*)(uintptr_t)file->fh;
    if (position != listing->next) {
        const int error = move_to(listing, position);
        if (error != 0) return error;
    }
    const struct rule* failure = failure_of(op_readdir, path);
    bool handed_any = false;
    for (;;) {
        if (failure != NULL && listing->entries >= failure->after) {
            // the entries so far, then the failure
            return handed_any ? 0 : -failure->error;
        }
        const struct dirent* entry = unhanded_entry(listing);
        if (entry == NULL) return errno == 0 ? 0 : -errno;
        // A mode of 0 is the type DT_UNKNOWN in the kernel's listing.
        struct stat info = {.st_ino = entry->d_ino,
                            .st_mode = fs.no_types ? 0 : DTTOIF(entry->d_type)};
        if (fill(buffer, entry->d_name, &info, listing->next + 1, 0) != 0) return 0;  // full
        hand_out(listing);
        handed_any = true;
    }
}

static int slow_releasedir(const char* path, struct fuse_file_info* file) {
    (void)path;
    wait_like_a_slow_server();
    struct listing* listing = (struct listing*)(uintptr_t)file->fh;
    closedir(listing->source);
    free(listing);
    return 0;
}

static int slow_open(const char* path, struct fuse_file_info* file) {
    serve(op_open, path);
    if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    const struct rule* failure = failure_of(op_open, path);
    if (failure != NULL) return -failure->error;
    const int fd = openat(fs.source, relative(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    file->fh = (uint64_t)fd;
    file->keep_cache = 0;
    // Through the page cache the kernel would read ahead, and take a short
    // read for the end of the file.
    const struct rule* read_failure = failure_of(op_read, path);
    file->direct_io = read_failure != NULL && read_failure->after > 0;
    return 0;
}

static int slow_read(const char* path, char* buffer, size_t size, off_t offset,
                     struct fuse_file_info* file) {
    serve(op_read, path);
    const struct rule* failure = failure_of(op_read, path);
    if (failure != NULL) {
        if (offset >= failure->after) return -failure->error;
        if ((off_t)size > failure->after - offset) {
            size = (size_t)(failure->after - offset);
        }
    }
    const ssize_t done = pread((int)file->fh, buffer, size, offset);
    return done >= 0 ? (int)done : -errno;
}

static int slow_release(const char* path, struct fuse_file_info* file) {
    (void)path;
    wait_like_a_slow_server();
    close((int)file->fh);
    return 0;
}

static int slow_statfs(const char* path, struct statvfs* info) {
    (void)path;
    wait_like_a_slow_server();
    return fstatvfs(fs.source, info) == 0 ? 0 : -errno;
}

// libfuse before 3.16 never tells the kernel that lookups and listings in one
// directory may run at once, whatever the file system asks for; the kernel
// then looks up one new name at a time in each directory. libfuse sends its
// answer to INIT with writev() on the thread that called slow_init(), as the
// next write after it returns. This writev() takes the place of the C
// library's for libfuse, and adds the flag to that one answer.
static _Thread_local bool answering_init;

ssize_t writev(int fd, const struct iovec* parts, int count) {
    if (answering_init) {
        answering_init = false;
        const size_t flags_end = offsetof(struct fuse_init_out, flags) + sizeof(uint32_t);
        if (count == 2 && parts[1].iov_len >= flags_end) {
            ((struct fuse_init_out*)parts[1].iov_base)->flags |= FUSE_PARALLEL_DIROPS;
        }
    }
    return syscall(SYS_writev, fd, parts, count);
}

static void* slow_init(struct fuse_conn_info* connection, struct fuse_config* config) {
    // Nothing that the kernel learns may answer a later request.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->kernel_cache = 0;
    config->auto_cache = 0;
    config->use_ino = 1;  // the source's inode numbers, in stats and listings
    // Requests are read with read() (the counts), not spliced.
    connection->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO |
                          FUSE_CAP_CACHE_SYMLINKS | FUSE_CAP_SPLICE_READ);
    // Lookups and listings in one directory may run at once, and so may
    // as many background requests (releases) as there are threads.
    connection->want |= connection->capable & FUSE_CAP_PARALLEL_DIROPS;
    answering_init = (connection->capable & FUSE_CAP_PARALLEL_DIROPS) != 0;
    connection->max_background = fs.threads;
    connection->congestion_threshold = fs.threads;
    return NULL;
}

static const struct fuse_operations slow_operations = {
    .getattr = slow_getattr,
    .readlink = slow_readlink,
    .open = slow_open,
    .read = slow_read,
    .statfs = slow_statfs,
    .release = slow_release,
    .opendir = slow_opendir,
    .readdir = slow_readdir,
    .releasedir = slow_releasedir,
    .init = slow_init,
};

static void release_holds(int signal) {
    (void)signal;
    atomic_store(&released, true);
}

// -- Command line --------------------------------------------------------------------

// Exits with status 2 for a command line that cannot be followed; status 1
// is left for a mount that failed.
static void usage(const char* problem) {
    fprintf(stderr,
            "slowfs: %s\nusage: slowfs [--delay-us N] [--threads N] [--fail OP:PATH[=ERRNO]]... "
            "[--no-types] [--grow PATH]... [--hold OP:PATH]... [--status FILE] [--debug] "
            "SOURCE MOUNTPOINT\n",
            problem);
    exit(2);
}

static long number_or_usage(const char* text, long least) {
    char* end;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < least) usage("bad number");
    return value;
}

// The errno that the C library names `name`, or 0.
static int errno_named(const char* name) {
    for (int error = 1; error < 4096; ++error) {
        const char* known = strerrorname_np(error);
        if (known != NULL && strcmp(known, name) == 0) return error;
    }
    return 0;
}

// A path as rules keep it: no leading "/", and "" for the root.
static const char* rule_path(const char* path) {
    while (*path == '/') ++path;
    return strcmp(path, ".") == 0 ? "" : path;
}

// Parses OP:PATH, and for a failure OP:PATH=ERRNO, into `rule`, keeping
// pointers into `text`.
static void parse_rule(char* text, struct rule* rule, bool failure) {
    char* colon = strchr(text, ':');
    if (colon == NULL) usage("a failure or hold is OP:PATH");
    *colon = '\0';
    rule->error = EIO;
    char* equals = failure ? strrchr(colon + 1, '=') : NULL;
    if (equals != NULL) {
        *equals = '\0';
        rule->error = errno_named(equals + 1);
        if (rule->error == 0) usage("unknown errno: give its name, such as EIO");
    }
    char* count = strchr(text, '@');
    if (count != NULL) *count++ = '\0';
    size_t op = 0;
    while (op < sizeof operation_names / sizeof *operation_names &&
           strcmp(operation_names[op], text) != 0) {
        ++op;
    }
    if (op == sizeof operation_names / sizeof *operation_names) usage("unknown operation");
    if (count != NULL && (!failure || (op != op_readdir && op != op_read))) {
        usage("only a failure of readdir or read takes @N");
    }
    rule->operation = (enum operation)op;
    rule->after = count != NULL ? number_or_usage(count, 0) : 0;
    rule->path = rule_path(colon + 1);
}

int main(int argc, char* argv[]) {
    static const struct option options[] = {
        {"delay-us", required_argument, NULL, 'd'},
        {"threads", required_argument, NULL, 't'},
        {"fail", required_argument, NULL, 'f'},
        {"no-types", no_argument, NULL, 'u'},
        {"grow", required_argument, NULL, 'r'},
        {"hold", required_argument, NULL, 'h'},
        {"status", required_argument, NULL, 's'},
        {"debug", no_argument, NULL, 'g'},
        {NULL, 0, NULL, 0},
    };
    long delay_us = 0;
    bool debug = false;
    const char* status_file = NULL;
    fs.threads = 128;
    fs.failures = calloc((size_t)argc, sizeof *fs.failures);
    fs.holds = calloc((size_t)argc, sizeof *fs.holds);
    fs.growths = calloc((size_t)argc, sizeof *fs.growths);
    if (fs.failures == NULL || fs.holds == NULL || fs.growths == NULL) return 1;
    for (int option; (option = getopt_long(argc, argv, "", options, NULL)) != -1;) {
        switch (option) {
            case 'd': delay_us = number_or_usage(optarg, 0); break;
            case 't': fs.threads = (unsigned)number_or_usage(optarg, 1); break;
            case 'f': parse_rule(optarg, &fs.failures[fs.failure_count++], true); break;
            case 'u': fs.no_types = true; break;
            case 'r': fs.growths[fs.growth_count++].path = rule_path(optarg); break;
            case 'h': parse_rule(optarg, &fs.holds[fs.hold_count++], false); break;
            case 's': status_file = optarg; break;
            case 'g': debug = true; break;
            default: usage("unknown option");
        }
    }
    if (argc - optind != 2) usage("give SOURCE and MOUNTPOINT");
    const char* source = argv[optind];
    const char* mountpoint = argv[optind + 1];
    fs.delay.tv_sec = delay_us / 1000000;
    fs.delay.tv_nsec = delay_us % 1000000 * 1000;

    prctl(PR_SET_PDEATHSIG, SIGTERM);
    fs.source = open(source, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fs.source < 0) {
        perror(source);
        return 2;
    }
    fs.status = make_status(status_file);
    if (fs.status == NULL) return 1;
    char* fuse_argv[] = {argv[0], "-o",
                         "ro,allow_other,default_permissions,fsname=slowfs,subtype=slowfs",
                         debug ? "-d" : NULL, NULL};
    struct fuse_args args = FUSE_ARGS_INIT(debug ? 4 : 3, fuse_argv);
    struct fuse* fuse = fuse_new(&args, &slow_operations, sizeof slow_operations, NULL);
    if (fuse == NULL) return 1;
    if (fuse_mount(fuse, mountpoint) != 0) {
        fuse_destroy(fuse);
        return 1;
    }
    fs.session = fuse_get_session(fuse);
    fs.device = fuse_session_fd(fs.session);
    int status = fuse_set_signal_handlers(fs.session);
    const struct sigaction release = {.sa_handler = release_holds};
    if (status == 0) status = sigaction(SIGUSR1, &release, NULL);
    if (status == 0) {
        // A delay of 500 us should not become 550: the threads that libfuse
        // starts inherit this thread's timer slack.
        prctl(PR_SET_TIMERSLACK, 1000UL);
        struct fuse_loop_config* loop = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(loop, fs.threads);
        fuse_loop_cfg_set_idle_threads(loop, fs.threads);
        status = fuse_loop_mt(fuse, loop);
        fuse_loop_cfg_destroy(loop);
        fuse_remove_signal_handlers(fs.session);
    }
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    fprintf(stderr, "slowfs: served %lu requests, at most %u at once\n",
            atomic_load(&served.requests), atomic_load(&served.most_waiting));
    print_counts();
    fuse_opt_free_args(&args);
    return status == 0 ? 0 : 1;
}
