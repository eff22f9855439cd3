"""Benchmarks of liborvane against what a Python user would write instead.

    python bench/run.py            # all sections
    python bench/run.py scan sort  # some of them: scan, lines, sort, memory

Every figure is the best of several runs after a warm-up, but for cold scans,
which take turns and give the median of their runs. The machine may be
shared and noisy: only ratios taken within one run mean anything. Set
BENCH_ROOT to scan another tree than /usr, BENCH_TMP for where the generated
trees (200,000 and 2,000,000 files) and the text file are kept between runs
(default /tmp/orvane-bench). Cold scans drop the page cache before each run,
which needs root; they are skipped otherwise.
"""

import contextlib
import gc
import os
import platform
import shutil
import statistics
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

GENERATED_FILES = 200_000
TEXT_BYTES = 500 * 2**20


def best_of(
    run: Callable[[], object], setup: Callable[[], object] | None = None, repeat: int = REPEAT
) -> float:
    """Best wall time of `repeat` runs after one warm-up; setup runs untimed before each."""
    times = []
    for _ in range(repeat + 1):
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

ALL_CPUS = os.sched_getaffinity(0)
ONE_CPU = {min(ALL_CPUS)}


@contextlib.contextmanager
def confined_to(cpus):
    """The calling thread's affinity mask, which populate_data sizes its workers by."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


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


def drop_caches() -> None:
    """Empties the page, dentry and inode caches, so that the next scan reads
    the disk (root only)."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3")


def can_drop_caches() -> bool:
    try:
        drop_caches()
    except OSError:
        return False
    return True


ONE_CPU_PROBE = """
import os, sys, time
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # its thread pool sizes itself by this
sys.path.insert(0, sys.argv[1])
from run import best_of, cold_once, scandir_rs_collect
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


def cold_once(run: Callable[[], object]) -> float:
    """The wall time of one run from a cold cache."""
    drop_caches()
    started = time.perf_counter()
    run()
    return time.perf_counter() - started


def generated_tree(files: int) -> str:
    """A tree of `files` files, 100 to a directory and 100 directories to a
    group, made once and kept under WORK."""
    root = WORK / f"tree-{files}"
    done = WORK / f"tree-{files}.complete"
    if not done.exists():
        shutil.rmtree(root, ignore_errors=True)
        print(f"(generating {files:,} files in {root} once)", flush=True)
        per_directory = 100
        for d in range(files // per_directory):
            directory = root / f"group{d // 100:03d}" / f"dir{d:05d}"
            directory.mkdir(parents=True)
            for f in range(per_directory):
                fd = os.open(directory / f"file{f:03d}.dat", os.O_WRONLY | os.O_CREAT, 0o644)
                os.ftruncate(fd, (d * per_directory + f) % 4099)
                os.close(fd)
        done.touch()
    return str(root)


LARGE_FILES = 2_000_000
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
            title = f"Scan of {root}, cold (median of {repeat} runs, each from a dropped cache)"
        else:
            times = warm_times(root, repeat, with_walk=count < 1_000_000)
            title = f"Scan of {root}, warm"
        scan_table(title, count, times, goals)
        figures[f"{root}, {condition}"] = (count, times)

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
        figures[f"{small}, warm"],
        figures[f"{large}, warm"],
    )
    for label, seconds in small_times.items():
        if label in large_times:
            growth = (large_times[label] / large_count) / (seconds / small_count)
            goal = f"   goal <= 1.20: {'met' if growth <= 1.2 else 'MISSED'}"
            print(f"  {label:<44}{growth:>10.2f}{goal if label == ALL_LABEL else ''}")
    if f"{ROOT}, cold" in figures:
        usr_warm, usr_cold = figures[f"{ROOT}, warm"][1], figures[f"{ROOT}, cold"][1]
        print(f"\nCold against warm on {ROOT}")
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
        bars = axis.barh(positions, per_file, height, label=condition.replace(str(WORK) + "/", ""))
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
    print(f"\n(chart written to {path})")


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
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak starts again from what is resident now
resident_before = kib("VmRSS")
if sys.argv[1] == "liborvane":
    liborvane.populate_data(root)
    count = liborvane.get_file_count()
else:
    sys.path.insert(0, sys.argv[3])
    from run import python_scandir
    records = python_scandir(os.fsencode(root))
    held = (records, {name: size for name, size in records})
    count = len(records)
print(count, (kib("VmHWM") - resident_before) * 1024, (kib("VmRSS") - resident_before) * 1024)
"""


def memory_of(kind: str, root: str) -> tuple[int, int, int]:
    """Records, peak and held bytes of a scan in a fresh process, each
    against what the process held before it."""
    out = subprocess.run(
        [sys.executable, "-c", MEMORY_PROBE, kind, root, str(Path(__file__).parent)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    count, peak, held = map(int, out)
    return count, peak, held


def bench_memory() -> None:
    print(f"\nMemory per record after scanning {ROOT}")
    print(f"  {'':<44}{'peak B':>10}{'held B':>10}")
    figures = {}
    for kind in ("liborvane", "python"):
        count, peak, held = memory_of(kind, ROOT)
        figures[kind] = peak / count
        label = "liborvane store" if kind == "liborvane" else "python list of (bytes, int) + dict"
        print(f"  {label:<44}{peak / count:>10.0f}{held / count:>10.0f}")
    verdict = "met" if figures["liborvane"] < figures["python"] else "MISSED"
    print(f"  goal: below the Python figure: {verdict}")

    root = generated_tree(LARGE_FILES)
    count, peak, held = memory_of("liborvane", root)
    ratio = peak / held
    print(f"\nPeak of a scan of {count:,} files against what the store holds afterwards")
    print(f"  {'held MiB':>10}{'peak MiB':>10}{'peak / held':>13}")
    print(f"  {held / 2**20:>10.0f}{peak / 2**20:>10.0f}{ratio:>13.2f}", end="")
    print(f"   goal <= 1.30: {'met' if ratio <= 1.3 else 'MISSED'}")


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
