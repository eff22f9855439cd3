"""The tiny-tree section: one call on a tree of 11 files, where the fixed cost
of a scan is all there is, against the Python loops that a user would write
for so small a tree."""

import time

from common import ONE_CPU, WORK, confined_to, record_figure, shown, table
from scans import (
    ALL_LABEL,
    ONE_LABEL,
    SCANDIR_LABEL,
    WALK_LABEL,
    python_scandir,
    python_walk,
)

import liborvane

TINY_FILES = 11
CALLS = 2000  # per timed round
ROUNDS = 7


def tiny_tree() -> str:
    """Eight files in the root and three in a subdirectory, made once under WORK."""
    root = WORK / "tree-tiny"
    (root / "sub").mkdir(parents=True, exist_ok=True)
    for name in [f"f{i}" for i in range(8)] + ["sub/a", "sub/b", "sub/c"]:
        if not (root / name).exists():
            (root / name).write_bytes(b"x" * len(name))
    return str(root)


def calls(run) -> float:
    """The mean time of CALLS calls in a row."""
    started = time.perf_counter()
    for _ in range(CALLS):
        run()
    return (time.perf_counter() - started) / CALLS


def populate_on_one_cpu(root: str) -> float:
    with confined_to(ONE_CPU):
        return calls(lambda: liborvane.populate_data(root))


def bench_tiny() -> None:
    root = tiny_tree()
    assert liborvane.populate_data(root) == 0 and liborvane.get_file_count() == TINY_FILES
    runs = {
        ALL_LABEL: lambda: calls(lambda: liborvane.populate_data(root)),
        ONE_LABEL: lambda: populate_on_one_cpu(root),
        SCANDIR_LABEL: lambda: calls(lambda: python_scandir(root)),
        WALK_LABEL: lambda: calls(lambda: python_walk(root)),
    }
    # Round after round in turn, the best mean of each after a round of warm-up.
    means = {label: [] for label in runs}
    for _ in range(ROUNDS + 1):
        for label, run in runs.items():
            means[label].append(run())
    times = {label: min(taken[1:]) for label, taken in means.items()}
    table(
        f"Scan of a tree of {TINY_FILES} files, per call (best mean of {CALLS:,} calls in a row, "
        f"{ROUNDS} rounds in turn)",
        list(times.items()),
        {SCANDIR_LABEL: 0.50},
    )
    record_figure(f"{shown(root)}, warm", TINY_FILES, times)


SECTIONS = {"tiny": bench_tiny}
