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


def per_call(run) -> float:
    """The best, over ROUNDS after a warm-up, of the mean time of CALLS calls
    in a row."""
    best = float("inf")
    for round_ in range(ROUNDS + 1):
        started = time.perf_counter()
        for _ in range(CALLS):
            run()
        if round_ > 0:
            best = min(best, (time.perf_counter() - started) / CALLS)
    return best


def bench_tiny() -> None:
    root = tiny_tree()
    assert liborvane.populate_data(root) == 0 and liborvane.get_file_count() == TINY_FILES
    times = {ALL_LABEL: per_call(lambda: liborvane.populate_data(root))}
    with confined_to(ONE_CPU):
        times[ONE_LABEL] = per_call(lambda: liborvane.populate_data(root))
    times[SCANDIR_LABEL] = per_call(lambda: python_scandir(root))
    times[WALK_LABEL] = per_call(lambda: python_walk(root))
    table(
        f"Scan of a tree of {TINY_FILES} files, per call (best mean of {CALLS:,} calls in a row)",
        list(times.items()),
        {SCANDIR_LABEL: 0.50},
    )
    record_figure(f"{shown(root)}, warm", TINY_FILES, times)


SECTIONS = {"tiny": bench_tiny}
