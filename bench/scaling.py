"""The scaling section: a warm scan on the first k usable CPUs, for k = 1, 2,
4, ... and all of them, on BENCH_ROOT and on the 2,000,000-file tree, each
tool given the same CPUs: populate_data in this process with its affinity
mask confined to them; the same scan as a whole process (a fresh interpreter
that imports the module and scans once) and fd -j k, both under taskset.

Beside them, the machine's limit: how much faster k find processes side by
side, each on one of the CPUs with one of k balanced parts of the tree, are
than one find over all the parts on one CPU. The parts are made of whole
subtrees of at most PART_ENTRIES entries; no walk in one process can spread
better than that, and a VM's CPUs rarely scale perfectly, so our speedup is
judged as a share of it. Every run stats every file. The section also gives the context
switches and CPU time of each scan, from getrusage around it, and, from the
program bench/scan_phases.cpp of the build tree, the time from the walk's
end to populate_data's return on one CPU and on all."""

import heapq
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

from common import (
    ALL_CPUS,
    LARGE_FILES,
    REPEAT,
    ROOT,
    confined_to,
    cpu_list,
    first_cpus,
    generated_tree,
    in_turn,
    record_scaling,
    shown,
    verdict,
)
from scans import COMMANDS, FD_LABEL, command_of

import liborvane

OURS, WHOLE, FD, FINDS = "ours", "ours, whole process", "fd -j k", "k finds"
PART_ENTRIES = 6_000
# The CPU count that the goals were set on; a machine with fewer is judged at its own.
GOAL_CPUS = 8

WHOLE_PROCESS = "import sys, liborvane; sys.exit(liborvane.populate_data(sys.argv[1]) != 0)"

# Goals on all CPUs: the least share of the machine's limit that our
# speedup reaches, on each tree, and the most that our whole process's time
# may be of fd's; on BENCH_ROOT our speedup is above fd's too, and a scan
# makes at most SWITCHES_GOAL context switches.
ROOT_SHARE_GOAL, ROOT_WHOLE_GOAL = 0.85, 0.55
LARGE_SHARE_GOAL, LARGE_WHOLE_GOAL = 0.95, 0.30
SWITCHES_GOAL = 4_000
# The most that what follows the walk may take of a scan on all CPUs.
AFTER_WALK_GOAL = 0.03
PHASES = Path(__file__).resolve().parent.parent / "build" / Path(sys.prefix).name.lstrip(".")


def cpu_counts() -> list[int]:
    """1, 2, 4, ... below the number of usable CPUs, then that number."""
    counts, k = [], 1
    while k < len(ALL_CPUS):
        counts.append(k)
        k *= 2
    return [*counts, len(ALL_CPUS)]


def pinned(cpus: list[int], command: list[str]) -> list[str]:
    return ["taskset", "-c", cpu_list(cpus), *command]


def quiet(command: list[str], check: bool = False) -> None:
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=check)


def side_by_side(commands: list[list[str]]) -> None:
    """Starts every command at once, then waits for them all."""
    children = [
        subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for command in commands
    ]
    for child in children:
        child.wait()


def subtree_entries(root: str) -> dict[str, int]:
    """The entries of each directory's subtree, the directory itself
    included, by path; links are entries, never followed."""
    entries, parent, order = {}, {}, []
    pending = [root]
    while pending:
        directory = pending.pop()
        order.append(directory)
        # The directory and its entries but its subdirectories, which count themselves.
        count = 1
        try:
            with os.scandir(directory) as listing:
                for entry in listing:
                    if entry.is_dir(follow_symlinks=False):
                        parent[entry.path] = directory
                        pending.append(entry.path)
                    else:
                        count += 1
        except OSError:
            pass
        entries[directory] = count
    for directory in reversed(order):  # each subdirectory before its parent
        if directory in parent:
            entries[parent[directory]] += entries[directory]
    return entries


def subtrees_of(root: str, most: int = PART_ENTRIES) -> list[tuple[str, int]]:
    """The tree cut into whole subtrees of at most `most` entries, each with
    its entries: from the root down, a subtree that is larger gives way to
    its own entries, a file among them being a subtree of one."""
    entries = subtree_entries(root)
    subtrees = []
    pending = [root]
    while pending:
        directory = pending.pop()
        if entries[directory] <= most:
            subtrees.append((directory, entries[directory]))
            continue
        with os.scandir(directory) as listing:
            for entry in listing:
                if entry.path in entries:
                    pending.append(entry.path)
                else:
                    subtrees.append((entry.path, 1))
    return subtrees


def balanced(subtrees: list[tuple[str, int]], k: int) -> list[list[str]]:
    """The subtrees dealt into k parts whose entries even out, the largest
    first into the emptiest part, each part's subtrees in the tree's order."""
    parts: list[list[int]] = [[] for _ in range(k)]
    loads = [(0, number) for number in range(k)]
    for index in sorted(range(len(subtrees)), key=lambda index: -subtrees[index][1]):
        load, number = heapq.heappop(loads)
        parts[number].append(index)
        heapq.heappush(loads, (load + subtrees[index][1], number))
    return [[subtrees[index][0] for index in sorted(indices)] for indices in parts]


def find_over(listing: Path) -> list[str]:
    """find over the starting points that `listing` names. They are read
    from the file, as the 2,000,000-file tree's 20,000 subtrees would not
    fit on one command line."""
    return ["find", "-files0-from", str(listing), "-type", "f", "-printf", "%s\n"]


def listing_of(folder: str, name: str, paths: list[str]) -> Path:
    listing = Path(folder) / name
    listing.write_bytes(b"".join(os.fsencode(path) + b"\0" for path in paths))
    return listing


def counted(
    usage: dict[str, list[tuple[int, float]]], label: str, who: int, run: Callable[[], object]
) -> Callable[[], None]:
    """`run`, adding the context switches and CPU seconds that getrusage(who)
    grew by over it to usage[label]: RUSAGE_SELF for a scan in this process,
    whose workers count in it, RUSAGE_CHILDREN for a child that it waits for."""

    def counted_run() -> None:
        before = resource.getrusage(who)
        run()
        after = resource.getrusage(who)
        switches = after.ru_nvcsw + after.ru_nivcsw - before.ru_nvcsw - before.ru_nivcsw
        cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        usage.setdefault(label, []).append((switches, cpu))

    return counted_run


def scan_confined(root: str, cpus: list[int]) -> None:
    with confined_to(set(cpus)):
        liborvane.populate_data(root)


def label_of(kind: str, k: int) -> str:
    return f"{kind}, {k} CPU{'s' * (k != 1)}"


def ratio(numerator: float | None, denominator: float | None) -> float | None:
    return None if numerator is None or denominator is None else numerator / denominator


def cell(value: float | None, shown_as: str) -> str:
    return f"{'-' if value is None else format(value, shown_as):>11}"


def header(*columns: tuple[str, str]) -> None:
    """Two lines of column names, after a narrow column for k."""
    for line in (0, 1):
        print(f"  {'k' if line else '':>5}" + "".join(f"{column[line]:>11}" for column in columns))


def line(k: int, *columns: tuple[float | None, str]) -> None:
    """A row of a table: k, then each value as its format says."""
    print(f"  {k:>5}" + "".join(cell(value, shown_as) for value, shown_as in columns))


def goal_row(what: str, value: float | None, said: str, shown_as: str = ".2f") -> None:
    print(f"  {what:<44}{cell(value, shown_as)[1:]}   {said}")


def scaling_runs(
    root: str,
    subtrees: list[tuple[str, int]],
    lists: str,
    usage: dict[str, list[tuple[int, float]]],
) -> dict[str, Callable[[], object]]:
    """Every run at every CPU count, for in_turn; the listings of the finds'
    parts go into the folder `lists`, and what the scans in this process and
    fd's cost into `usage`."""
    fd = command_of(FD_LABEL)
    fd_arguments = COMMANDS[FD_LABEL][1](root)
    runs: dict[str, Callable[[], object]] = {}
    for k in cpu_counts():
        cpus = first_cpus(k)
        label = label_of(OURS, k)
        runs[label] = counted(
            usage, label, resource.RUSAGE_SELF, lambda cpus=cpus: scan_confined(root, cpus)
        )
        whole = pinned(cpus, [sys.executable, "-c", WHOLE_PROCESS, root])
        runs[label_of(WHOLE, k)] = lambda command=whole: quiet(command, check=True)
        if fd is not None:
            label, command = label_of(FD, k), pinned(cpus, [fd, "-j", str(k), *fd_arguments])
            runs[label] = counted(
                usage, label, resource.RUSAGE_CHILDREN, lambda c=command: quiet(c)
            )
        finds = [
            pinned([cpu], find_over(listing_of(lists, f"{k}-{number}", paths)))
            for number, (cpu, paths) in enumerate(zip(cpus, balanced(subtrees, k), strict=True))
        ]
        runs[label_of(FINDS, k)] = lambda commands=finds: side_by_side(commands)
    return runs


def measure(
    root: str,
    share_goal: float,
    whole_goal: float,
    above_fd: bool = False,
    switches_goal: int | None = None,
) -> None:
    """Times every run on `root` in turn, prints the scaling and what each
    scan cost, with the goals on all CPUs, and records the speedups."""
    assert liborvane.populate_data(root) == 0, root
    count = liborvane.get_file_count()
    subtrees = subtrees_of(root)
    usage: dict[str, list[tuple[int, float]]] = {}
    with tempfile.TemporaryDirectory() as lists:
        times = dict(in_turn(scaling_runs(root, subtrees, lists, usage), REPEAT))

    counts = cpu_counts()
    n = counts[-1]

    def time_of(kind: str, k: int) -> float | None:
        return times.get(label_of(kind, k))

    ours = {k: time_of(OURS, k) for k in counts}
    fds = {k: time_of(FD, k) for k in counts}
    speedup = {k: ratio(ours[1], ours[k]) for k in counts}
    fd_speedup = {k: ratio(fds[1], fds[k]) for k in counts}
    limit = {k: ratio(time_of(FINDS, 1), time_of(FINDS, k)) for k in counts}
    share = {k: ratio(speedup[k], limit[k]) for k in counts}
    whole = {k: ratio(time_of(WHOLE, k), fds[k]) for k in counts}

    print(
        f"\nScaling of a warm scan of {shown(root)} on the first k of {n} CPUs (best of {REPEAT} "
        f"in turn): {count:,} files\n"
        f"  each tool on those CPUs: ours in this process and as a whole process, fd -j k\n"
        f"  the machine's limit: k finds side by side, one a CPU, on k even parts made of "
        f"{len(subtrees):,} whole subtrees of at most {PART_ENTRIES:,} entries"
    )
    if len(subtrees) < n:
        print(f"  (fewer subtrees than CPUs: no limit above {len(subtrees)} can show here)")
    header(
        ("ours", "seconds"),
        ("ours", "speedup"),
        ("fd -j k", "seconds"),
        ("fd", "speedup"),
        ("ours / fd", "in process"),
        ("ours / fd", "processes"),
        ("machine", "limit"),
        ("share of", "the limit"),
    )
    for k in counts:
        line(
            k,
            (ours[k], ".4f"),
            (speedup[k], ".2f"),
            (fds[k], ".4f"),
            (fd_speedup[k], ".2f"),
            (ratio(ours[k], fds[k]), ".2f"),
            (whole[k], ".2f"),
            (limit[k], ".2f"),
            (share[k], ".2f"),
        )
    print(f"  on all {n} CPUs:")
    goal_row("our speedup, a share of the limit", share[n], verdict(share[n], share_goal, True))
    if above_fd and fd_speedup[n] is not None:
        above = "met" if speedup[n] > fd_speedup[n] else "MISSED"
        goal_row(
            f"our speedup, against fd's {fd_speedup[n]:.2f}",
            speedup[n],
            f"goal above fd's: {above}",
        )
    if whole[n] is not None:
        goal_row(f"ours / fd -j {n}, whole processes", whole[n], verdict(whole[n], whole_goal))

    def per_scan(kind: str, k: int) -> tuple[float | None, float | None]:
        """The median context switches and CPU seconds of a run."""
        if (costs := usage.get(label_of(kind, k))) is None:
            return None, None
        return statistics.median(c[0] for c in costs), statistics.median(c[1] for c in costs)

    print(
        f"\nContext switches and CPU time (user + system) per scan of {shown(root)}, the median "
        f"of every run of each, warm-up included"
    )
    header(("ours", "switches"), ("ours", "CPU s"), ("fd -j k", "switches"), ("fd", "CPU s"))
    for k in counts:
        (switches, cpu), (fd_switches, fd_cpu) = per_scan(OURS, k), per_scan(FD, k)
        line(k, (switches, ",.0f"), (cpu, ".3f"), (fd_switches, ",.0f"), (fd_cpu, ".3f"))
    if switches_goal is not None and (switches := per_scan(OURS, n)[0]) is not None:
        said = verdict(switches, switches_goal, shown_as=",")
        goal_row(f"our context switches on all {n} CPUs", switches, said, ",.0f")
    record_scaling(
        shown(root),
        counts,
        {"liborvane": speedup, "fd -j k": fd_speedup, "the machine's limit (k finds)": limit},
    )


def after_the_walk(root: str) -> None:
    """The walk's time apart from the scan's, on one CPU and on all, from
    scan_phases (the best of REPEAT runs of each, in turn)."""
    program = PHASES / "scan_phases"
    if not program.is_file():
        print(f"\n(the walk's end: {shown(program)} is not built here, left out)")
        return
    print(
        f"\nThe walk apart from what follows it (the placing, the index, the store taking "
        f"them), {shown(root)}, best of {REPEAT}"
    )
    print(f"  {'':<12}{'walk ms':>12}{'scan ms':>12}{'after ms':>12}{'after / scan':>14}")
    counts = cpu_counts()
    for k in (1, counts[-1]):
        done = subprocess.run(
            pinned(first_cpus(k), [str(program), root, str(REPEAT)]),
            capture_output=True,
            text=True,
            check=True,
        )
        fields = done.stdout.split()
        walk, scan = float(fields[3]), float(fields[5])
        after = max(scan - walk, 0.0)
        said = f"   {verdict(after / scan, AFTER_WALK_GOAL)}" if k == counts[-1] else ""
        label = f"{k} CPUs"
        print(f"  {label:<12}{walk:>12.1f}{scan:>12.1f}{after:>12.1f}{after / scan:>14.3f}{said}")


def bench_scaling() -> None:
    if shutil.which("taskset") is None:
        print("\n(scaling skipped: taskset is not installed)")
        return
    if command_of(FD_LABEL) is None:
        print("\n(fd: not installed, left out; make bench installs it as root)")
    if len(ALL_CPUS) < GOAL_CPUS:
        print(
            f"\n(this machine gives the bench {len(ALL_CPUS)} CPUs, fewer than the {GOAL_CPUS} "
            f"that the goals were set on: they hold at {len(ALL_CPUS)})"
        )
    large = generated_tree(LARGE_FILES)
    measure(ROOT, ROOT_SHARE_GOAL, ROOT_WHOLE_GOAL, above_fd=True, switches_goal=SWITCHES_GOAL)
    after_the_walk(ROOT)
    measure(large, LARGE_SHARE_GOAL, LARGE_WHOLE_GOAL)
    after_the_walk(large)


SECTIONS = {"scaling": bench_scaling}
