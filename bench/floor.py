"""The floor section: our scan on one CPU against the floor, the least that
any walk of the tree must ask the kernel for, on one thread and storing
nothing (bench/floor.cpp, which the bench compiles into BENCH_TMP). The time
of each, warm, on BENCH_ROOT and on the 2,000,000-file tree, after a check
that both find the same records and bytes; then the system calls of each,
counted by strace, on those trees and on the tree of 11 files."""

import gc
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import (
    ALL_CPUS,
    LARGE_FILES,
    ONE_CPU,
    REPEAT,
    ROOT,
    compiled,
    confined_to,
    generated_tree,
    shown,
    table,
    verdict,
)
from tiny import TINY_FILES, tiny_tree

import liborvane

OURS_LABEL, FLOOR_LABEL = "liborvane, one CPU", "floor, one thread"
# The most that our scan on one CPU may take of the floor's time, by tree.
ROOT_GOAL, LARGE_GOAL = 1.10, 1.08
# The most that a scan's file-system calls may be of the floor's, on
# BENCH_ROOT; and how many more than the floor's a call on the tree of 11
# files may make.
CALLS_GOAL = 1.05
TINY_MORE_CALLS = 1

# The calls that ask the file system something or handle its descriptors;
# every other call is shown apart (memory, threads, signals, the clock).
FILE_SYSTEM_CALLS = frozenset(
    {
        *("open", "openat", "openat2", "close", "close_range", "dup", "dup2", "dup3", "fcntl"),
        *("getdents", "getdents64", "lseek", "read", "pread64", "readv", "ioctl"),
        *("stat", "lstat", "fstat", "newfstatat", "statx", "statfs", "fstatfs"),
        *("readlink", "readlinkat", "access", "faccessat", "faccessat2"),
        *("getcwd", "chdir", "fchdir"),
    }
)

# Calls that do the same for a walk, shown in one row: status queries, opens.
SAME_ROW = (("newfstatat", "statx", "fstat", "stat", "lstat"), ("openat2", "openat", "open"))

# A fresh interpreter that imports the module and scans a root N times.
SCANS = """
import sys, liborvane
for _ in range(int(sys.argv[2])):
    liborvane.populate_data(sys.argv[1])
"""


def floor_program() -> str:
    return compiled("floor", (Path(__file__).parent / "floor.cpp").read_text())


def floor_walk(program: str, root: str, runs: int = 1, walks: int = 1) -> tuple[int, int, float]:
    """The floor's records, bytes and best time over `runs` walks of `root`,
    as the program measures it, without its process's start; with `walks`,
    the best mean of each run of so many walks in a row."""
    command = [program, root, str(runs), str(walks)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    records, total, seconds = done.stdout.split()
    return int(records), int(total), float(seconds)


def same_records(program: str, root: str) -> bool:
    """Whether our scan and the floor find the same records and bytes; says
    where they differ."""
    assert liborvane.populate_data(root) == 0, root
    ours = liborvane.get_file_count(), liborvane.get_total_bytes()
    floor = floor_walk(program, root)[:2]
    if ours != floor:
        print(
            f"\n  {shown(root)}: ours {ours[0]:,} records of {ours[1]:,} bytes, the floor "
            f"{floor[0]:,} of {floor[1]:,}: NOT THE SAME, the floor is not this scan's floor"
        )
    return ours == floor


def times_in_turn(program: str, root: str, rounds: int) -> dict[str, float]:
    """Our scan in this process and the floor's walk, both on one CPU, in
    turn: the best of `rounds` after a round of warm-up."""
    ours, floor = [], []
    with confined_to(ONE_CPU):  # the floor's process inherits it
        for _ in range(rounds + 1):
            gc.collect()
            started = time.perf_counter()
            liborvane.populate_data(root)
            ours.append(time.perf_counter() - started)
            floor.append(floor_walk(program, root)[2])
    return {OURS_LABEL: min(ours[1:]), FLOOR_LABEL: min(floor[1:])}


def calls_of(command: list[str], cpus) -> dict[str, tuple[int, int]]:
    """The calls and failures of each system call that `command` and every
    thread and child of it make, from strace -c -f, run on `cpus`."""
    with tempfile.NamedTemporaryFile(mode="r") as summary, confined_to(cpus):
        subprocess.run(
            ["strace", "-c", "-f", "-o", summary.name, *command],
            stdout=subprocess.DEVNULL,
            check=True,
        )
        lines = summary.read().splitlines()
    # Rows of "% time, seconds, usecs/call, calls, [errors,] syscall".
    calls = {}
    for line in lines:
        fields = line.split()
        if len(fields) in (5, 6) and fields[3].isdigit() and fields[-1] != "total":
            calls[fields[-1]] = (int(fields[3]), int(fields[4]) if len(fields) == 6 else 0)
    return calls


def less(run: dict[str, tuple[int, int]], start: dict[str, tuple[int, int]]):
    """What `run` made beyond `start`, call by call."""
    return {
        name: (calls - start.get(name, (0, 0))[0], errors - start.get(name, (0, 0))[1])
        for name, (calls, errors) in run.items()
        if (calls, errors) != start.get(name, (0, 0))
    }


def file_system(row: str) -> bool:
    return row.split(" / ")[0] in FILE_SYSTEM_CALLS


def failing(errors: int) -> str:
    return f"{errors:>10,}" if errors else f"{'':>10}"


def in_rows(ours: dict, floor: dict) -> tuple[dict, dict]:
    """Both runs' calls with each group of SAME_ROW in one row, named by the
    calls of it that either made: "newfstatat / statx"."""
    for group in SAME_ROW:
        present = [name for name in group if name in ours or name in floor]
        if len(present) < 2:
            continue
        label = " / ".join(present)
        for calls in (ours, floor):
            taken = [calls.pop(name, (0, 0)) for name in present]
            calls[label] = (sum(c for c, _ in taken), sum(e for _, e in taken))
    return ours, floor


def calls_table(title: str, ours: dict, floor: dict) -> tuple[int, int]:
    """Prints both runs' calls, the file system's first; returns the totals
    of the file system's."""
    ours, floor = in_rows(dict(ours), dict(floor))
    print(f"\n{title}")
    print(f"  {'':<24}{'ours':>10}{'failing':>10}{'floor':>10}{'failing':>10}")
    names = sorted(
        set(ours) | set(floor),
        key=lambda name: (not file_system(name), -ours.get(name, (0, 0))[0], name),
    )
    totals = [0, 0]
    shown_others = False
    for name in names:
        if not file_system(name) and not shown_others:
            print(f"  {'file-system calls':<24}{totals[0]:>10,}{'':>10}{totals[1]:>10,}")
            print("  other calls")
            shown_others = True
        (ours_calls, ours_errors), (floor_calls, floor_errors) = (
            ours.get(name, (0, 0)),
            floor.get(name, (0, 0)),
        )
        if file_system(name):
            totals[0] += ours_calls
            totals[1] += floor_calls
        print(
            f"  {name:<24}{ours_calls:>10,}{failing(ours_errors)}{floor_calls:>10,}"
            f"{failing(floor_errors)}"
        )
    if not shown_others:
        print(f"  {'file-system calls':<24}{totals[0]:>10,}{'':>10}{totals[1]:>10,}")
    return totals[0], totals[1]


def calls_compared(program: str, root: str, cpus, runs: int, title: str) -> tuple[int, int]:
    """The system calls of `runs` scans of `root` less those of one scan
    fewer, ours in a fresh interpreter that imports the module and the
    floor's in its program, both on `cpus`; prints them under `title` and
    returns the file system's totals, ours and the floor's."""
    ours_command = [sys.executable, "-c", SCANS, root]
    floor_command = [program, root]
    ours, floor = (
        less(calls_of([*command, str(runs)], cpus), calls_of([*command, str(runs - 1)], cpus))
        for command in (ours_command, floor_command)
    )
    return calls_table(title, ours, floor)


def scan_calls(program: str, root: str, label: str, goal: float | None) -> None:
    """One scan's system calls on one CPU against one walk of the floor's,
    each less what its process makes when it walks nothing: the
    interpreter's start and the module's import for ours, the program's
    start for the floor."""
    ours_total, floor_total = calls_compared(
        program,
        root,
        ONE_CPU,
        1,
        f"System calls of one scan of {label} on one CPU against the floor's (strace -c -f, "
        f"less what a process that scans nothing makes)",
    )
    said = f"   {verdict(ours_total / floor_total, goal)}" if goal is not None else ""
    print(f"  {'ours / floor, file system':<44}{ours_total / floor_total:>10.2f}{said}")


def tiny_calls(program: str) -> None:
    """The system calls of one call on the tree of 11 files, on all CPUs,
    as the tiny section times them: a process that scans it twice less one
    that scans it once, so that nothing of a first call's set-up counts;
    the floor's the same way."""
    ours_total, floor_total = calls_compared(
        program,
        tiny_tree(),
        ALL_CPUS,
        2,
        f"System calls of a scan of the tree of {TINY_FILES} files on all {len(ALL_CPUS)} CPUs, "
        f"a call after the first, against the floor's second walk (strace -c -f)",
    )
    more = ours_total - floor_total
    print(
        f"  {'file-system calls more than the floor':<44}{more:>10}   "
        f"{verdict(more, TINY_MORE_CALLS, shown_as='d')}"
    )


def bench_floor() -> None:
    program = floor_program()
    large = generated_tree(LARGE_FILES)
    trees = [(ROOT, shown(ROOT), ROOT_GOAL), (large, f"{LARGE_FILES:,} files", LARGE_GOAL)]
    for root, _, goal in trees:
        if not same_records(program, root):
            continue
        count = liborvane.get_file_count()
        times = times_in_turn(program, root, REPEAT)
        table(
            f"Scan of {shown(root)} on one CPU against the floor, warm (best of {REPEAT} in "
            f"turn): {count:,} files, the same records and bytes",
            list(times.items()),
            {FLOOR_LABEL: goal},
        )
    if shutil.which("strace") is None:
        print("\n(system calls skipped: strace is not installed; make bench installs it as root)")
        return
    print(
        "\n(under strace every call waits on the tracer, so the scan adds workers as it does "
        "for a slow file system: the other calls show them)"
    )
    for root, label, _ in trees:
        scan_calls(program, root, label, goal=CALLS_GOAL if root == ROOT else None)
    tiny_calls(program)


SECTIONS = {"floor": bench_floor}
