"""The tiny-tree section: one call on a tree of 11 files, where the fixed cost
of a scan is all there is, against the Python loops that a user would write
for so small a tree, and against the floor (bench/floor.cpp), which makes
the least system calls that any walk of it must and nothing else: how far
below the kernel's own time for those calls the goal lies on this machine."""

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
SCANDIR_GOAL = 0.50  # the most of the os.scandir loop's time that ours may take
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


def on_one_cpu(measure) -> float:
    """What measure() gives with the calling thread, and the processes it
    starts, confined to one CPU."""
    with confined_to(ONE_CPU):
        return measure()


def bench_tiny() -> None:
    from floor import FLOOR_LABEL, floor_program, floor_walk  # which imports this module

    root = tiny_tree()
    assert liborvane.populate_data(root) == 0 and liborvane.get_file_count() == TINY_FILES
    program = floor_program()
    runs = {
        ALL_LABEL: lambda: calls(lambda: liborvane.populate_data(root)),
        ONE_LABEL: lambda: on_one_cpu(lambda: calls(lambda: liborvane.populate_data(root))),
        SCANDIR_LABEL: lambda: calls(lambda: python_scandir(root)),
        WALK_LABEL: lambda: calls(lambda: python_walk(root)),
        # A process of its own, timed inside it, so without its start; on
        # one CPU, which its process inherits, as it moves between CPUs
        # otherwise and takes up to a third longer.
        FLOOR_LABEL: lambda: on_one_cpu(lambda: floor_walk(program, root, 1, CALLS)[2]),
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
        {SCANDIR_LABEL: SCANDIR_GOAL},
    )
    # What the goal leaves our scan above the floor, in shares of the loop's time.
    floor_share = times[FLOOR_LABEL] / times[SCANDIR_LABEL]
    room = f"the goal's room above it: {SCANDIR_GOAL - floor_share:.2f}"
    print(f"  {'floor / python os.scandir loop':<54}{floor_share:>13.2f}   {room}")
    record_figure(
        f"{shown(root)}, warm",
        TINY_FILES,
        {label: taken for label, taken in times.items() if label != FLOOR_LABEL},
    )


SECTIONS = {"tiny": bench_tiny}
