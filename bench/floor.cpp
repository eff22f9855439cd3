// The least that any walk of a tree must ask the kernel for, on one thread,
// storing nothing: per directory one openat (O_NOFOLLOW, O_DIRECTORY),
// getdents64 into a 64 KiB buffer until it returns 0, and a close; per
// regular file one statx for its size, not following; per symbolic link one
// readlinkat, since its target names the record, and one statx that follows
// it; per entry of unknown type one statx that does not follow, which also
// gives a regular file's size. A regular file, and a link whose target is
// one, counts as a record with that file's size, as the scan counts them.
//
//   floor ROOT RUNS [WALKS]
//       walks ROOT RUNS times WALKS times in a row (1 where not given) and
//       prints "records bytes seconds", the last the best of the runs' mean
//       times of a walk (RUNS 0 walks nothing)
//
// The bench compiles it into BENCH_TMP with the C++ compiler.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr long buffer_bytes = 64 << 10;

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

struct Walk {
    unsigned long long records = 0, bytes = 0;
    // One listing buffer for each depth, as a directory's listing is read
    // on while its subdirectories are walked.
    std::vector<std::unique_ptr<char[]>> buffers;
};

void walk_directory(int parent, const char* name, int flags, Walk& walk, size_t depth);

void visit(int directory, const char* name, unsigned char type, Walk& walk, size_t depth) {
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return;
    struct statx about;
    if (type == DT_UNKNOWN) {
        if (statx(directory, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE, &about) != 0)
            return;
        if (S_ISREG(about.stx_mode)) {
            walk.records += 1;
            walk.bytes += about.stx_size;
            return;
        }
        type = S_ISDIR(about.stx_mode) ? DT_DIR : S_ISLNK(about.stx_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
        walk_directory(directory, name, O_NOFOLLOW, walk, depth + 1);
    } else if (type == DT_REG) {
        if (statx(directory, name, AT_SYMLINK_NOFOLLOW, STATX_SIZE, &about) != 0) return;
        walk.records += 1;
        walk.bytes += about.stx_size;
    } else if (type == DT_LNK) {
        char target[PATH_MAX];
        if (readlinkat(directory, name, target, sizeof target) < 0) return;
        if (statx(directory, name, 0, STATX_TYPE | STATX_SIZE, &about) != 0) return;
        if (!S_ISREG(about.stx_mode)) return;
        walk.records += 1;
        walk.bytes += about.stx_size;
    }
}

void walk_directory(int parent, const char* name, int flags, Walk& walk, size_t depth) {
    int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (directory < 0) return;
    if (walk.buffers.size() <= depth) walk.buffers.emplace_back(new char[buffer_bytes]);
    char* buffer = walk.buffers[depth].get();
    long got;
    while ((got = syscall(SYS_getdents64, directory, buffer, buffer_bytes)) > 0) {
        for (long at = 0; at < got;) {
            auto* entry = reinterpret_cast<linux_dirent64*>(buffer + at);
            at += entry->d_reclen;
            visit(directory, entry->d_name, entry->d_type, walk, depth);
        }
    }
    close(directory);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: floor ROOT RUNS [WALKS]\n");
        return 2;
    }
    const long walks = argc == 4 ? std::atol(argv[3]) : 1;
    if (walks < 1) {
        std::fprintf(stderr, "floor: WALKS must be 1 or more\n");
        return 2;
    }
    Walk walk;
    double best = 0;
    for (long run = 0, runs = std::atol(argv[2]); run < runs; ++run) {
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (long at = 0; at < walks; ++at) {
            walk.records = walk.bytes = 0;
            // The root may be given through a link, as the scan's may.
            walk_directory(AT_FDCWD, argv[1], 0, walk, 0);
        }
        clock_gettime(CLOCK_MONOTONIC, &end);
        double seconds =
            (double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9) /
            double(walks);
        if (run == 0 || seconds < best) best = seconds;
    }
    std::printf("%llu %llu %.9f\n", walk.records, walk.bytes, best);
    return 0;
}
