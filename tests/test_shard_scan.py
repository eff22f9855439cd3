"""examples/shard_scan.py on a local cluster of two worker processes of one
thread each: its merged answers are those of one scan of the whole tree,
however the tree is split, and a shard that fails is reported with the rest
still merged."""

import contextlib
import io
import os
import random
from pathlib import Path

import distributed
import pytest

import liborvane
import shard_scan
import summary

TOP = 10
TIED = 99_999  # the size of many files across the tree, so that the top ten ends inside a tie
OUTSIDE = 10**6  # the largest file, outside the tree, reached through links only
ODD_NAME = b"wide/\xffodd"  # not UTF-8, and among the ten largest

# How many shards to aim for: none split, the top levels split, and as many
# levels split as the plan goes (the chain of "deep" is split 8 levels down).
SPLITS = [pytest.param(1, id="whole"), pytest.param(12, id="top"), pytest.param(10**4, id="deep")]


def file(path: Path, size: int) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as handle:
        handle.truncate(size)


def build(base: Path) -> Path:
    """A tree of some 3,500 files: a chain of 30 directories, one directory
    of 1,500 files, 40 directories of uneven subdirectories, empty
    directories, files of one size in many shards, and, in the root and
    deeper down, links to files in other shards and outside the tree, a
    dangling link, a link to a directory and a fifo."""
    rng = random.Random(26)
    root = base / "root"
    file(base / "outside" / "huge", OUTSIDE)
    for i in range(25):
        file(root / f"r{i:02d}", rng.randrange(5000))
    for level in range(30):
        chain = root.joinpath("deep", *(f"d{i}" for i in range(level)))
        for i in range(3):
            file(chain / f"f{i}", TIED if level % 7 == 3 and i == 0 else rng.randrange(5000))
    for i in range(1500):
        file(root / "wide" / f"f{i:04d}", TIED if i % 300 == 7 else rng.randrange(5000))
    file(Path(os.fsdecode(os.fsencode(root) + b"/" + ODD_NAME)), 200_000)
    for i in range(40):
        for j in range(rng.choice([0, 0, 1, 3, 8])):
            for k in range(rng.randrange(1, 40)):
                file(root / "many" / f"m{i:02d}" / f"s{j}" / f"f{k:02d}", rng.randrange(5000))
    for name in ("m03/s0/f00", "m17/s2/tied", "m30/s1/tied"):
        file(root / "many" / name, TIED)
    for empty in ("empty", "many/m05/hollow/hollower", "many/m39", "deep/d0/d1/nothing"):
        (root / empty).mkdir(parents=True, exist_ok=True)
    links = {
        "to-huge": base / "outside" / "huge",
        "to-wide": root / "wide" / "f0007",
        "dangling": root / "missing",
        "to-dir": root / "wide",
        "deep/d0/d1/d2/to-huge": Path("../../../../../outside/huge"),
        "many/m03/s0/to-deep": root / "deep" / "d0" / "f0",
        "many/m30/s1/to-tied": root / "deep" / "d0" / "d1" / "d2" / "f0",
        "wide/to-self": Path("f0010"),
    }
    for name, target in links.items():
        (root / name).symlink_to(target)
    os.mkfifo(root / "fifo")
    os.mkfifo(root / "many" / "m17" / "fifo")
    return root


@pytest.fixture(scope="module")
def root(tmp_path_factory) -> Path:
    return build(tmp_path_factory.mktemp("shards"))


@pytest.fixture(scope="module")
def client():
    """A local cluster of two processes of one thread each, as the recipe makes it."""
    with shard_scan.connect(None, 2) as client:
        yield client


def one_scan(root: Path, names: list[str]):
    """One populate_data of the whole tree in this process: its totals, its
    ten largest distinct names (largest first, then by their bytes) with
    their records, and the sizes of `names`."""
    assert liborvane.populate_data(os.fsencode(root)) == 0
    rows: dict[str, list[int]] = {}
    for position in range(liborvane.get_file_count()):
        name = summary.name_at(position)
        rows.setdefault(name, [liborvane.get_file_size(position), 0])[1] += 1
    ordered = sorted(rows.items(), key=lambda row: (-row[1][0], os.fsencode(row[0])))
    top = [(size, name, records) for name, (size, records) in ordered[:TOP]]
    totals = liborvane.get_file_count(), liborvane.get_total_bytes(), liborvane.max_file()
    return totals, top, {name: liborvane.search_file(os.fsencode(name)) for name in names}


def merged_totals(merged: shard_scan.Merged) -> tuple[int, int, int]:
    return merged.count, merged.total, merged.largest


@pytest.mark.parametrize("wanted", SPLITS)
def test_merged_answers_are_those_of_one_scan(client, root, wanted):
    merged = shard_scan.scan(client, str(root), top=TOP, wanted=wanted)
    totals, top, _ = one_scan(root, [])
    assert not merged.failures
    assert (merged_totals(merged), merged.top) == (totals, top)
    # The file outside the tree through both of its links, the name that is
    # not UTF-8, and eight of the twelve names of the tied size, one of them
    # with a link from another shard.
    assert [(size, records) for size, _, records in top[:2]] == [(OUTSIDE, 2), (200_000, 1)]
    assert [size for size, _, _ in top[2:]] == [TIED] * 8
    assert (TIED, "deep/d0/d1/d2/f0", 2) in top
    assert (len(merged.results) == 1) == (wanted == 1)


# Names relative to the root: files of every kind of shard, one reached only
# through a link from another shard's, a link out of the tree, one that is
# not UTF-8, and names that no scan gives: missing, through a link to a
# directory, and spelled otherwise than the module spells names.
NAMES = [
    "r03",
    "wide/f1234",
    "deep/d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/f1",
    "many/m03/s0/f00",
    "deep/d0/f0",
    "../outside/huge",
    os.fsdecode(ODD_NAME),
    "missing",
    "to-dir/f0001",
    "wide//f0001",
    "./r03",
    "deep/../r03",
    "../root/r03",
    "../../../../../../../../../../../outside/huge",
    "",
]


def test_sizes_by_name_are_those_of_one_scan(client, root):
    merged = shard_scan.scan(client, str(root), names=NAMES, wanted=10**4)
    assert merged.sizes == one_scan(root, NAMES)[2]


@pytest.mark.parametrize(
    "where",
    [
        pytest.param("", id="root's own files"),
        pytest.param("deep/d0/d1/d2/d3/d4/d5/d6/d7/d8", id="below the splits"),
        pytest.param("many/m17/s2", id="a whole shard"),
    ],
)
def test_a_failed_shard_is_reported_and_the_rest_merged(client, tmp_path, where):
    root = build(tmp_path)
    before = shard_scan.scan(client, str(root), wanted=10**4)
    (root / where / "loop").symlink_to("loop")
    after = shard_scan.scan(client, str(root), wanted=10**4)

    covering = [
        result.shard
        for result in after.results
        if result.shard.path == where
        or (
            result.shard.descend
            and (result.shard.path == "" or where.startswith(result.shard.path + "/"))
        )
    ]
    assert len(covering) == 1
    assert [(result.shard, result.status) for result in after.failures] == [(covering[0], -3)]
    failed = after.failures[0]
    (clean,) = [result for result in before.results if result.shard == failed.shard]
    assert [result for result in after.results if result is not failed] == [
        result for result in before.results if result is not clean
    ]
    assert after.partial and failed.count <= clean.count
    assert (after.count, after.total) == (
        before.count - clean.count + failed.count,
        before.total - clean.total + failed.total,
    )

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        arguments = [str(root), "--scheduler", client.scheduler.address, "--shards", "10000"]
        assert shard_scan.main(arguments) == 1
    label = shard_scan.shard_label(str(root), failed.shard)
    assert f"warning: shard {label} could not be read to the end (status -3)" in out.getvalue()
    assert "the totals are partial: 1 of" in out.getvalue()


def test_the_summary_is_that_of_summary_py(client, root):
    """The script's output, but for its first line and the progress bar."""
    outputs = []
    for run in (
        lambda: shard_scan.main([str(root), "--scheduler", client.scheduler.address]),
        lambda: summary.main([str(root)]),
    ):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            assert run() == 0
        outputs.append(out.getvalue().rsplit("\r", 1)[-1].split("\n")[1:])
    assert outputs[0] == outputs[1]


def test_a_worker_of_more_threads_is_refused(root):
    """Two shards on two threads of one process would share its one store."""
    with (
        distributed.LocalCluster(
            n_workers=1,
            threads_per_worker=2,
            processes=False,
            dashboard_address=None,
            scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        ) as cluster,
        distributed.Client(cluster) as client,
        pytest.raises(ValueError, match="every worker must run one thread"),
    ):
        shard_scan.scan(client, str(root))
