"""The where section: examples/where.py's sums by directory, two levels down,
after a scan, per record, on /usr (or BENCH_ROOT) and on the 2,000,000-file
tree, beside the loop that a Python user would write instead (each name
split, every directory on its way added to a dict), which is also the model
that the sums must equal; then the whole of `where.py ROOT --png` as a
process, warm, beside `du -b -d 2`, which prints the sums of the same
directories and draws nothing. Each run of the sums starts from a fresh
scan, untimed, as where.directory_sums sorts the store."""

import os
import shutil
import subprocess
import sys

from common import (
    ALL_CPUS,
    LARGE_FILES,
    PROJECT,
    REPEAT,
    ROOT,
    WORK,
    generated_tree,
    in_turn,
    shown,
    table,
    verdict,
)

import liborvane

DEPTH = 2
NS_PER_RECORD = 1000  # the most that the sums may take, per record
WHOLE_SECONDS = 3.0  # the most that where.py ROOT --png may take

OURS_LABEL = "where.directory_sums"
LOOP_LABEL = "python loop: split each name, dict of sums"


def model_sums(depth: int) -> dict[str, list[int]]:
    """The store's sums by directory, record by record."""
    import where
    from summary import name_at

    count = liborvane.get_file_count()
    try:
        names = liborvane.get_files()
    except UnicodeDecodeError:
        names = [name_at(position) for position in range(count)]
    sums: dict[str, list[int]] = {}
    for name, size in zip(names, map(liborvane.get_file_size, range(count)), strict=True):
        parts = name.split("/")[:-1]
        if parts[:1] == [".."]:
            keys = [where.OUTSIDE]
        else:
            keys = ["/".join(parts[:level]) for level in range(1, min(depth, len(parts)) + 1)]
        for key in keys:
            entry = sums.setdefault(key, [0, 0])
            entry[0] += size
            entry[1] += 1
    return sums


def sums_of(root: str, rounds: int) -> None:
    import where

    assert liborvane.populate_data(root) == 0, root
    count = liborvane.get_file_count()
    same = where.directory_sums(DEPTH) == model_sums(DEPTH)
    times = in_turn(
        {
            OURS_LABEL: lambda: where.directory_sums(DEPTH),
            LOOP_LABEL: lambda: model_sums(DEPTH),
        },
        rounds,
        setup=lambda: liborvane.populate_data(root),
    )
    table(
        f"Sums by directory to depth {DEPTH} after a scan of {shown(root)} (best of {rounds} "
        f"in turn, each after a fresh scan): {count:,} files, {len(ALL_CPUS)} CPUs",
        times,
    )
    per_record = dict(times)[OURS_LABEL] / count * 1e9
    goal = verdict(per_record, NS_PER_RECORD, shown_as=".0f")
    print(f"  {'ours, ns per record':<44}{per_record:>10.0f}   {goal}")
    print(
        f"  {'the same sums as the loop, the model':<44}{'yes' if same else 'no':>10}"
        f"   goal the same: {'met' if same else 'MISSED'}"
    )


def whole_process(root: str, rounds: int) -> None:
    picture = str(WORK / "where.png")
    script = str(PROJECT / "examples" / "where.py")
    runs = {
        f"where.py {shown(root)} --png": lambda: subprocess.run(
            [sys.executable, script, root, "--png", picture], check=True, stdout=subprocess.DEVNULL
        )
    }
    if shutil.which("du"):
        runs[f"du -b -d {DEPTH}"] = lambda: subprocess.run(
            ["du", "-b", "-d", str(DEPTH), root], check=True, stdout=subprocess.DEVNULL
        )
    times = in_turn(runs, rounds)
    table(
        f"where.py {shown(root)} --png as a whole process, warm (best of {rounds} in turn), "
        f"{len(ALL_CPUS)} CPUs",
        times,
    )
    seconds = times[0][1]
    print(f"  {'where.py, seconds':<44}{seconds:>10.2f}   {verdict(seconds, WHOLE_SECONDS)}")


def bench_where() -> None:
    sys.path.insert(0, str(PROJECT / "examples"))
    os.makedirs(WORK, exist_ok=True)
    sums_of(ROOT, REPEAT)
    sums_of(generated_tree(LARGE_FILES), min(REPEAT, 3))
    whole_process(ROOT, REPEAT)


SECTIONS = {"where": bench_where}
