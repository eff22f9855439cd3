"""Benchmarks of liborvane against what a Python user would write instead.

    python bench/run.py            # all sections
    python bench/run.py scan sort  # some of them: scan, lines, sort, memory

Every figure is the best of several runs after a warm-up. The machine may be
shared and noisy: only ratios taken within one run mean anything. Set
BENCH_ROOT to scan another tree than /usr, BENCH_TMP for where the generated
tree and text file are kept between runs (default /tmp/orvane-bench).
"""

import contextlib
import gc
import os
import platform
import shutil
import subprocess
import sys
import time
from collections.abc import Callable
from operator import itemgetter
from pathlib import Path

import liborvane

try:
    import scandir_rs
except ImportError:
    scandir_rs = None

ROOT = os.environ.get("BENCH_ROOT", "/usr")
WORK = Path(os.environ.get("BENCH_TMP", "/tmp/orvane-bench"))
REPEAT = int(os.environ.get("BENCH_REPEAT", "5"))

GENERATED_DIRECTORIES = 2_000
GENERATED_FILES = 200_000
TEXT_BYTES = 500 * 2**20


def best_of(run: Callable[[], object], setup: Callable[[], object] | None = None) -> float:
    """Best wall time of REPEAT runs after one warm-up; setup runs untimed before each."""
    times = []
    for _ in range(REPEAT + 1):
        if setup is not None:
            setup()
        gc.collect()
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return min(times[1:])


def table(title: str, rows: list[tuple[str, float]], goals: dict[str, float] | None = None) -> None:
    """Prints times and their ratio to the first row, and whether each goal
    (the most that liborvane's time may be, as a fraction of a row's) holds."""
    goals = goals or {}
    ours = rows[0][1]
    print(f"\n{title}")
    print(f"  {'':<44}{'seconds':>10}{'ours / this':>13}")
    for name, seconds in rows:
        ratio = ours / seconds
        verdict = ""
        if name in goals:
            verdict = f"   goal <= {goals[name]:.2f}: {'met' if ratio <= goals[name] else 'MISSED'}"
        print(f"  {name:<44}{seconds:>10.4f}{ratio:>13.2f}{verdict}")


# Scans -----------------------------------------------------------------------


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
from run import best_of, scandir_rs_collect
print(best_of(lambda: scandir_rs_collect(sys.argv[2])))
"""


def scandir_rs_on_one_cpu(root: str) -> float:
    """Best time of scandir-rs in a child process confined to one CPU."""
    done = subprocess.run(
        [sys.executable, "-c", ONE_CPU_PROBE, str(Path(__file__).parent), root],
        capture_output=True,
        text=True,
        check=True,
    )
    return float(done.stdout)


def generated_tree() -> str:
    root = WORK / "tree"
    done = WORK / "tree.complete"
    if not done.exists():
        shutil.rmtree(root, ignore_errors=True)
        print(f"(generating {GENERATED_FILES:,} files in {root} once)", flush=True)
        per_directory = GENERATED_FILES // GENERATED_DIRECTORIES
        for d in range(GENERATED_DIRECTORIES):
            directory = root / f"group{d // 100:02d}" / f"dir{d:04d}"
            directory.mkdir(parents=True)
            for f in range(per_directory):
                fd = os.open(directory / f"file{f:03d}.dat", os.O_WRONLY | os.O_CREAT, 0o644)
                os.ftruncate(fd, (d * per_directory + f) % 4099)
                os.close(fd)
        done.touch()
    return str(root)


def bench_scans() -> None:
    for root in (ROOT, generated_tree()):
        bench_scan(root)


def bench_scan(root: str) -> None:
    assert liborvane.populate_data(root) == 0, root
    count = liborvane.get_file_count()
    rows = [
        ("liborvane.populate_data", best_of(lambda: liborvane.populate_data(root))),
        ("python os.scandir loop", best_of(lambda: python_scandir(root))),
        ("python os.walk + os.stat", best_of(lambda: python_walk(root))),
        ("find -type f -printf", best_of(lambda: find_printf(root))),
    ]
    if scandir_rs is not None:
        rows.append(
            ("scandir-rs Scandir.collect (threads)", best_of(lambda: scandir_rs_collect(root)))
        )
        rows.append(("scandir-rs Scandir.collect (one CPU)", scandir_rs_on_one_cpu(root)))
    ours = rows[0][1]
    table(
        f"Scan of {root}: {count:,} files, {ours / count * 1e9:.0f} ns per file",
        rows,
        {"python os.scandir loop": 0.8, "find -type f -printf": 1.3} if root == ROOT else None,
    )


# Line counting -----------------------------------------------------------------


def text_file() -> str:
    path = WORK / "text.txt"
    if not path.exists() or path.stat().st_size != TEXT_BYTES:
        WORK.mkdir(parents=True, exist_ok=True)
        lines = b"".join(
            b"%d %s\n" % (i, b"lorem ipsum dolor sit amet "[: i % 27]) for i in range(60_000)
        )
        block = (lines * (2**20 // len(lines) + 1))[: 2**20]
        with open(path, "wb") as handle:
            for _ in range(TEXT_BYTES // len(block)):
                handle.write(block)
    return str(path)


def python_count(path: str) -> int:
    count = 0
    last = b"\n"
    with open(path, "rb") as handle:
        while chunk := handle.read(2**20):
            count += chunk.count(b"\n")
            last = chunk[-1:]
    return count + (last != b"\n")


def bench_lines() -> None:
    path = text_file()
    expected = python_count(path)
    assert liborvane.line_count(path) == expected
    table(
        f"line_count of a {TEXT_BYTES // 2**20} MiB text file ({expected:,} lines)",
        [
            ("liborvane.line_count", best_of(lambda: liborvane.line_count(path))),
            (
                "wc -l",
                best_of(lambda: subprocess.run(["wc", "-l", path], stdout=subprocess.DEVNULL)),
            ),
            ("python bytes.count in 1 MiB chunks", best_of(lambda: python_count(path))),
        ],
        {"wc -l": 1.15},
    )


# Sorts and listing -------------------------------------------------------------


def sort_table(key: str, ours, undo, start_from: list, key_index: int, goal: float) -> None:
    """Times one sort of the store, each run starting from the other key's
    order, against sorted() on the same records in the same order."""
    other = "name" if key == "size" else "size"
    python = f"python sorted(key={key})"
    table(
        f"Sort by {key} of {len(start_from):,} records, from {other} order",
        [
            (f"liborvane.{ours.__name__}", best_of(ours, undo)),
            (python, best_of(lambda: sorted(start_from, key=itemgetter(key_index)))),
        ],
        {python: goal},
    )


def bench_sorts() -> None:
    assert liborvane.populate_data(ROOT) == 0
    count = liborvane.get_file_count()
    sizes = [liborvane.get_file_size(i) for i in range(count)]
    records = list(zip(map(os.fsencode, liborvane.get_files()), sizes, strict=True))
    by_name = sorted(records, key=itemgetter(0))
    by_size = sorted(records, key=itemgetter(1))
    sort_table("size", liborvane.sort_file_on_byte, liborvane.sort_file_on_name, by_name, 1, 0.5)
    sort_table("name", liborvane.sort_file_on_name, liborvane.sort_file_on_byte, by_size, 0, 1.0)

    names = list(zip(liborvane.get_files(), sizes, strict=True))
    table(
        f"List of {count:,} names",
        [
            ("liborvane.get_files", best_of(liborvane.get_files)),
            (
                "python [get_file_name(i) for i in ...]",
                best_of(lambda: [liborvane.get_file_name(i) for i in range(count)]),
            ),
            ("python [name for name, _ in records]", best_of(lambda: [name for name, _ in names])),
        ],
    )


# Memory ------------------------------------------------------------------------

MEMORY_PROBE = """
import os, sys
def kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
root = sys.argv[2]
import liborvane
held = None
peak_before, resident_before = kib("VmHWM"), kib("VmRSS")
if sys.argv[1] == "liborvane":
    liborvane.populate_data(root)
    count = liborvane.get_file_count()
else:
    sys.path.insert(0, sys.argv[3])
    from run import python_scandir
    records = python_scandir(os.fsencode(root))
    held = (records, {name: size for name, size in records})
    count = len(records)
print(count, (kib("VmHWM") - peak_before) * 1024, (kib("VmRSS") - resident_before) * 1024)
"""


def bench_memory() -> None:
    print(f"\nMemory per record after scanning {ROOT}")
    print(f"  {'':<44}{'peak B':>10}{'held B':>10}")
    figures = {}
    for kind in ("liborvane", "python"):
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_PROBE, kind, ROOT, str(Path(__file__).parent)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.split()
        count, peak, held = map(int, out)
        figures[kind] = peak / count
        label = "liborvane store" if kind == "liborvane" else "python list of (bytes, int) + dict"
        print(f"  {label:<44}{peak / count:>10.0f}{held / count:>10.0f}")
    verdict = "met" if figures["liborvane"] < figures["python"] else "MISSED"
    print(f"  goal: below the Python figure: {verdict}")


SECTIONS = {"scan": bench_scans, "lines": bench_lines, "sort": bench_sorts, "memory": bench_memory}


def main() -> None:
    chosen = sys.argv[1:] or list(SECTIONS)
    print(f"liborvane benchmarks, best of {REPEAT} after a warm-up")
    print(
        f"machine: {platform.machine()}, {os.cpu_count()} cores, {platform.platform()}, "
        f"Python {platform.python_version()}"
    )
    for name in chosen:
        SECTIONS[name]()


if __name__ == "__main__":
    main()
