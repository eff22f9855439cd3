"""The scan on a file system that answers every request late, as a network
share does, and that fails chosen requests (tests/slowfs): whatever its
workers make of the waiting, the store comes out as on one CPU, and as the
model says."""

import contextlib
import ctypes
import errno
import json
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

import slowfs
from conftest import (
    ALL_CPUS,
    ONE_CPU,
    PORTABLE,
    confined_to,
    expected,
    make_tree,
    one_huge_directory,
    snapshot,
)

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
    (root / HUGE).mkdir()
    one_huge_directory(root / HUGE, files=HUGE_FILES, subdirectories=5)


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


# -- The file system itself: what the tests below, and the benchmark, rely on --

ERRNOS = ["EIO", "EINTR", "EACCES", "ESTALE", "ENOMEM", "EOVERFLOW", "ENOTCONN"]


@pytest.mark.parametrize("name", ERRNOS)
def test_a_failure_answers_the_errno_asked_for(slow_fs, tmp_path, name):
    # Through the C library: Python's own calls make an EINTR again.
    (tmp_path / "f").write_bytes(b"x")
    libc = ctypes.CDLL(None, use_errno=True)
    with slow_fs(tmp_path, failures=[f"stat:f={name}"]) as root:
        assert libc.access(os.fsencode(root / "f"), os.F_OK) == -1
        assert ctypes.get_errno() == getattr(errno, name)
        assert libc.access(os.fsencode(root), os.F_OK) == 0


@pytest.mark.parametrize("no_types", [False, True], ids=["with types", "no types"])
def test_a_listing_without_types_costs_a_lookup_per_entry(slow_fs, tmp_path, no_types):
    # Every request reaches the server, which counts them by kind.
    make_tree(tmp_path, {f"f{i}": i for i in range(5)})
    with slow_fs(tmp_path, no_types=no_types) as root:
        before = slowfs.requests(root)
        assert all(entry.is_file() for entry in os.scandir(root))
        made = slowfs.requests(root) - before
    assert made["opendir"] == 1 and made["readdir"] >= 1
    assert made["lookup"] == (5 if no_types else 0)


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
status = liborvane.populate_data(sys.argv[1])
sizes = [liborvane.get_file_size(i) for i in range(liborvane.get_file_count())]
print(repr((status, list(zip(liborvane.get_files(), sizes)))), flush=True)
"""


def most_threads_during_a_scan(root: Path) -> tuple[int, str]:
    """The most threads that another process sees in /proc/<pid>/task while
    a child scans `root` once, and what the child printed of the store."""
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


def test_a_scan_whose_workers_grow_gives_the_store_of_one_cpu(slow_fs, nested_and_huge):
    # Each request waits a millisecond: the workers mostly wait, and the scan
    # adds more of them as they go (how many, and how soon, the benchmark
    # tells), with the same store as one worker makes.
    with slow_fs(nested_and_huge, delay_us=1000) as root:
        most, printed = most_threads_during_a_scan(root)
    assert eval(printed) == expected(nested_and_huge)
    if len(ALL_CPUS) >= 2:
        assert most >= 2, "no helper thread was ever seen"


# -- A file system that answers any errno -----------------------------------------------

# The requests that fail, in the nested tree, and the errnos they fail with.
# Every errno of a file system fails the scan with -3 where it strikes, but
# for a listing refused for lack of permission, which counts as empty.
FAULTS = {
    "status of a file": "stat:d2/e1/f3",
    "open of a directory": "opendir:d3",
    "listing of a directory": "readdir:d3",
    "listing after 3 entries": "readdir@3:d0",
    "target of a link": "readlink:d0/to-file",
}


# Scans the root of argv[1] on the CPUs that each later argument names, one
# or all, and prints the status and the store of each scan; with ALARMS set,
# a SIGALRM whose handler returns comes every millisecond meanwhile.
SCANS = """
import json, os, signal, sys, liborvane
every = os.sched_getaffinity(0)
stores = []
alarms = []
if os.environ.get("ALARMS"):
    signal.signal(signal.SIGALRM, lambda number, frame: alarms.append(number))
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
for cpus in sys.argv[2:]:
    os.sched_setaffinity(0, {min(every)} if cpus == "one" else every)
    status = liborvane.populate_data(sys.argv[1])
    sizes = [liborvane.get_file_size(i) for i in range(liborvane.get_file_count())]
    stores.append([status, list(zip(liborvane.get_files(), sizes))])
signal.setitimer(signal.ITIMER_REAL, 0)
if os.environ.get("ALARMS") and len(alarms) < 10:
    raise SystemExit(f"only {len(alarms)} alarms were handled")
print(json.dumps(stores))
"""
ENDS_WITHIN = 60.0  # seconds: a scan that hangs fails its test instead of the suite


def start_scans(root: Path, *cpus: str, alarms: bool = False) -> subprocess.Popen:
    return subprocess.Popen(
        [sys.executable, "-c", SCANS, str(root), *cpus],
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, "ALARMS": "1" if alarms else ""},
    )


def stores_of(scans: subprocess.Popen) -> list[tuple[int, list[tuple[str, int]]]]:
    try:
        out, _ = scans.communicate(timeout=ENDS_WITHIN)
    except subprocess.TimeoutExpired:
        pytest.fail(f"a scan did not end within {ENDS_WITHIN} s")
    finally:
        scans.kill()
        scans.wait()
    assert scans.returncode == 0
    return [(status, [tuple(record) for record in records]) for status, records in json.loads(out)]


@pytest.mark.parametrize("no_types", [False, True], ids=["types", "no types"])
@pytest.mark.parametrize("errno", ERRNOS)
@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
def test_any_errno_fails_the_scan_where_one_worker_would(slow_fs, nested, fault, errno, no_types):
    with slow_fs(nested, no_types=no_types) as root:
        whole = snapshot(str(root))
    assert whole[0] == 0
    with slow_fs(nested, failures=[f"{fault}={errno}"], no_types=no_types) as root:
        one_cpu, all_cpus = stores_of(start_scans(root, "one", "all"))
    assert all_cpus == one_cpu
    status, records = one_cpu
    # A listing refused for lack of permission counts as empty; the portable
    # build's std::filesystem also counts one whose first read is refused so.
    refused_on_entry = fault.startswith("opendir") or (PORTABLE and fault.startswith("readdir:"))
    if refused_on_entry and errno == "EACCES":
        refused = fault.split(":")[1] + "/"
        assert (status, records) == (0, [r for r in whole[1] if not r[0].startswith(refused)])
    else:
        assert status == -3
        assert records == whole[1][: len(records)] and len(records) < len(whole[1])


@pytest.mark.parametrize("no_types", [False, True], ids=["types", "no types"])
@pytest.mark.parametrize("errno", ERRNOS)
def test_a_link_out_of_the_mount_fails_where_its_target_is_refused(
    slow_fs, tmp_path, errno, no_types
):
    # The link climbs out of the tree through "..", which takes the root's
    # canonical form, to a file beside the source, outside the mount.
    source = tmp_path / "source"
    source.mkdir()
    make_tree(source, {"a": {"f": 1}, "z": {"g": 2}})
    (tmp_path / "outside").write_bytes(b"xyz")
    (source / "a" / "out").symlink_to("../" * 64 + str(tmp_path / "outside").lstrip("/"))
    with slow_fs(source, no_types=no_types) as root:
        whole = snapshot(str(root))
    assert whole[0] == 0 and len(whole[1]) == 3
    assert [size for name, size in whole[1] if name.endswith("/outside")] == [3]
    with slow_fs(source, failures=[f"readlink:a/out={errno}"], no_types=no_types) as root:
        one_cpu, all_cpus = stores_of(start_scans(root, "one", "all"))
    assert all_cpus == one_cpu
    status, records = one_cpu
    assert status == -3
    assert records == whole[1][: len(records)] and len(records) < len(whole[1])


@pytest.mark.parametrize("no_types", [False, True], ids=["types", "no types"])
def test_a_signal_whose_handler_returns_changes_no_scan(slow_fs, nested, no_types):
    # Every request waits, so that many alarms come during each one.
    with slow_fs(nested, delay_us=DELAY_US, no_types=no_types) as root:
        stores = stores_of(start_scans(root, "one", "all", alarms=True))
    assert stores == [expected(nested)] * 2


@pytest.mark.parametrize("cpus", ["one", "all"])
@pytest.mark.parametrize("no_types", [False, True], ids=["types", "no types"])
def test_a_server_that_dies_in_the_middle_fails_the_scan(slow_fs, nested, cpus, no_types):
    # A status query in the middle of the walk is held, the server is killed
    # meanwhile, and every request from then on fails.
    held = middle(walk_order(nested).files)
    with slow_fs(nested, no_types=no_types) as root:
        whole = snapshot(str(root))
    with slow_fs(nested, no_types=no_types, holds=[f"stat:{held}"]) as root:
        scans = start_scans(root, cpus)
        slowfs.wait_until_held(root)
        slowfs.kill(root)
        [(status, records)] = stores_of(scans)
    assert status == -3
    assert records == whole[1][: len(records)] and len(records) < len(whole[1])
