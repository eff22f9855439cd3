"""The slow-file-system section: a scan through slowfs (tests/slowfs), which
answers every request after half a millisecond, with the kernel's caches
off, as a network share does, against the scanners a user would pick
instead. BENCH_SLOW_ROOT names the tree that it passes through (default
/usr/share/doc)."""

import os
import sys

from common import PROJECT, in_turn, record_figure, shown, table
from scans import (
    ALL_LABEL,
    FIND_LABEL,
    GDU_LABEL,
    SCANDIR_LABEL,
    command_scanners,
    note_missing_commands,
    ours,
    python_scandir,
)

import liborvane

sys.path.insert(0, str(PROJECT / "tests"))
import slowfs  # a fixture of the tests, free of pytest

SLOW_ROOT = os.environ.get("BENCH_SLOW_ROOT", "/usr/share/doc")
DELAY_US = 500
ROUNDS = 3  # each run takes seconds, and no cache makes a later run faster


def bench_slow_fs() -> None:
    if (reason := slowfs.unavailable()) is not None:
        print(f"\n(slow file system skipped: {reason})")
        return
    note_missing_commands()
    with slowfs.mounted(SLOW_ROOT, delay_us=DELAY_US) as mount:
        root = str(mount)
        assert liborvane.populate_data(root) == 0, root
        count = liborvane.get_file_count()
        runs = {**ours(root), **command_scanners(root), SCANDIR_LABEL: lambda: python_scandir(root)}
        times = dict(in_turn(runs, ROUNDS))
    table(
        f"Scan of {shown(SLOW_ROOT)} through a file system that answers each request after "
        f"{DELAY_US / 1000:g} ms (best of {ROUNDS} in turn): {count:,} files, "
        f"{times[ALL_LABEL] / count * 1e6:.0f} us per file",
        list(times.items()),
        {GDU_LABEL: 0.60, FIND_LABEL: 0.30},
    )
    record_figure(f"{shown(SLOW_ROOT)}, {DELAY_US / 1000:g} ms a request", count, times)


SECTIONS = {"slow": bench_slow_fs}
