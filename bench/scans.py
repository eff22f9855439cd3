"""The scan section: populate_data against the scanners a Python user would
pick instead, warm and cold, on BENCH_ROOT and on the generated trees.

A peer is one entry of `scanners`; a condition is one `measure` call in
`bench_scans`; a section of its own goes into SECTIONS."""

import contextlib
import os
import statistics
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
    best_of,
    can_drop_caches,
    cold_once,
    confined_to,
    generated_tree,
    shown,
    table,
)

import liborvane

try:
    import scandir_rs
except ImportError:
    scandir_rs = None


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


def find_printf(root: str) -> None:
    subprocess.run(
        ["find", root, "-type", "f", "-printf", "%P %s\n"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        check=False,
    )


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


ALL_LABEL, ONE_LABEL = "liborvane, all CPUs", "liborvane, one CPU"
FIND_LABEL, SCANDIR_LABEL = "find -type f -printf", "python os.scandir loop"
RS_LABEL, RS_ONE_LABEL = "scandir-rs, threads", "scandir-rs, one CPU"


def scanners(root: str, with_walk: bool) -> dict[str, Callable[[], object]]:
    runs = {
        ALL_LABEL: lambda: liborvane.populate_data(root),
        ONE_LABEL: lambda: populate_on_one_cpu(root),
        FIND_LABEL: lambda: find_printf(root),
        SCANDIR_LABEL: lambda: python_scandir(root),
    }
    if with_walk:
        runs["python os.walk + os.stat"] = lambda: python_walk(root)
    if scandir_rs is not None:
        runs[RS_LABEL] = lambda: scandir_rs_collect(root)
    return runs


def warm_times(root: str, repeat: int, with_walk: bool) -> dict[str, float]:
    """The best time of each scanner over `root`."""
    times = {label: best_of(run, None, repeat) for label, run in scanners(root, with_walk).items()}
    if scandir_rs is not None:
        times[RS_ONE_LABEL] = scandir_rs_on_one_cpu(root, False, repeat)
    return times


def cold_times(root: str, rounds: int) -> dict[str, float]:
    """The median time of each scanner over `root` from a cold cache. The
    scanners take turns, round after round, as a cold run's time varies
    much more than a warm one's and drifts with what the host caches."""
    samples: dict[str, list[float]] = {}
    for _ in range(rounds):
        for label, run in scanners(root, with_walk=False).items():
            samples.setdefault(label, []).append(cold_once(run))
        if scandir_rs is not None:
            samples.setdefault(RS_ONE_LABEL, []).append(scandir_rs_on_one_cpu(root, True, 0))
    return {label: statistics.median(times) for label, times in samples.items()}


def scan_table(title: str, count: int, times: dict[str, float], goals: dict) -> None:
    ours = times[ALL_LABEL]
    table(
        f"{title}: {count:,} files, {ours / count * 1e9:.0f} ns per file",
        list(times.items()),
        goals,
    )


def bench_scans() -> None:
    figures = {}  # condition -> (files, times)

    def measure(condition: str, root: str, goals: dict, cold=False, repeat=REPEAT) -> None:
        assert liborvane.populate_data(root) == 0, root
        count = liborvane.get_file_count()
        if cold:
            times = cold_times(root, repeat)
            title = (
                f"Scan of {shown(root)}, cold (median of {repeat} runs, each from a dropped cache)"
            )
        else:
            times = warm_times(root, repeat, with_walk=count < 1_000_000)
            title = f"Scan of {shown(root)}, warm"
        scan_table(title, count, times, goals)
        figures[f"{shown(root)}, {condition}"] = (count, times)

    measure("warm", ROOT, {ONE_LABEL: 0.70, FIND_LABEL: 0.75, SCANDIR_LABEL: 0.8})
    if can_drop_caches():
        measure("cold", ROOT, {FIND_LABEL: 0.75}, cold=True)
    else:
        print("\n(cold scans skipped: dropping the page cache needs root)")
    small, large = generated_tree(GENERATED_FILES), generated_tree(LARGE_FILES)
    measure("warm", small, {})
    measure("warm", large, {}, repeat=min(REPEAT, 3))

    print(f"\nTime per file from {GENERATED_FILES:,} to {LARGE_FILES:,} files")
    (small_count, small_times), (large_count, large_times) = (
        figures[f"{shown(small)}, warm"],
        figures[f"{shown(large)}, warm"],
    )
    for label, seconds in small_times.items():
        if label in large_times:
            growth = (large_times[label] / large_count) / (seconds / small_count)
            goal = f"   goal <= 1.20: {'met' if growth <= 1.2 else 'MISSED'}"
            print(f"  {label:<44}{growth:>10.2f}{goal if label == ALL_LABEL else ''}")
    root = shown(ROOT)
    if f"{root}, cold" in figures:
        usr_warm, usr_cold = figures[f"{root}, warm"][1], figures[f"{root}, cold"][1]
        print(f"\nCold against warm on {root}")
        for label, seconds in usr_cold.items():
            print(f"  {label:<44}{seconds / usr_warm[label]:>10.2f}")
    draw_scan_chart(figures)


def draw_scan_chart(figures: dict[str, tuple[int, dict[str, float]]]) -> None:
    """Time per file of each scanner under each condition, on one axis."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\n(chart skipped: matplotlib is not installed)")
        return
    scanners = [label for label in next(iter(figures.values()))[1] if "os.walk" not in label]
    conditions = list(figures)
    height = 0.8 / len(conditions)
    figure, axis = plt.subplots(figsize=(9, 1.2 + 0.55 * len(scanners) * len(conditions) / 2))
    for number, condition in enumerate(conditions):
        count, times = figures[condition]
        positions = [i + number * height for i in range(len(scanners))]
        per_file = [times.get(label, 0) / count * 1e9 for label in scanners]
        bars = axis.barh(positions, per_file, height, label=condition.replace("BENCH_TMP/", ""))
        axis.bar_label(bars, fmt="%.0f", padding=3, fontsize="x-small")
    axis.set_yticks([i + height * (len(conditions) - 1) / 2 for i in range(len(scanners))])
    axis.set_yticklabels(scanners)
    axis.invert_yaxis()
    axis.set_xlabel("nanoseconds per file (shorter is faster)")
    axis.margins(x=0.08)
    axis.set_title("Scanning a tree: time per file")
    axis.legend(loc="upper right", fontsize="small")
    axis.grid(axis="x", alpha=0.3)
    figure.tight_layout()
    path = Path(__file__).parent / "scan-times.png"
    figure.savefig(path, dpi=110)
    print(f"\n(chart written to {shown(path)})")


SECTIONS = {"scan": bench_scans}
