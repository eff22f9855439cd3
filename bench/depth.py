"""The depth section: chains of nested directories, each level holding one
file and the next level, warm, against find: the time a directory costs
should not grow with its depth. The chains are made once under BENCH_TMP;
their deepest paths are far longer than PATH_MAX."""

import os
import subprocess

from common import REPEAT, WORK, in_turn, shown, table
from scans import FIND_LABEL, command_scanners

import liborvane

DEPTHS = (3_000, 6_000)
OURS = "liborvane, all CPUs"


def chain(depth: int) -> str:
    """`depth` nested directories below WORK, each holding a file, made
    relative to each other's descriptors as their paths grow past PATH_MAX."""
    root = WORK / f"chain-{depth}"
    done = WORK / f"chain-{depth}.complete"
    if not done.exists():
        WORK.mkdir(parents=True, exist_ok=True)
        subprocess.run(["rm", "-rf", str(root)], check=True)
        root.mkdir()
        directory = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(depth):
            os.close(os.open("file", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=directory))
            os.mkdir("level", dir_fd=directory)
            below = os.open("level", os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
            os.close(directory)
            directory = below
        os.close(directory)
        done.touch()
    return str(root)


def bench_depth() -> None:
    per_directory = {}
    for depth in DEPTHS:
        root = chain(depth)
        assert liborvane.populate_data(root) == 0 and liborvane.get_file_count() == depth
        find = {label: run for label, run in command_scanners(root).items() if label == FIND_LABEL}
        times = dict(in_turn({OURS: lambda root=root: liborvane.populate_data(root), **find}))
        table(
            f"Scan of {shown(root)}, a chain of {depth:,} nested directories, warm (best of "
            f"{REPEAT} in turn)",
            list(times.items()),
            {FIND_LABEL: 1.5} if depth == DEPTHS[-1] else {},
        )
        per_directory[depth] = times[OURS] / depth
    ratio = per_directory[DEPTHS[-1]] / per_directory[DEPTHS[0]]
    verdict = "met" if ratio <= 1.05 else "MISSED"
    print(
        f"  time per directory at {DEPTHS[-1]:,} against {DEPTHS[0]:,}: {ratio:.2f}"
        f"   goal <= 1.05 (no higher, within the noise of a run): {verdict}"
    )


SECTIONS = {"depth": bench_depth}
