// slowfs: a read-only FUSE passthrough of a source directory that answers
// every request only after a fixed delay, like a network share, and fails
// chosen requests with EIO. The tests and the benchmark mount it to see how
// the scan behaves when each stat and listing waits on a slow server, and
// when the server fails one of them.
//
//   slowfs [--delay-us N] [--threads N] [--fail OP:PATH]... [--debug] SOURCE MOUNTPOINT
//
// It runs in the foreground until it is unmounted (fusermount3 -u), sent
// SIGTERM or SIGINT, or the thread that started it ends: a test run that
// crashes leaves no mount behind.
//
// --fail OP:PATH fails every request OP for PATH, relative to the mount's
// root ("" or "." is the root itself); it may be given many times. OP is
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
//
// Every cache in the kernel that could answer in the server's place is off:
// attributes, entries and negative entries expire at once, listings come
// without attributes (no readdirplus) and are not cached, and symbolic links
// are read anew each time. Up to --threads requests (128 by default) are
// served at once, each on a thread of its own that sleeps through the delay.
// The mount is read-only, lets every user in, and checks permissions against
// the source's mode bits as a local file system would. On exit it says how
// many requests it served and how many of them at most waited at once.
#define FUSE_USE_VERSION 314
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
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

struct failure {
    enum operation operation;
    long after;        // readdir@N and read@N: the entries, or bytes, read before it fails
    const char* path;  // relative to the root, no leading "/"; "" is the root
};

// Set once by main() before the loop starts, read by every request.
static struct {
    int source;  // the source directory, opened with O_PATH
    struct timespec delay;
    unsigned threads;
    struct failure* failures;
    size_t failure_count;
} fs;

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

static const struct failure* failure_of(enum operation operation, const char* path) {
    for (size_t i = 0; i < fs.failure_count; ++i) {
        const struct failure* failure = &fs.failures[i];
        if (failure->operation == operation && strcmp(failure->path, path + 1) == 0) {
            return failure;
        }
    }
    return NULL;
}

static bool fails(enum operation operation, const char* path) {
    return failure_of(operation, path) != NULL;
}

static int slow_getattr(const char* path, struct stat* info, struct fuse_file_info* file) {
    (void)file;
    wait_like_a_slow_server();
    if (fails(op_stat, path)) return -EIO;
    return fstatat(fs.source, relative(path), info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int slow_readlink(const char* path, char* target, size_t size) {
    wait_like_a_slow_server();
    if (fails(op_readlink, path)) return -EIO;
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
    wait_like_a_slow_server();
    if (fails(op_opendir, path)) return -EIO;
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
    wait_like_a_slow_server();
    struct listing* listing = (struct listing*)(uintptr_t)file->fh;
    if (position != listing->next) {
        const int error = move_to(listing, position);
        if (error != 0) return error;
    }
    const struct failure* failure = failure_of(op_readdir, path);
    bool handed_any = false;
    for (;;) {
        if (failure != NULL && listing->entries >= failure->after) {
            return handed_any ? 0 : -EIO;  // the entries so far, then the failure
        }
        const struct dirent* entry = unhanded_entry(listing);
        if (entry == NULL) return errno == 0 ? 0 : -errno;
        struct stat info = {.st_ino = entry->d_ino, .st_mode = DTTOIF(entry->d_type)};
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
    wait_like_a_slow_server();
    if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    if (fails(op_open, path)) return -EIO;
    const int fd = openat(fs.source, relative(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    file->fh = (uint64_t)fd;
    file->keep_cache = 0;
    // Through the page cache the kernel would read ahead, and take a short
    // read for the end of the file.
    const struct failure* failure = failure_of(op_read, path);
    file->direct_io = failure != NULL && failure->after > 0;
    return 0;
}

static int slow_read(const char* path, char* buffer, size_t size, off_t offset,
                     struct fuse_file_info* file) {
    wait_like_a_slow_server();
    const struct failure* failure = failure_of(op_read, path);
    if (failure != NULL) {
        if (offset >= failure->after) return -EIO;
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
    connection->want &=
        ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_CACHE_SYMLINKS);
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

// -- Command line --------------------------------------------------------------------

// Exits with status 2 for a command line that cannot be followed; status 1
// is left for a mount that failed.
static void usage(const char* problem) {
    fprintf(stderr,
            "slowfs: %s\nusage: slowfs [--delay-us N] [--threads N] [--fail OP:PATH]... [--debug] "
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

// Parses OP:PATH into `failure`, keeping a pointer into `text`.
static void parse_failure(char* text, struct failure* failure) {
    char* colon = strchr(text, ':');
    if (colon == NULL) usage("a failure is OP:PATH");
    *colon = '\0';
    char* count = strchr(text, '@');
    if (count != NULL) *count++ = '\0';
    size_t op = 0;
    while (op < sizeof operation_names / sizeof *operation_names &&
           strcmp(operation_names[op], text) != 0) {
        ++op;
    }
    if (op == sizeof operation_names / sizeof *operation_names) usage("unknown operation");
    if (count != NULL && op != op_readdir && op != op_read) usage("only readdir and read take @N");
    failure->operation = (enum operation)op;
    failure->after = count != NULL ? number_or_usage(count, 0) : 0;
    const char* path = colon + 1;
    while (*path == '/') ++path;
    failure->path = strcmp(path, ".") == 0 ? "" : path;
}

int main(int argc, char* argv[]) {
    static const struct option options[] = {
        {"delay-us", required_argument, NULL, 'd'},
        {"threads", required_argument, NULL, 't'},
        {"fail", required_argument, NULL, 'f'},
        {"debug", no_argument, NULL, 'g'},
        {NULL, 0, NULL, 0},
    };
    long delay_us = 0;
    bool debug = false;
    fs.threads = 128;
    fs.failures = calloc((size_t)argc, sizeof *fs.failures);
    if (fs.failures == NULL) return 1;
    for (int option; (option = getopt_long(argc, argv, "", options, NULL)) != -1;) {
        switch (option) {
            case 'd': delay_us = number_or_usage(optarg, 0); break;
            case 't': fs.threads = (unsigned)number_or_usage(optarg, 1); break;
            case 'f': parse_failure(optarg, &fs.failures[fs.failure_count++]); break;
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
    int status = fuse_set_signal_handlers(fuse_get_session(fuse));
    if (status == 0) {
        // A delay of 500 us should not become 550: the threads that libfuse
        // starts inherit this thread's timer slack.
        prctl(PR_SET_TIMERSLACK, 1000UL);
        struct fuse_loop_config* loop = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(loop, fs.threads);
        fuse_loop_cfg_set_idle_threads(loop, fs.threads);
        status = fuse_loop_mt(fuse, loop);
        fuse_loop_cfg_destroy(loop);
        fuse_remove_signal_handlers(fuse_get_session(fuse));
    }
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    fprintf(stderr, "slowfs: served %lu requests, at most %u at once\n",
            atomic_load(&served.requests), atomic_load(&served.most_waiting));
    fuse_opt_free_args(&args);
    return status == 0 ? 0 : 1;
}
