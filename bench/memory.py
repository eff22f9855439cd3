"""The memory section: what a scan leaves resident per record, in a fresh
process, against what Python's own records of the same files take (a list
of (bytes, int) tuples and a dict from name to size); and the peak during
the scan against what stays afterwards. Each figure is the growth of the
process's resident memory over one scan, from just before it: in that
process the module has first scanned a tree of two files, one of them a
link, so that the pages of its code are already in; those are the code's,
not the records'. The process may run confined to the first k CPUs, from
its start, so that the scan spreads over those only: what stays after it
must not grow with the CPUs."""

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
)

MEMORY_PROBE = """
import os, sys
def kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field):
                return int(line.split()[1])
kind, root, warm_up, here, cpus = sys.argv[1:6]
os.sched_setaffinity(0, {int(cpu) for cpu in cpus.split(",")})  # the scan's workers follow it
import liborvane
liborvane.populate_data(warm_up)
if kind == "python":
    sys.path.insert(0, here)
    from scans import python_scandir
if len(sys.argv) > 6:
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3")
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak starts again from what is resident now
resident_before = kib("VmRSS")
if kind == "liborvane":
    liborvane.populate_data(root)
    count = liborvane.get_file_count()
else:
    records = python_scandir(os.fsencode(root))
    held = (records, {name: size for name, size in records})
    count = len(records)
print(count, (kib("VmHWM") - resident_before) * 1024, (kib("VmRSS") - resident_before) * 1024)
"""

# Goals, in bytes per record held after the scan, at every CPU count, and
# for the peak during a scan against that.
ROOT_GOAL = 48
LARGE_GOAL = 26
ROOT_PEAK_GOAL = 1.25  # warm, all CPUs
LARGE_PEAK_GOAL = 1.3
# The CPU counts that a warm scan is measured at, as far as the machine has them.
CPU_COUNTS = [k for k in (1, 2, 4) if k < len(ALL_CPUS)] + [len(ALL_CPUS)]


def warm_up_tree() -> str:
    """A file and a link to it, made once under WORK."""
    root = WORK / "tree-warm-up"
    (root / "dir").mkdir(parents=True, exist_ok=True)
    (root / "dir" / "file").write_bytes(b"x")
    if not (root / "link").is_symlink():
        (root / "link").symlink_to("dir/file")
    return str(root)


def memory_of(kind: str, root: str, cold: bool = False, cpus=ALL_CPUS) -> tuple[int, int, int]:
    """Records, peak and held bytes of one scan in a fresh process confined
    to `cpus`, each against what the process held before it; from dropped
    caches if `cold`."""
    if not cold:
        # A listing and a stat of every file first: a cache dropped before
        # (can_drop_caches drops it) would make this scan a cold one, with
        # more of the walk in flight at once.
        subprocess.run(["find", root, "-printf", "%s\n"], stdout=subprocess.DEVNULL, check=False)
    command = [sys.executable, "-c", MEMORY_PROBE, kind, root, warm_up_tree()]
    command += [str(Path(__file__).parent), cpu_list(cpus)] + (["cold"] if cold else [])
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout.split()
    count, peak, held = map(int, out)
    return count, peak, held


def header(title: str) -> None:
    print(f"\n{title}")
    print(f"  {'':<44}{'held B':>10}{'peak B':>10}{'peak/held':>10}")


def row(
    label: str,
    count: int,
    peak: int,
    held: int,
    goal: float | None = None,
    peak_goal: float | None = None,
    charted: bool = True,
) -> None:
    """A store's bytes per record held and at the peak, with its goals; the
    chart shows what `charted` rows hold."""
    said = f"   {verdict(held / count, goal, shown_as='g')}" if goal is not None else ""
    print(f"  {label:<44}{held / count:>10.1f}{peak / count:>10.1f}{peak / held:>8.2f}{said}")
    if peak_goal is not None:
        print(f"  {'':<44}peak over held, {verdict(peak / held, peak_goal)}")
    if charted:
        record_memory(label, held / count)


def bench_memory() -> None:
    caches = ("warm", "cold") if can_drop_caches() else ("warm",)
    large = generated_tree(LARGE_FILES)
    trees = [(ROOT, shown(ROOT), ROOT_GOAL), (large, f"{LARGE_FILES:,} files", LARGE_GOAL)]
    peak_goals = {
        (ROOT, "warm"): ROOT_PEAK_GOAL,
        (large, "warm"): LARGE_PEAK_GOAL,
        (large, "cold"): LARGE_PEAK_GOAL,
    }
    on_all_cpus = {}  # (root, cache) -> records, peak, held
    header("Memory per record after a scan, in a fresh process")
    for root, name, goal in trees:
        for cache in caches:
            figures = on_all_cpus[root, cache] = memory_of("liborvane", root, cold=cache == "cold")
            assert root != large or figures[0] == LARGE_FILES
            row(f"liborvane store, {name}, {cache}", *figures, goal, peak_goals.get((root, cache)))
        if root == ROOT:
            count, peak, held = memory_of("python", ROOT)
            row(f"python list of (bytes, int) + dict, {name}", count, peak, held)

    header(
        f"Memory per record after a warm scan in a fresh process confined from its start to "
        f"the first k of {len(ALL_CPUS)} CPUs (all {len(ALL_CPUS)}: the warm rows above)"
    )
    for root, name, goal in trees:
        for k in CPU_COUNTS:
            figures = (
                on_all_cpus[root, "warm"]
                if k == len(ALL_CPUS)
                else memory_of("liborvane", root, cpus=first_cpus(k))
            )
            label = f"liborvane store, {name}, {k} CPU{'s' * (k != 1)}"
            row(label, *figures, goal, charted=False)


SECTIONS = {"memory": bench_memory}
