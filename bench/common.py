"""What every section of the benchmark shares: its settings, timing, the
table it prints, CPU confinement, cold caches and the generated trees."""

import contextlib
import gc
import os
import shutil
import statistics
import subprocess
import time
from collections.abc import Callable
from pathlib import Path

ROOT = os.environ.get("BENCH_ROOT", "/usr")
WORK = Path(os.environ.get("BENCH_TMP", "/tmp/orvane-bench"))
REPEAT = int(os.environ.get("BENCH_REPEAT", "5"))

GENERATED_FILES = 200_000
LARGE_FILES = 2_000_000

ALL_CPUS = os.sched_getaffinity(0)
ONE_CPU = {min(ALL_CPUS)}

PROJECT = Path(__file__).resolve().parent.parent


def shown(path) -> str:
    """A path as the benchmark prints it, which says nothing of the machine
    it ran on: below BENCH_TMP by that setting's name, below the project
    relative to it, and any other path (BENCH_ROOT's) as it was given."""
    path = Path(path)
    for base, name in ((WORK, "BENCH_TMP"), (PROJECT, "")):
        with contextlib.suppress(ValueError):
            relative = path.resolve().relative_to(base.resolve())
            return str(Path(name) / relative) if name else str(relative)
    return str(path)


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


def in_turn(
    runs: dict[str, Callable[[], object]],
    rounds: int = REPEAT,
    cold: bool = False,
    setup: Callable[[], object] | None = None,
):
    """The time of each run, the runs taking turns round after round, so
    that a burst of load on a shared machine meets them all alike: the best
    of `rounds` after a round of warm-up, or, cold, the median of `rounds`
    runs, each from a dropped page cache; setup runs untimed before each
    warm run. Returns (label, seconds) rows."""
    samples: dict[str, list[float]] = {label: [] for label in runs}
    for round_ in range(rounds if cold else rounds + 1):
        for label, run in runs.items():
            if cold:
                samples[label].append(cold_once(run))
                continue
            if setup is not None:
                setup()
            gc.collect()
            started = time.perf_counter()
            run()
            if round_ > 0:
                samples[label].append(time.perf_counter() - started)
    pick = statistics.median if cold else min
    return [(label, pick(times)) for label, times in samples.items()]


def verdict(value: float, goal: float, at_least: bool = False, shown_as: str = ".2f") -> str:
    """Whether a figure meets its goal, in the words every section prints:
    "goal <= 0.60: met" for a figure that may be at most its goal, "goal >=
    0.95: MISSED" for one that must reach it."""
    met = value >= goal if at_least else value <= goal
    return f"goal {'>=' if at_least else '<='} {goal:{shown_as}}: {'met' if met else 'MISSED'}"


def table(title: str, rows: list[tuple[str, float]], goals: dict[str, float] | None = None) -> None:
    """Prints times and their ratio to the first row, and whether each goal
    (the most that liborvane's time may be, as a fraction of a row's) holds."""
    goals = goals or {}
    ours = rows[0][1]
    # Times below a hundredth of a second read best in microseconds.
    unit, scale = ("us", 1e6) if max(seconds for _, seconds in rows) < 0.01 else ("seconds", 1)
    print(f"\n{title}")
    print(f"  {'':<44}{unit:>10}{'ours / this':>13}")
    for name, seconds in rows:
        ratio = ours / seconds
        said = f"   {verdict(ratio, goals[name])}" if name in goals else ""
        print(f"  {name:<44}{seconds * scale:>10.4f}{ratio:>13.2f}{said}")


def first_cpus(k: int) -> list[int]:
    """The first k of the CPUs that the bench may use."""
    return sorted(ALL_CPUS)[:k]


def cpu_list(cpus) -> str:
    """CPUs as taskset's -c and the bench's children take them: "0,1,2"."""
    return ",".join(map(str, sorted(cpus)))


@contextlib.contextmanager
def confined_to(cpus):
    """The calling thread's affinity mask, which populate_data sizes its workers by."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def threads_of(pid: int) -> int:
    """The threads that process `pid` has now, or 0 once it has ended."""
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0


def watched(command: list[str]) -> tuple[str, int]:
    """Runs `command`, a child that prints "scanning" before the call to
    watch; returns what it printed after that and the most threads that it
    was seen with from then until it ended, looked at every millisecond."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "scanning\n"
        most = 0
        while child.poll() is None:
            most = max(most, threads_of(child.pid))
            time.sleep(0.001)
        said = child.stdout.read()
        assert child.returncode == 0, f"{command[:3]} ended with {child.returncode}"
        return said, most
    finally:
        child.kill()
        child.wait()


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


def cold_once(run: Callable[[], object]) -> float:
    """The wall time of one run from a cold cache."""
    drop_caches()
    started = time.perf_counter()
    run()
    return time.perf_counter() - started


def compiled(name: str, source: str) -> str:
    """A program of the bench from its C++ source, compiled once into WORK by
    the compiler that builds the module (CXX, else c++), and again whenever
    the source changed."""
    WORK.mkdir(parents=True, exist_ok=True)
    program, kept = WORK / name, WORK / f"{name}.cpp"
    if not program.exists() or not kept.exists() or kept.read_text() != source:
        kept.write_text(source)
        compiler = os.environ.get("CXX", "c++")
        try:
            subprocess.run([compiler, "-O2", "-Wall", "-Wextra", "-o", program, kept], check=True)
        except subprocess.CalledProcessError:
            kept.unlink()  # so that the next run compiles it again
            raise
    return str(program)


def generated_tree(files: int) -> str:
    """A tree of `files` files, 100 to a directory and 100 directories to a
    group, made once and kept under WORK."""
    root = WORK / f"tree-{files}"
    done = WORK / f"tree-{files}.complete"
    if not done.exists():
        shutil.rmtree(root, ignore_errors=True)
        print(f"(generating {files:,} files in {shown(root)} once)", flush=True)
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


# What the sections measured, for the chart: condition -> (files, {label: seconds}).
FIGURES: dict[str, tuple[int, dict[str, float]]] = {}


def record_figure(condition: str, files: int, times: dict[str, float]) -> None:
    FIGURES[condition] = (files, dict(times))


# What the memory section measured, for the chart: label -> bytes per record held.
MEMORY_FIGURES: dict[str, float] = {}


def record_memory(label: str, bytes_per_record: float) -> None:
    MEMORY_FIGURES[label] = bytes_per_record


# What the scaling section measured, for its chart: tree -> (the CPU counts,
# {label: {CPU count: speedup against one CPU, or None where not measured}}).
SCALING_FIGURES: dict[str, tuple[list[int], dict[str, dict[int, float | None]]]] = {}


def record_scaling(
    tree: str, counts: list[int], speedups: dict[str, dict[int, float | None]]
) -> None:
    SCALING_FIGURES[tree] = (list(counts), speedups)
