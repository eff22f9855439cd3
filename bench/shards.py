"""The shard section: the scan of the 2,000,000-file tree in shards on a
local Dask cluster of k worker processes of one thread each
(examples/shard_scan.py, with its own choice of shards), beside one process's
scan of the same tree on the same CPUs, alone and with the same answers (the
totals and the ten largest names): what the split costs on one machine. The
clusters are started before the timing, once each, and their answers checked
against one process's."""

import contextlib
import sys

from common import ALL_CPUS, LARGE_FILES, PROJECT, REPEAT, generated_tree, in_turn, shown, table

import liborvane

ONE_LABEL, SAME_LABEL = "one process, populate_data", "one process, with the same answers"


def workers_label(workers: int) -> str:
    return f"shard_scan, {workers} worker{'s' * (workers != 1)}"


def bench_shards() -> None:
    sys.path.insert(0, str(PROJECT / "examples"))
    import shard_scan
    from summary import largest

    root = generated_tree(LARGE_FILES)
    assert liborvane.populate_data(root) == 0
    count = liborvane.get_file_count()
    answers = count, liborvane.get_total_bytes(), liborvane.max_file(), largest(10)

    def one_with_answers() -> None:
        liborvane.populate_data(root)
        _ = liborvane.get_file_count(), liborvane.get_total_bytes(), liborvane.max_file()
        largest(10)

    with contextlib.ExitStack() as clusters:
        runs = {}
        # The figure of the goal first, as "ours"; then one worker, and one per CPU.
        for workers in dict.fromkeys([2, 1, len(ALL_CPUS)]):
            client = clusters.enter_context(shard_scan.connect(None, workers))
            merged = shard_scan.scan(client, root)
            assert (merged.count, merged.total, merged.largest, merged.top) == answers, workers
            runs[workers_label(workers)] = lambda client=client: shard_scan.scan(client, root)
        runs[SAME_LABEL] = one_with_answers
        runs[ONE_LABEL] = lambda: liborvane.populate_data(root)
        times = in_turn(runs, min(REPEAT, 3))
    table(
        f"Scan of {shown(root)} in shards on a local cluster, warm (best of {min(REPEAT, 3)} "
        f"in turn): {count:,} files, {len(ALL_CPUS)} CPUs",
        times,
        {SAME_LABEL: 1.5},
    )


SECTIONS = {"shard": bench_shards}
