"""Benchmarks of liborvane against what a Python user would write instead.

    python bench/run.py            # all sections
    python bench/run.py scan sort  # some of: scan, scaling, floor, slow, depth, tiny,
                                   # lines, interrupt, sort, lookup, memory, shard, where

Every figure is the best of several runs after a warm-up, but for cold scans,
which take turns and give the median of their runs. The machine may be
shared and noisy: only ratios taken within one run mean anything. Set
BENCH_ROOT to scan another tree than /usr, BENCH_TMP for where the generated
trees (200,000 and 2,000,000 files) and the text file are kept between runs
(default /tmp/orvane-bench). Cold scans drop the page cache before each run,
which needs root; they are skipped otherwise.

Each section lives in a module of its own beside this one (scans, scaling,
floor, slow_fs, depth, tiny, lines, interrupt, sorts, lookups, memory,
shards, by_directory), which names it in its SECTIONS; common holds what they
share, and chart draws what the scan, memory and scaling sections measured.
"""

import os
import platform
import sys

import by_directory
import depth
import floor
import interrupt
import lines
import lookups
import memory
import scaling
import scans
import shards
import slow_fs
import sorts
import tiny
from chart import draw_scaling_chart, draw_scan_chart
from common import FIGURES, REPEAT, SCALING_FIGURES

SECTIONS = {
    **scans.SECTIONS,
    **scaling.SECTIONS,
    **floor.SECTIONS,
    **slow_fs.SECTIONS,
    **depth.SECTIONS,
    **tiny.SECTIONS,
    **lines.SECTIONS,
    **interrupt.SECTIONS,
    **sorts.SECTIONS,
    **lookups.SECTIONS,
    **memory.SECTIONS,
    **shards.SECTIONS,
    **by_directory.SECTIONS,
}


def main() -> None:
    chosen = sys.argv[1:] or list(SECTIONS)
    print(f"liborvane benchmarks, best of {REPEAT} after a warm-up")
    print(
        f"machine: {platform.machine()}, {os.cpu_count()} cores, {platform.platform()}, "
        f"Python {platform.python_version()}"
    )
    for name in chosen:
        SECTIONS[name]()
    if "scan" in chosen and FIGURES:
        draw_scan_chart()
    if "scaling" in chosen and SCALING_FIGURES:
        draw_scaling_chart()


if __name__ == "__main__":
    main()
