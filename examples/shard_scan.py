"""Scans a directory tree in shards on a Dask cluster and prints the same
summary as summary.py, with the same answers.

    python examples/shard_scan.py ROOT [--scheduler ADDRESS] [--workers K]
                                       [--shards N] [--size NAME]...

Without --scheduler it starts a local cluster of K worker processes (2 unless
told); with it, it uses the cluster whose scheduler listens there, started
with `dask scheduler` and `dask worker ADDRESS --nthreads 1` on each node.
Every worker needs liborvane and Dask, must see the tree under the same path
as this process, and should run as the same user; the code of this recipe
travels with the tasks. Each --size NAME also prints the size of the file
that one scan of ROOT calls NAME, as search_file answers it. Dask's progress
bar shows the tasks as they finish. The exit status is 1 when a shard failed,
and the totals are then partial.

The split (plan). Level by level from the root, each directory that has
subdirectories is split into its own files, a shard that does not descend,
and its subdirectories; one that has none stays whole. Splitting stops once
there are N shards or more (8 per worker unless told) or 8 levels down, and
every directory left becomes a whole shard. Only the top levels are listed
here, and only while they hold fewer than N directories. How many files a
directory holds is not known before it is scanned, so the shards are even in
number rather than in files, and there are several per worker: Dask hands
the tasks out as workers free up, so a worker that drew a small one soon
takes another. Where a level holds many more than N directories, the shards
are dealt out in turn to N tasks, each of which scans its shards one after
the other: a task costs the scheduler a millisecond or more, as much as a
small shard's scan.

One thread per worker. The module's store is one per process, and each
populate_data empties it: two shards scanned on two threads of one worker
would overwrite each other's records. The local cluster runs one thread per
worker, and a cluster with a worker that runs more is refused. A scan holds
the interpreter lock to its end, so the worker's event loop waits meanwhile
(Dask may log that it was unresponsive); the scheduler gives a worker up only
when it has been silent for its worker-ttl, 5 minutes unless configured, so
a tree whose shards come near that wants more of them.

Why the merged answers are exact. Every regular file below the root lies in
one shard: a whole shard holds everything below its directory, a split
directory's own files are a shard of their own, and no shard lies inside
another. The count and the total are sums and the largest size a maximum.
Each shard returns its `top` largest distinct names (largest size first,
names of one size by their bytes, as summary.largest ranks them) with the
number of records that carry each (a file and the links to it share one
name). A name is one file and has one size wherever it is met, so a name
among the `top` largest of the tree is outranked by fewer than `top` names
anywhere, and so is among the `top` largest of each shard that holds it:
adding up the records of each name over the shards' lists and ranking again
gives those of one scan, ties included. A size by name is asked of every
shard, since a link in one shard carries the name of a file in another, or
outside the tree.

Names. populate_data names a record by its canonical path relative to the
canonical root that it scanned, and a link by its target's, with a leading
"../" for a target outside that root. A shard's root is the canonical root
joined with directories that are not links, so joining a shard's names to
its directory and normalising them gives exactly the names of one scan of
the root: a link into another shard gets its target's own name, and a link
out of the tree a "../" name relative to the root. A name that is not UTF-8
is carried as os.fsdecode gives it and printed with its stray bytes as \\xNN.

A split directory's own files. populate_data always descends, so these are
read here with os.scandir, by the module's rules: regular files, and links to
regular files under their target's name; links to anything else and links
whose target is missing are passed over; a link that cannot be resolved (a
loop) fails the shard with -3; a listing refused for lack of permission
counts as empty. The other shards, and the whole of a tree whose root has no
subdirectories, are scanned by populate_data.

What differs from one process:
- a failure: one process stops the whole scan at its first failure, while
  here a shard stops at its own and every other shard is read to its end, so
  partial totals hold more. Each failed shard is listed with its status (or
  the error that ended its task, against each of that task's shards) and the
  totals say that they are partial;
- a tree that changes during the scan: shards are read at different times,
  and a directory made after the plan is read only inside a whole shard;
- what is kept: each worker holds the store of the shard it scanned last, and
  the merged answer holds only what the shards returned. This is a way to
  read a tree too big for one process's store, not to hold it: there is no
  store of the whole tree, no position to ask for, no sort.
"""

import argparse
import contextlib
import os
import posixpath
import stat
import sys
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field

import cloudpickle
import distributed

import liborvane
import summary
from summary import SCAN_STATUS, largest, largest_of, ranked, report

SHARDS_PER_WORKER = 8
DEPTH = 8  # levels below the root at most that are split
NOT_FOUND = -3  # search_file's answer for a name that no file has


@dataclass(frozen=True)
class Shard:
    """The directory `path` (relative to the root, "" for the root) with
    everything below it, or, not to descend, its own files only."""

    path: str
    descend: bool = True


@dataclass
class ShardResult:
    """What a shard's scan returns. status is populate_data's, or None when
    the task itself failed (error says how); after a failure the figures are
    those of what was read before it. Names are relative to the root."""

    shard: Shard
    status: int | None
    count: int = 0
    total: int = 0
    largest: int = -1
    top: list[tuple[int, str, int]] = field(default_factory=list)
    sizes: dict[str, int] = field(default_factory=dict)  # the names asked for that it holds
    error: str = ""


@dataclass
class Merged:
    """The merged answer, and every shard's result."""

    results: list[ShardResult]
    count: int
    total: int
    largest: int
    top: list[tuple[int, str, int]]
    sizes: dict[str, int]  # each name asked for: its size, or NOT_FOUND

    @property
    def failures(self) -> list[ShardResult]:
        return [result for result in self.results if result.status != 0]

    @property
    def partial(self) -> bool:
        return bool(self.failures)


def split(root: str, directory: str) -> tuple[list[str], bool] | None:
    """A directory's subdirectories (not links to them), by name, and whether
    it holds anything else; None when it cannot be listed here, and its
    shard's scan will then say why, as one scan would."""
    subdirectories, others = [], False
    try:
        with os.scandir(os.path.join(root, directory)) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    subdirectories.append(posixpath.join(directory, entry.name))
                else:
                    others = True
    except OSError:
        return None
    return sorted(subdirectories), others


def plan(root: str, wanted: int, depth: int = DEPTH) -> list[Shard]:
    """The shards of the tree below `root`, a canonical path: split level by
    level until there are `wanted` shards or more, or `depth` levels down."""
    shards: list[Shard] = []
    level = [""]
    for _ in range(depth):
        if not level or len(shards) + len(level) >= wanted:
            break
        below = []
        for directory in level:
            parts = split(root, directory)
            if parts is None or not parts[0]:
                shards.append(Shard(directory))
                continue
            subdirectories, others = parts
            if others:
                shards.append(Shard(directory, descend=False))
            below += subdirectories
        level = below
    return shards + [Shard(directory) for directory in level]


def rebased(root: str, directory: str, name: str) -> str:
    """A name from the scan of root/directory, as one scan of root names it."""
    return posixpath.relpath(posixpath.join(root, directory, name), root)


def name_in(root: str, directory: str, name: str) -> str | None:
    """What the scan of root/directory calls the file that one scan of root
    calls `name`; None for a name that no scan gives (not in the form of the
    module's names, such as "a//b", "./a" or one with "../" past the top)."""
    path = posixpath.join(root, name)
    if posixpath.relpath(path, root) != name:
        return None
    return posixpath.relpath(path, posixpath.join(root, directory))


def own_files(root: str, directory: str) -> tuple[int, list[tuple[int, str]]]:
    """The status and the records (size, name) that one scan of root loads
    from the entries of root/directory itself, by the module's rules (see
    the top of this file); after a failure, the records read before it."""
    records: list[tuple[int, str]] = []
    try:
        with os.scandir(os.path.join(root, directory)) as listing:
            entries = list(listing)
    except PermissionError:
        return 0, records
    except FileNotFoundError:
        return -1, records
    except NotADirectoryError:
        return -2, records
    except OSError:
        return -3, records
    for entry in entries:
        try:
            if entry.is_symlink():
                try:
                    target = os.stat(entry.path)
                except (FileNotFoundError, NotADirectoryError):
                    continue
                if stat.S_ISREG(target.st_mode):
                    name = os.path.relpath(os.path.realpath(entry.path), root)
                    records.append((target.st_size, name))
            elif entry.is_file(follow_symlinks=False):
                size = entry.stat(follow_symlinks=False).st_size
                records.append((size, posixpath.join(directory, entry.name)))
        except OSError:
            return -3, records
    return 0, records


def scan_shard(shard: Shard, root: str, top: int, names: Sequence[str]) -> ShardResult:
    """Scans one shard, on a worker."""
    if not shard.descend:
        status, records = own_files(root, shard.path)
        held = {name: size for size, name in records}
        return ShardResult(
            shard,
            status,
            len(records),
            sum(size for size, _ in records),
            max((size for size, _ in records), default=-1),
            largest_of(sorted(records, reverse=True), top),
            {name: held[name] for name in names if name in held},
        )
    status = liborvane.populate_data(os.fsencode(os.path.join(root, shard.path)))
    sizes = {}
    for name in names:
        if (there := name_in(root, shard.path, name)) is not None:
            size = liborvane.search_file(os.fsencode(there))
            if size != NOT_FOUND:
                sizes[name] = size
    return ShardResult(
        shard,
        status,
        liborvane.get_file_count(),
        liborvane.get_total_bytes(),
        liborvane.max_file(),
        [(size, rebased(root, shard.path, name), seen) for size, name, seen in largest(top)],
        sizes,
    )


def merge(results: list[ShardResult], top: int, names: Sequence[str]) -> Merged:
    rows: dict[str, list[int]] = {}
    for result in results:
        for size, name, records in result.top:
            rows.setdefault(name, [size, 0])[1] += records
    sizes = {
        name: next((result.sizes[name] for result in results if name in result.sizes), NOT_FOUND)
        for name in names
    }
    return Merged(
        results,
        sum(result.count for result in results),
        sum(result.total for result in results),
        max((result.largest for result in results), default=-1),
        ranked(rows, top),
        sizes,
    )


def scan_batch(
    shards: Sequence[Shard], root: str, top: int, names: Sequence[str]
) -> list[ShardResult]:
    """Scans shards one after the other, on a worker: a task of its own for
    each shard would cost the scheduler more than a small shard's scan."""
    return [scan_shard(shard, root, top, names) for shard in shards]


def batches(shards: list[Shard], tasks: int) -> list[list[Shard]]:
    """The shards dealt out to at most `tasks` batches in turn, so that the
    shards of one part of the tree, which may be alike, are spread out."""
    tasks = max(1, min(tasks, len(shards)))
    return [shards[first::tasks] for first in range(tasks)]


def outcomes(batch: list[Shard], future: distributed.Future) -> list[ShardResult]:
    """The results of a finished task, or for a task that failed (its worker
    died, say) the error that ended it, as each of its shards' result."""
    if future.status == "finished":
        return future.result()
    error = future.exception()
    return [ShardResult(shard, None, error=f"{type(error).__name__}: {error}") for shard in batch]


def scan(
    client: distributed.Client,
    root: str,
    *,
    top: int = 10,
    names: Sequence[str] = (),
    wanted: int | None = None,
    progress: bool = False,
) -> Merged:
    """Scans the tree below `root` in shards on the client's cluster and
    merges them: the count, total and largest size, the `top` largest names
    and the sizes of `names` (relative to the root). `wanted` is how many
    shards to aim for, 8 per worker unless given, and the most tasks;
    `progress` shows Dask's progress bar as the tasks finish."""
    workers = client.nthreads()
    if crowded := sorted(address for address, threads in workers.items() if threads != 1):
        raise ValueError(
            "every worker must run one thread, as each process holds one store: "
            f"{', '.join(crowded)} run more (start workers with --nthreads 1)"
        )
    # The workers need liborvane and Dask only: the functions of this file and
    # of summary.py go with the tasks rather than by their modules' names.
    for module in (summary, sys.modules[__name__]):
        cloudpickle.register_pickle_by_value(module)
    root = os.path.realpath(root)
    wanted = wanted or SHARDS_PER_WORKER * max(1, len(workers))
    tasks = batches(plan(root, wanted), wanted)
    futures = client.map(scan_batch, tasks, root=root, top=top, names=tuple(names), pure=False)
    if progress:
        distributed.progress(futures)
    distributed.wait(futures)
    results = [
        result
        for batch, future in zip(tasks, futures, strict=True)
        for result in outcomes(batch, future)
    ]
    return merge(results, top, names)


@contextlib.contextmanager
def connect(scheduler: str | None, workers: int) -> Iterator[distributed.Client]:
    """A client of the scheduler at that address, or of a local cluster of
    `workers` processes of one thread each on this machine's loopback, with
    no dashboard; the scheduler's own HTTP server, which it starts all the
    same, takes any free port rather than 8787, which another may hold."""
    if scheduler is not None:
        with distributed.Client(scheduler) as client:
            yield client
        return
    with (
        distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def shard_label(root: str, shard: Shard) -> str:
    where = os.path.join(root, shard.path) if shard.path else root
    return where if shard.descend else f"{where} (its own files)"


def failure_lines(root: str, merged: Merged) -> list[str]:
    """A line for each shard that failed: where, and its status or error."""
    lines = []
    for result in merged.failures:
        what = (
            f"failed: {result.error}"
            if result.status is None
            else f"{SCAN_STATUS[result.status]} (status {result.status})"
        )
        lines.append(f"shard {shard_label(root, result.shard)} {what}")
    return lines


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("root", nargs="?", default=".")
    parser.add_argument("--scheduler", help="a running scheduler's address (tcp://host:8786)")
    parser.add_argument("--workers", type=int, default=2, help="processes of a local cluster")
    parser.add_argument("--shards", type=int, help="how many shards to aim for")
    parser.add_argument("--size", action="append", default=[], metavar="NAME")
    options = parser.parse_args(argv)
    with connect(options.scheduler, options.workers) as client:
        started = time.perf_counter()
        merged = scan(
            client, options.root, names=options.size, wanted=options.shards, progress=True
        )
        seconds = time.perf_counter() - started
    failures = failure_lines(options.root, merged)
    if failures and merged.count == 0:
        for line in failures:
            print(line, file=sys.stderr)
        return 1
    if failures:
        failures.append(
            f"the totals are partial: {len(failures)} of {len(merged.results)} "
            "shards were not read to the end"
        )
    shards = f"{len(merged.results)} shard{'s' * (len(merged.results) != 1)}"
    report(
        f"{options.root} in {shards}",
        seconds,
        (merged.count, merged.total, merged.largest),
        merged.top,
        failures,
    )
    if merged.sizes:
        print()
        print("Sizes by name:")
        for name, size in merged.sizes.items():
            print(f"  {summary.printable(name)}: {f'{size:,}' if size >= 0 else 'no such file'}")
    return 1 if merged.partial else 0


if __name__ == "__main__":
    sys.exit(main())
