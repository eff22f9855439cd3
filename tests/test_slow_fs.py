"""The scan on a file system that answers every request late, as a network
share does, and that fails chosen requests (tests/slowfs): whatever its
workers make of the waiting, the store comes out as on one CPU, and as the
model says."""

import contextlib
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import ALL_CPUS, ONE_CPU, confined_to, expected, make_tree, snapshot

DELAY_US = 500  # each request answered after half a millisecond
HUGE = "huge"  # the directory of many files
HUGE_FILES = 2000


def nested_tree(root: Path) -> None:
    """A few hundred files in nested directories, with links among them."""
    make_tree(
        root,
        {
            f"d{a}": {
                "top.txt": a,
                **{f"e{b}": {f"f{c}": a * 100 + b * 10 + c for c in range(8)} for b in range(5)},
            }
            for a in range(6)
        },
    )
    (root / "d0" / "to-file").symlink_to("e0/f1")
    (root / "d1" / "to-directory").symlink_to("e1")
    (root / "d2" / "dangling").symlink_to("missing")


def huge_directory(root: Path) -> None:
    # Subdirectories among the files split the listing's records into runs.
    layout: dict = {f"file{i:04d}": i % 89 for i in range(HUGE_FILES)}
    layout.update({f"sub{i}": {"inner": i} for i in range(5)})
    make_tree(root, {HUGE: layout})


def source_of(tmp_path_factory, *parts) -> Path:
    root = tmp_path_factory.mktemp("slow") / "root"
    root.mkdir()
    for part in parts:
        part(root)
    return root


@pytest.fixture(scope="module")
def nested(tmp_path_factory) -> Path:
    return source_of(tmp_path_factory, nested_tree)


@pytest.fixture(scope="module")
def nested_and_huge(tmp_path_factory) -> Path:
    return source_of(tmp_path_factory, nested_tree, huge_directory)


@dataclass
class WalkOrder:
    """The directories and the other entries below a root, each as its path
    relative to the root, in the order the walk meets them."""

    directories: list[str]
    files: list[str]


def walk_order(root: Path, below: str = "") -> WalkOrder:
    order = WalkOrder([], [])
    for entry in os.scandir(root / below):
        path = f"{below}/{entry.name}" if below else entry.name
        if entry.is_dir(follow_symlinks=False):
            order.directories.append(path)
            inner = walk_order(root, path)
            order.directories += inner.directories
            order.files += inner.files
        else:
            order.files.append(path)
    return order


def scans(slow_fs, source: Path, failures: list[str]):
    """The store from a scan on all CPUs of the slow mount, and the store on
    one CPU of a mount that fails the same requests at once (the delay
    changes nothing that the walk on one CPU gives, only its time)."""
    with slow_fs(source, delay_us=DELAY_US, failures=failures) as root:
        found = snapshot(str(root))
    with slow_fs(source, failures=failures) as root, confined_to(ONE_CPU):
        return found, snapshot(str(root))


def model_of(slow_fs, source: Path, failures: list[str]):
    with slow_fs(source, failures=failures) as root:
        return expected(root)


def test_a_slow_tree_gives_the_store_of_one_cpu(slow_fs, nested_and_huge):
    found, one_cpu = scans(slow_fs, nested_and_huge, [])
    truth = expected(nested_and_huge)  # the mount passes the source through
    assert truth[0] == 0 and len(truth[1]) == 6 * (1 + 5 * 8) + 1 + HUGE_FILES + 5
    assert one_cpu == truth
    assert found == truth


def middle(items: list[str]) -> str:
    return items[len(items) // 2]


def in_huge(order: WalkOrder) -> list[str]:
    return [path for path in order.files if path.startswith(f"{HUGE}/")]


# Which requests fail, picked from the walk order of a tree.
FAILURES = {
    "listing of the first directory": ("nested", lambda o: [f"readdir:{o.directories[0]}"]),
    "listing of the middle directory fails to open": (
        "nested",
        lambda o: [f"opendir:{middle(o.directories)}"],
    ),
    "listing of the last directory": ("nested", lambda o: [f"readdir:{o.directories[-1]}"]),
    "status of the first file": ("nested", lambda o: [f"stat:{o.files[0]}"]),
    "status of the middle file": ("nested", lambda o: [f"stat:{middle(o.files)}"]),
    "status of the last file": ("nested", lambda o: [f"stat:{o.files[-1]}"]),
    "a few listings and statuses": (
        "nested",
        lambda o: (
            [f"readdir:{d}" for d in o.directories[7::11]] + [f"stat:{f}" for f in o.files[40::97]]
        ),
    ),
    "status of a file in the middle of the huge listing": (
        "nested_and_huge",
        lambda o: [f"stat:{middle(in_huge(o))}"],
    ),
}


@pytest.mark.parametrize(("tree", "where"), FAILURES.values(), ids=FAILURES.keys())
def test_a_failure_stops_the_slow_scan_where_it_stops_on_one_cpu(slow_fs, request, tree, where):
    source = request.getfixturevalue(tree)
    failures = where(walk_order(source))
    found, one_cpu = scans(slow_fs, source, failures)
    truth = model_of(slow_fs, source, failures)
    assert truth[0] == -3
    assert one_cpu == truth
    assert found == truth


def test_a_huge_listing_that_fails_partway(slow_fs, nested_and_huge):
    # The listing hands out its first entries, then its next read fails: the
    # records of those entries stand, and no later one is there. The model
    # reads a listing whole before it visits it, so its store of the tree
    # without the failure is cut where the failure comes.
    read = HUGE_FILES // 2
    found, one_cpu = scans(slow_fs, nested_and_huge, [f"readdir@{read}:{HUGE}"])
    unread = {f"{HUGE}/{name}" for name in os.listdir(nested_and_huge / HUGE)[read:]}
    records = expected(nested_and_huge)[1]
    cut = next(i for i, (name, _) in enumerate(records) if "/".join(name.split("/")[:2]) in unread)
    assert 0 < cut < len(records)
    assert one_cpu == (-3, records[:cut])
    assert found == one_cpu


SCAN_WHEN_TOLD = """
import sys, liborvane
print("ready", flush=True)
sys.stdin.readline()
print(liborvane.populate_data(sys.argv[1]), liborvane.get_file_count(), flush=True)
"""


def most_threads_during_a_scan(root: Path) -> tuple[int, str]:
    """The most threads that another process sees in /proc/<pid>/task while
    a child scans `root` once, and what the child printed of the scan."""
    child = subprocess.Popen(
        [sys.executable, "-c", SCAN_WHEN_TOLD, str(root)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    most = 0
    try:
        assert child.stdout.readline() == "ready\n"
        child.stdin.write("go\n")
        child.stdin.flush()
        while child.poll() is None:
            with contextlib.suppress(OSError):
                most = max(most, len(os.listdir(f"/proc/{child.pid}/task")))
        return most, child.stdout.read().strip()
    finally:
        child.kill()
        child.wait()


def test_a_slow_scan_keeps_more_requests_in_flight_than_there_are_cpus(slow_fs, nested_and_huge):
    # Each request waits a millisecond: the workers mostly wait, so the scan
    # adds more of them than there are CPUs.
    with slow_fs(nested_and_huge, delay_us=1000) as root:
        most, printed = most_threads_during_a_scan(root)
    assert printed == f"0 {len(expected(nested_and_huge)[1])}"
    assert most > len(ALL_CPUS)
