"""The memory section: what the store holds per record against Python's
records, and the peak of a large scan against what it holds afterwards."""

import subprocess
import sys
from pathlib import Path

from common import LARGE_FILES, ROOT, can_drop_caches, drop_caches, generated_tree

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
    from scans import python_scandir
    records = python_scandir(os.fsencode(root))
    held = (records, {name: size for name, size in records})
    count = len(records)
print(count, (kib("VmHWM") - resident_before) * 1024, (kib("VmRSS") - resident_before) * 1024)
"""


def memory_of(kind: str, root: str, cold: bool = False) -> tuple[int, int, int]:
    """Records, peak and held bytes of a scan in a fresh process, each
    against what the process held before it; from a dropped cache if `cold`."""
    if cold:
        drop_caches()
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
    print(f"\nPeak of a scan of {LARGE_FILES:,} files against what the store holds afterwards")
    print(f"  {'':<10}{'held MiB':>10}{'peak MiB':>10}{'peak / held':>13}")
    for cache in ("warm", "cold") if can_drop_caches() else ("warm",):
        count, peak, held = memory_of("liborvane", root, cold=cache == "cold")
        assert count == LARGE_FILES
        ratio = peak / held
        print(f"  {cache:<10}{held / 2**20:>10.0f}{peak / 2**20:>10.0f}{ratio:>13.2f}", end="")
        print(f"   goal <= 1.30: {'met' if ratio <= 1.3 else 'MISSED'}")


SECTIONS = {"memory": bench_memory}
