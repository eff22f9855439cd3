"""The memory section: what a scan leaves resident per record, in a fresh
process, against what Python's own records of the same files take (a list
of (bytes, int) tuples and a dict from name to size); and the peak during
the scan against what stays afterwards. Each figure is the growth of the
process's resident memory over one scan, from just before it: in that
process the module has first scanned a tree of two files, one of them a
link, so that the pages of its code are already in; those are the code's,
not the records'."""

import subprocess
import sys
from pathlib import Path

from common import (
    LARGE_FILES,
    ROOT,
    WORK,
    can_drop_caches,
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
kind, root, warm_up, here = sys.argv[1:5]
import liborvane
liborvane.populate_data(warm_up)
if kind == "python":
    sys.path.insert(0, here)
    from scans import python_scandir
if len(sys.argv) > 5:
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

# Goals, in bytes per record held after the scan.
GOALS = {"warm": 56, "cold": 56}
LARGE_GOAL = 40
PEAK_GOAL = 1.3


def warm_up_tree() -> str:
    """A file and a link to it, made once under WORK."""
    root = WORK / "tree-warm-up"
    (root / "dir").mkdir(parents=True, exist_ok=True)
    (root / "dir" / "file").write_bytes(b"x")
    if not (root / "link").is_symlink():
        (root / "link").symlink_to("dir/file")
    return str(root)


def memory_of(kind: str, root: str, cold: bool = False) -> tuple[int, int, int]:
    """Records, peak and held bytes of one scan in a fresh process, each
    against what the process held before it; from dropped caches if `cold`."""
    command = [sys.executable, "-c", MEMORY_PROBE, kind, root, warm_up_tree()]
    command += [str(Path(__file__).parent)] + (["cold"] if cold else [])
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout.split()
    count, peak, held = map(int, out)
    return count, peak, held


def row(label: str, count: int, peak: int, held: int, goal: float | None = None) -> None:
    said = f"   {verdict(held / count, goal, shown_as='g')}" if goal is not None else ""
    print(f"  {label:<44}{held / count:>10.1f}{peak / count:>10.1f}{peak / held:>8.2f}{said}")
    record_memory(label, held / count)


def bench_memory() -> None:
    caches = ("warm", "cold") if can_drop_caches() else ("warm",)
    print("\nMemory per record after a scan, in a fresh process")
    print(f"  {'':<44}{'held B':>10}{'peak B':>10}{'peak/held':>10}")
    for cache in caches:
        count, peak, held = memory_of("liborvane", ROOT, cold=cache == "cold")
        row(f"liborvane store, {shown(ROOT)}, {cache}", count, peak, held, GOALS[cache])
    count, peak, held = memory_of("python", ROOT)
    row(f"python list of (bytes, int) + dict, {shown(ROOT)}", count, peak, held)

    root = generated_tree(LARGE_FILES)
    for cache in caches:
        count, peak, held = memory_of("liborvane", root, cold=cache == "cold")
        assert count == LARGE_FILES
        row(f"liborvane store, {LARGE_FILES:,} files, {cache}", count, peak, held, LARGE_GOAL)
        print(f"  {'':<44}peak over held, {verdict(peak / held, PEAK_GOAL)}")


SECTIONS = {"memory": bench_memory}
