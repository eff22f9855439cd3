"""The memory section: what a scan leaves resident per record, in a fresh
process, against what Python's own records of the same files take (a list
of (bytes, int) tuples and a dict from name to size); and the peak during
the scan above what stays afterwards. What stays is the growth of the
process's anonymous resident memory (RssAnon) over one scan, from just
before it; the peak is the growth of its resident memory at its highest
(VmHWM, reset just before the scan). In that process the module has first
scanned a tree of two files, one of them a link, so that the pages of its
code are already in; those are the code's, not the records'. Each process
runs confined from its start to the first k CPUs, for k = 1, 2, 4 and all,
warm and from dropped caches, where the walk adds workers for the disk, up
to 64; and warm, as a second scan of the same tree, which places its records
where the first had placed its own: what a record holds must not change
with any of it. For a second scan, what is held is the growth over both
scans, and the peak above it how far the process stood above what it keeps
at the end, its highest point (VmHWM, reset between the two scans) less
what is resident after the second."""

import subprocess
import sys
from pathlib import Path

from common import (
    ALL_CPUS,
    LARGE_FILES,
    ROOT,
    WORK,
    can_drop_caches,
    cpu_list,
    first_cpus,
    generated_tree,
    record_memory,
    shown,
    verdict,
    watched,
)

MEMORY_PROBE = """
import os, sys
def kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
kind, root, warm_up, here, cpus = sys.argv[1:6]
mode = sys.argv[6] if len(sys.argv) > 6 else "warm"
os.sched_setaffinity(0, {int(cpu) for cpu in cpus.split(",")})  # the scan's workers follow it
import liborvane
liborvane.populate_data(warm_up)
if kind == "python":
    sys.path.insert(0, here)
    from scans import python_scandir
if mode == "cold":
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3")
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak starts again from what is resident now
resident_before, anonymous_before = kib("VmRSS"), kib("RssAnon")
print("scanning", flush=True)
if mode == "again":
    liborvane.populate_data(root)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
if kind == "liborvane":
    liborvane.populate_data(root)
    count = liborvane.get_file_count()
else:
    records = python_scandir(os.fsencode(root))
    held = (records, {name: size for name, size in records})
    count = len(records)
held = kib("RssAnon") - anonymous_before
if mode == "again":  # the peak as so much above what is held, as after one scan
    peak = held + kib("VmHWM") - kib("VmRSS")
else:
    peak = kib("VmHWM") - resident_before
print(count, peak * 1024, held * 1024)
"""

# Goals, in bytes per record held after the scan, under every condition,
# and the most that those may differ by on BENCH_ROOT.
ROOT_GOAL = 47
LARGE_GOAL = 26
ROOT_SPREAD_GOAL = 1
# The most that the peak may stand above what is held: so many bytes a
# record, and a fixed allowance.
PEAK_GOAL_PER_RECORD = 24
PEAK_ALLOWANCE = 4 * 2**20
# The CPU counts that a scan is measured at, as far as the machine has them.
CPU_COUNTS = [k for k in (1, 2, 4) if k < len(ALL_CPUS)] + [len(ALL_CPUS)]


def warm_up_tree() -> str:
    """A file and a link to it, made once under WORK."""
    root = WORK / "tree-warm-up"
    (root / "dir").mkdir(parents=True, exist_ok=True)
    (root / "dir" / "file").write_bytes(b"x")
    if not (root / "link").is_symlink():
        (root / "link").symlink_to("dir/file")
    return str(root)


def memory_of(kind: str, root: str, mode: str = "warm", cpus=ALL_CPUS) -> tuple[int, int, int, int]:
    """Records, peak and held bytes of one scan in a fresh process confined
    to `cpus`, each against what the process held before it, and the most
    threads that it was seen with meanwhile; from dropped caches where
    `mode` is "cold", and as a second scan where it is "again"."""
    if mode != "cold":
        # A listing and a stat of every file first: a cache dropped before
        # (can_drop_caches drops it) would make this scan a cold one, with
        # more of the walk in flight at once.
        subprocess.run(["find", root, "-printf", "%s\n"], stdout=subprocess.DEVNULL, check=False)
    command = [sys.executable, "-c", MEMORY_PROBE, kind, root, warm_up_tree()]
    command += [str(Path(__file__).parent), cpu_list(cpus), mode]
    said, threads = watched(command)
    count, peak, held = map(int, said.split())
    return count, peak, held, threads


def header(title: str) -> None:
    print(f"\n{title}")
    print(f"  {'per record':<48}{'held B':>10}{'peak B':>10}{'above B':>10}{'threads':>9}")


def row(label: str, count: int, peak: int, held: int, threads: int, charted: bool = False) -> None:
    """A store's bytes per record held, at the peak and by how much the peak
    stands above what is held; the chart shows what `charted` rows hold."""
    above = (peak - held) / count
    print(f"  {label:<48}{held / count:>10.1f}{peak / count:>10.1f}{above:>10.1f}{threads:>9}")
    if charted:
        record_memory(label, held / count)


def goal_line(what: str, value: float, said: str) -> None:
    print(f"  {what:<48}{value:>10.1f}   {said}")


def bench_memory() -> None:
    caches = ("warm", "cold") if can_drop_caches() else ("warm",)
    # A second scan on one CPU and on all.
    conditions = [(cache, k) for cache in caches for k in CPU_COUNTS]
    conditions += [("again", k) for k in sorted({1, len(ALL_CPUS)})]
    if len(caches) == 1:
        print("\n(cold scans skipped: dropping the page cache needs root)")
    large = generated_tree(LARGE_FILES)
    trees = [(ROOT, shown(ROOT), ROOT_GOAL), (large, f"{LARGE_FILES:,} files", LARGE_GOAL)]
    n = len(ALL_CPUS)
    header(
        f"Memory after a scan and at its peak, in a fresh process confined from its start to "
        f"the first k of {n} CPUs"
    )
    for root, name, goal in trees:
        held, above = [], []
        for mode, k in conditions:
            count, peak, kept, threads = memory_of("liborvane", root, mode, cpus=first_cpus(k))
            assert root != large or count == LARGE_FILES
            held.append(kept / count)
            above.append((peak - kept) / count)
            # The chart keeps the store on all CPUs under the label it always had.
            label = f"liborvane store, {name}, " + (
                "warm, a second scan" if mode == "again" else mode
            )
            if k != n:
                label += f", {k} CPU{'s' * (k != 1)}"
            row(label, count, peak, kept, threads, charted=k == n and mode != "again")
        print(f"  {name}, under all of these conditions:")
        goal_line("held, the most", max(held), verdict(max(held), goal, shown_as="g"))
        spread = max(held) - min(held)
        said = verdict(spread, ROOT_SPREAD_GOAL, shown_as="g") if root == ROOT else ""
        goal_line("held, the most less the least", spread, said)
        allowed = PEAK_GOAL_PER_RECORD + PEAK_ALLOWANCE / count
        goal_line(
            "peak above held, the most",
            max(above),
            f"goal <= {PEAK_GOAL_PER_RECORD} B + {PEAK_ALLOWANCE // 2**20} MiB in all, "
            f"{allowed:.1f} B a record here: {'met' if max(above) <= allowed else 'MISSED'}",
        )
        if root == ROOT:
            python = memory_of("python", ROOT)
            row(f"python list of (bytes, int) + dict, {name}", *python, charted=True)


SECTIONS = {"memory": bench_memory}
