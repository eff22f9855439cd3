"""The scan section: populate_data against the scanners a user would pick
instead, warm and cold, on BENCH_ROOT and on the generated trees.

A peer is one entry of `python_scanners` or `COMMANDS`; a condition is one
`measure` call in `bench_scans`; a section of its own goes into SECTIONS."""

import contextlib
import os
import shutil
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

from common import (
    GENERATED_FILES,
    LARGE_FILES,
    ONE_CPU,
    REPEAT,
    ROOT,
    can_drop_caches,
    confined_to,
    generated_tree,
    in_turn,
    record_figure,
    shown,
    table,
    verdict,
)

import liborvane

try:
    import scandir_rs
except ImportError:
    scandir_rs = None

ALL_LABEL, ONE_LABEL = "liborvane, all CPUs", "liborvane, one CPU"
SCANDIR_LABEL, WALK_LABEL = "python os.scandir loop", "python os.walk + os.stat"
RS_LABEL, RS_ONE_LABEL = "scandir-rs, threads", "scandir-rs, one CPU"
FIND_LABEL, FD_LABEL, GDU_LABEL = "find -type f -printf", "fd -u -t f -S +0b", "gdu -n -s -p -a"

# The command-line scanners, each made to stat every regular file: find
# printing sizes, fd (Debian names it fdfind) with a size filter that every
# file passes, and gdu's summary of apparent sizes. Label: (the names the
# binary may have, its arguments for a root).
COMMANDS = {
    FIND_LABEL: (["find"], lambda root: [root, "-type", "f", "-printf", "%P %s\n"]),
    FD_LABEL: (["fdfind", "fd"], lambda root: ["-u", "-t", "f", "-S", "+0b", ".", root]),
    GDU_LABEL: (["gdu"], lambda root: ["-n", "-s", "-p", "-a", root]),
}


def populate_on_one_cpu(root: str) -> None:
    with confined_to(ONE_CPU):
        liborvane.populate_data(root)


def python_scandir(root):
    """What a Python user writes: a stack of os.scandir listings. Names are
    str for a str root, bytes for a bytes root."""
    records = []
    separator = "/" if isinstance(root, str) else b"/"
    pending = [(root, root[:0])]
    while pending:
        directory, prefix = pending.pop()
        with os.scandir(directory) as listing:
            for entry in listing:
                if entry.is_dir(follow_symlinks=False):
                    pending.append((entry.path, prefix + entry.name + separator))
                elif entry.is_file():
                    records.append((prefix + entry.name, entry.stat().st_size))
    return records


def python_walk(root: str) -> list[tuple[str, int]]:
    records = []
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            with contextlib.suppress(OSError):
                records.append((os.path.relpath(path, root), os.stat(path).st_size))
    return records


def scandir_rs_collect(root: str) -> list[tuple[str, int]]:
    entries, _ = scandir_rs.Scandir(root, return_type=scandir_rs.ReturnType.Ext).collect()
    return [(entry.path, entry.st_size) for entry in entries if entry.is_file]


ONE_CPU_PROBE = """
import os, sys, time
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # its thread pool sizes itself by this
sys.path.insert(0, sys.argv[1])
from common import best_of, cold_once
from scans import scandir_rs_collect
run = lambda: scandir_rs_collect(sys.argv[2])
print(cold_once(run) if sys.argv[3] == "cold" else best_of(run, None, int(sys.argv[4])))
"""


def scandir_rs_on_one_cpu(root: str, cold: bool, repeat: int) -> float:
    """The time of scandir-rs in a child process confined to one CPU: the
    best of `repeat` warm runs, or one run from a cold cache."""
    here = str(Path(__file__).parent)
    done = subprocess.run(
        [sys.executable, "-c", ONE_CPU_PROBE, here, root, "cold" if cold else "warm", str(repeat)],
        capture_output=True,
        text=True,
        check=True,
    )
    return float(done.stdout)


def command_of(label: str) -> str | None:
    """The installed binary of a command-line scanner, or None."""
    names, _ = COMMANDS[label]
    return next(filter(None, map(shutil.which, names)), None)


def command_scanners(root: str) -> dict[str, Callable[[], object]]:
    """The command-line scanners that are installed, each over `root`."""
    runs = {}
    for label, (_, arguments) in COMMANDS.items():
        if (binary := command_of(label)) is not None:
            command = [binary, *arguments(root)]
            runs[label] = lambda command=command: subprocess.run(
                command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False
            )
    return runs


def note_missing_commands() -> None:
    missing = [COMMANDS[label][0][0] for label in COMMANDS if command_of(label) is None]
    if missing:
        print(
            f"\n({', '.join(missing)}: not installed, left out; make bench installs them as root)"
        )


def ours(root: str) -> dict[str, Callable[[], object]]:
    return {
        ALL_LABEL: lambda: liborvane.populate_data(root),
        ONE_LABEL: lambda: populate_on_one_cpu(root),
    }


def python_scanners(root: str, with_walk: bool) -> dict[str, Callable[[], object]]:
    runs = {SCANDIR_LABEL: lambda: python_scandir(root)}
    if with_walk:
        runs[WALK_LABEL] = lambda: python_walk(root)
    if scandir_rs is not None:
        runs[RS_LABEL] = lambda: scandir_rs_collect(root)
    return runs


def faster_of(times: dict[str, float], labels: list[str]) -> tuple[str, float] | None:
    present = [(label, times[label]) for label in labels if label in times]
    return min(present, key=lambda row: row[1]) if present else None


def goal_line(name: str, ours_seconds: float, seconds: float, goal: float) -> None:
    ratio = ours_seconds / seconds
    print(f"  {name:<44}{seconds:>10.4f}{ratio:>13.2f}   {verdict(ratio, goal)}")


def bench_scans() -> None:
    note_missing_commands()
    times_of = {}  # condition -> (files, times)

    def measure(condition, root, goals, *, cold=False, rounds=REPEAT, python=True, one=True):
        assert liborvane.populate_data(root) == 0, root
        count = liborvane.get_file_count()
        runs = ours(root) if one else {ALL_LABEL: ours(root)[ALL_LABEL]}
        runs.update(command_scanners(root))
        if python:
            runs.update(python_scanners(root, with_walk=not cold and count < 1_000_000))
        times = dict(in_turn(runs, rounds, cold=cold))
        if python and scandir_rs is not None:
            times[RS_ONE_LABEL] = (
                sorted(scandir_rs_on_one_cpu(root, True, 0) for _ in range(rounds))[rounds // 2]
                if cold
                else scandir_rs_on_one_cpu(root, False, rounds)
            )
        how = (
            f"cold (median of {rounds} runs in turn, each from a dropped cache)"
            if cold
            else f"warm (best of {rounds} in turn)"
        )
        table(
            f"Scan of {shown(root)}, {how}: {count:,} files, "
            f"{times[ALL_LABEL] / count * 1e9:.0f} ns per file",
            list(times.items()),
            goals,
        )
        times_of[condition] = (count, times)
        record_figure(f"{shown(root)}, {condition.split(', ')[-1]}", count, times)
        return times

    can_go_cold = can_drop_caches()
    small, large = generated_tree(GENERATED_FILES), generated_tree(LARGE_FILES)
    measure("root, warm", ROOT, {ONE_LABEL: 0.62, FIND_LABEL: 0.60, SCANDIR_LABEL: 0.8})
    if can_go_cold:
        cold = measure("root, cold", ROOT, {FIND_LABEL: 0.40}, cold=True)
        if (peer := faster_of(cold, [FD_LABEL, GDU_LABEL])) is not None:
            goal_line(
                f"the faster of fd and gdu ({peer[0].split()[0]})", cold[ALL_LABEL], peer[1], 0.55
            )
    else:
        print("\n(cold scans skipped: dropping the page cache needs root)")
    measure("small, warm", small, {})
    measure("large, warm", large, {}, rounds=min(REPEAT, 3))
    if can_go_cold:
        measure(
            "large, cold", large, {FIND_LABEL: 0.45}, cold=True, rounds=3, python=False, one=False
        )

    print(f"\nTime per file from {GENERATED_FILES:,} to {LARGE_FILES:,} files, warm")
    (small_count, small_times), (large_count, large_times) = (
        times_of["small, warm"],
        times_of["large, warm"],
    )
    for label, seconds in small_times.items():
        if label in large_times:
            growth = (large_times[label] / large_count) / (seconds / small_count)
            goal = f"   {verdict(growth, 1.2)}"
            print(f"  {label:<44}{growth:>10.2f}{goal if label == ALL_LABEL else ''}")
    if "root, cold" in times_of:
        warm, cold = times_of["root, warm"][1], times_of["root, cold"][1]
        print(f"\nCold against warm on {shown(ROOT)}")
        for label, seconds in cold.items():
            if label in warm:
                print(f"  {label:<44}{seconds / warm[label]:>10.2f}")


SECTIONS = {"scan": bench_scans}
