"""The slow-file-system section: a scan through slowfs (tests/slowfs), which
answers every request after half a millisecond, with the kernel's caches
off, as a network share does, against the scanners a user would pick
instead. BENCH_SLOW_ROOT names the tree that it passes through (default
/usr/share/doc).

Then the same tree through slowfs as it is and through slowfs listing no
types (every entry DT_UNKNOWN, as many FUSE and network file systems list
them), each against the limit of that mount: FINDS finds started together,
each over one of FINDS balanced parts of it, made as the scaling section
makes its parts, of whole subtrees of at most PART_ENTRIES entries. Then a
flat directory of FLAT_FILES files with types and without; the status
queries that a scan asks per regular file, counted by slowfs, against the
floor's one (bench/floor.cpp); and the most threads that a slow scan runs."""

import os
import sys
import tempfile
from pathlib import Path

from common import (
    ALL_CPUS,
    PROJECT,
    WORK,
    in_turn,
    record_figure,
    shown,
    table,
    verdict,
    watched,
)
from floor import floor_program, floor_walk
from scaling import balanced, find_over, listing_of, side_by_side, subtrees_of
from scans import (
    ALL_LABEL,
    FIND_LABEL,
    GDU_LABEL,
    SCANDIR_LABEL,
    command_scanners,
    note_missing_commands,
    ours,
    python_scandir,
)

import liborvane

sys.path.insert(0, str(PROJECT / "tests"))
import slowfs  # a fixture of the tests, free of pytest

SLOW_ROOT = os.environ.get("BENCH_SLOW_ROOT", "/usr/share/doc")
DELAY_US = 500
ROUNDS = 3  # each run takes seconds, and no cache makes a later run faster
FINDS = 64
PART_ENTRIES = 60
FLAT_FILES = 20_000
# Goals on all CPUs: the most that our scan may take of the limit, listed
# with types and without; of the flat directory with types, listed
# without; and the status queries per regular file with no types.
TYPED_LIMIT_GOAL, UNTYPED_LIMIT_GOAL = 0.93, 1.20
FLAT_GOAL = 1.3
QUERIES_GOAL = 1.0
# The requests that a status query of an entry makes of the server.
STATUS_REQUESTS = ("lookup", "getattr")

SCAN_ONCE = """
import sys, liborvane
print("scanning", flush=True)
print(liborvane.populate_data(sys.argv[1]), liborvane.get_file_count())
"""


def flat_tree() -> str:
    """One directory of FLAT_FILES small files, made once under WORK."""
    root = WORK / f"flat-{FLAT_FILES}"
    done = WORK / f"flat-{FLAT_FILES}.complete"
    if not done.exists():
        root.mkdir(parents=True, exist_ok=True)
        for number in range(FLAT_FILES):
            (root / f"file{number:05d}").write_bytes(b"x" * (number % 100))
        done.touch()
    return str(root)


def scan_whole(mount: Path, files: int | None = None) -> None:
    """Our scan of a mount on all CPUs, which must load all of it: `files`
    files where given. The check costs nothing beside the scan, and a scan
    through a mount that lists no types can take a minute, too long to make
    one more just to check it."""
    assert liborvane.populate_data(str(mount)) == 0, mount
    assert files is None or liborvane.get_file_count() == files


def limit_run(source: str, mount: Path, folder: str, name: str):
    """FINDS finds started together over balanced parts of `mount`, the
    parts made from `source`'s own tree, which the mount passes through."""
    parts = balanced(subtrees_of(source, PART_ENTRIES), FINDS)

    def through(path: str) -> str:
        return str(mount / os.path.relpath(path, source))

    commands = [
        find_over(listing_of(folder, f"{name}-{number}", [through(path) for path in part]))
        for number, part in enumerate(parts)
        if part
    ]
    return lambda: side_by_side(commands)


def against_the_limit() -> None:
    """Our scan on all CPUs against the limit of FINDS finds, through slowfs
    as it is and listing no types, in turn."""
    n = len(ALL_CPUS)
    source = os.path.realpath(SLOW_ROOT)
    with (
        slowfs.mounted(source, delay_us=DELAY_US) as typed,
        slowfs.mounted(source, delay_us=DELAY_US, no_types=True) as untyped,
        tempfile.TemporaryDirectory() as folder,
    ):
        runs = {}
        for kind, mount in (("types", typed), ("no types", untyped)):
            runs[f"ours, {kind}"] = lambda mount=mount: scan_whole(mount)
            runs[f"limit, {kind}"] = limit_run(source, mount, folder, kind.replace(" ", "-"))
        times = dict(in_turn(runs, ROUNDS))
    print(
        f"\n{shown(SLOW_ROOT)} through slowfs at {DELAY_US / 1000:g} ms a request on all {n} CPUs "
        f"against its limit, {FINDS} finds started together, each over one of {FINDS} balanced "
        f"parts of the mount (whole subtrees of at most {PART_ENTRIES} entries), best of "
        f"{ROUNDS} in turn"
    )
    print(f"  {'listing':<20}{'ours s':>10}{'limit s':>10}{'ours / limit':>14}")
    for kind, goal in (("types", TYPED_LIMIT_GOAL), ("no types", UNTYPED_LIMIT_GOAL)):
        ours_seconds, limit = times[f"ours, {kind}"], times[f"limit, {kind}"]
        ratio = ours_seconds / limit
        said = verdict(ratio, goal)
        print(f"  {kind:<20}{ours_seconds:>10.4f}{limit:>10.4f}{ratio:>14.2f}   {said}")


def flat_directory() -> None:
    """The flat directory through slowfs listing no types against the same
    with types, our scan on all CPUs, in turn."""
    root = flat_tree()
    with (
        slowfs.mounted(root, delay_us=DELAY_US) as typed,
        slowfs.mounted(root, delay_us=DELAY_US, no_types=True) as untyped,
    ):
        times = in_turn(
            {
                "liborvane, all CPUs, no types": lambda: scan_whole(untyped, FLAT_FILES),
                "liborvane, all CPUs, types": lambda: scan_whole(typed, FLAT_FILES),
            },
            ROUNDS,
        )
    table(
        f"A flat directory of {FLAT_FILES:,} files through slowfs at {DELAY_US / 1000:g} ms a "
        f"request, listed with no types and with types, on all {len(ALL_CPUS)} CPUs (best of "
        f"{ROUNDS} in turn)",
        times,
        {"liborvane, all CPUs, types": FLAT_GOAL},
    )


def requests_per_file() -> None:
    """The requests that a scan of the flat directory makes of slowfs, by
    kind, with types and without; its status queries per file are its
    status requests against those of the floor, which asks once per file.
    The counts do not depend on the delay, so the mounts answer at once."""
    root = flat_tree()
    program = floor_program()
    print(
        f"\nRequests to slowfs during a scan of the flat directory of {FLAT_FILES:,} files, ours "
        f"on all {len(ALL_CPUS)} CPUs, and the floor's, which makes one status query a file"
    )
    print(f"  {'listing, kind':<42}{'ours':>10}{'floor':>10}")
    for kind, no_types in (("types", False), ("no types", True)):
        with slowfs.mounted(root, no_types=no_types) as mount:
            before = slowfs.requests(mount)
            scan_whole(mount, FLAT_FILES)
            ours_made = slowfs.requests(mount) - before
            before = slowfs.requests(mount)
            assert floor_walk(program, str(mount))[0] == FLAT_FILES
            floor_made = slowfs.requests(mount) - before
        for name in sorted(set(ours_made) | set(floor_made)):
            print(f"  {f'{kind}, {name}':<42}{ours_made[name]:>10,}{floor_made[name]:>10,}")
        ours_status, floor_status = (
            sum(made[name] for name in STATUS_REQUESTS) for made in (ours_made, floor_made)
        )
        print(
            f"  {f'{kind}, lookups and attributes a file':<42}{ours_status / FLAT_FILES:>10.2f}"
            f"{floor_status / FLAT_FILES:>10.2f}"
        )
        # Judged as shown: the root's own requests are a few in 60,000.
        queries = round(ours_status / floor_status, 2)
        said = f"   {verdict(queries, QUERIES_GOAL)}" if no_types else ""
        print(f"  {f'{kind}, status queries a file':<42}{queries:>10.2f}{said}")


def most_threads() -> None:
    """The most threads seen in a fresh process while it scans the slow
    tree once on all CPUs, against the CPU count: its workers mostly wait,
    so it adds more of them than there are CPUs, up to 64."""
    with slowfs.mounted(SLOW_ROOT, delay_us=DELAY_US) as mount:
        said, most = watched([sys.executable, "-c", SCAN_ONCE, str(mount)])
    assert said.split()[0] == "0", said
    print(
        f"\nThe most threads of a process seen during a scan of {shown(SLOW_ROOT)} through slowfs "
        f"at {DELAY_US / 1000:g} ms a request, on {len(ALL_CPUS)} CPUs: {most} (the walk stops "
        f"adding workers at 64)"
    )


def bench_slow_fs() -> None:
    if (reason := slowfs.unavailable()) is not None:
        print(f"\n(slow file system skipped: {reason})")
        return
    note_missing_commands()
    with slowfs.mounted(SLOW_ROOT, delay_us=DELAY_US) as mount:
        root = str(mount)
        assert liborvane.populate_data(root) == 0, root
        count = liborvane.get_file_count()
        runs = {**ours(root), **command_scanners(root), SCANDIR_LABEL: lambda: python_scandir(root)}
        times = dict(in_turn(runs, ROUNDS))
    table(
        f"Scan of {shown(SLOW_ROOT)} through a file system that answers each request after "
        f"{DELAY_US / 1000:g} ms (best of {ROUNDS} in turn): {count:,} files, "
        f"{times[ALL_LABEL] / count * 1e6:.0f} us per file",
        list(times.items()),
        {GDU_LABEL: 0.60, FIND_LABEL: 0.30},
    )
    record_figure(f"{shown(SLOW_ROOT)}, {DELAY_US / 1000:g} ms a request", count, times)
    against_the_limit()
    flat_directory()
    requests_per_file()
    most_threads()


SECTIONS = {"slow": bench_slow_fs}
