"""populate_data: statuses, walk order, names, links and refusals."""

import contextlib
import os
import socket
import stat
import subprocess
import sys

import pytest

import liborvane
from conftest import (
    PORTABLE,
    UNDER_ASAN,
    UNDER_TSAN,
    expected,
    make_tree,
    program_of_the_build,
    run_unprivileged,
    snapshot,
)

NESTED = {
    "top.txt": 3,
    ".hidden": 1,
    "a": {"one": 10, "b": {"deep": 20, "c": {}}, "two": 11},
    "z": {"last": 5},
    "empty": {},
}


def failing_mount(failure: str):
    """A root through the slow file system that fails its own `failure`."""

    def make(tmp_path, request) -> str:
        source = tmp_path / "source"
        source.mkdir()
        make_tree(source, {"a": {"b": 1}, "c": 2})
        mounted = request.getfixturevalue("slow_fs")(source, failures=[failure])
        return str(request.getfixturevalue("exit_stack").enter_context(mounted))

    return make


# How a root is made, and the status of a scan of it. Every scan of a root
# that is not a directory, or that fails before its walk, empties the store.
ROOTS = {
    "missing": (lambda tmp, request: str(tmp / "missing"), -1),
    "empty string": (lambda tmp, request: "", -1),
    "None": (lambda tmp, request: None, -1),
    "below a file": (lambda tmp, request: str(tmp / "file" / "below"), -1),
    "a file": (lambda tmp, request: str(tmp / "file"), -2),
    "a link to nothing": (lambda tmp, request: link(tmp / "root", "nowhere"), -1),
    "a link to itself": (lambda tmp, request: link(tmp / "root", "root"), -3),
    "a fifo": (lambda tmp, request: fifo(tmp / "root"), -2),
    "its status query fails": (failing_mount("stat:"), -3),
    "its listing fails to open": (failing_mount("opendir:"), -3),
}


def link(path, target: str) -> str:
    path.symlink_to(target)
    return str(path)


def fifo(path) -> str:
    os.mkfifo(path)
    return str(path)


@pytest.fixture
def exit_stack():
    with contextlib.ExitStack() as stack:
        yield stack


@pytest.mark.parametrize("make, status", ROOTS.values(), ids=ROOTS.keys())
def test_a_root_that_cannot_be_walked_empties_the_store(tmp_path, request, make, status):
    kept = tmp_path / "kept"
    kept.mkdir()
    (kept / "kept").write_bytes(b"k")
    (tmp_path / "file").write_bytes(b"x")
    root = make(tmp_path, request)
    assert liborvane.populate_data(str(kept)) == 0
    assert liborvane.populate_data(root) == status
    assert liborvane.get_file_count() == 0
    assert liborvane.get_files() == []
    assert liborvane.search_file("kept") == -3


@pytest.mark.parametrize("layout", [{}, {"a": {"b": {}}, "c": {}}])
def test_trees_without_files_load_nothing(tree, layout):
    assert liborvane.populate_data(str(tree(layout))) == 0
    assert liborvane.get_files() == []


def test_walk_is_pre_order_in_listing_order(tree):
    root = tree(NESTED)
    status, records = snapshot(str(root))
    assert (status, records) == expected(root)
    names = [name for name, _ in records]
    assert sorted(names) == sorted(["top.txt", ".hidden", "a/one", "a/b/deep", "a/two", "z/last"])
    # Everything below a directory comes before the next entry beside it.
    for directory in ("a/", "a/b/", "z/"):
        below = [i for i, name in enumerate(names) if name.startswith(directory)]
        assert below == list(range(below[0], below[-1] + 1))


@pytest.mark.parametrize(
    "spell",
    [
        lambda root: str(root),
        lambda root: str(root) + "/",
        lambda root: str(root) + "//",
        lambda root: str(root).replace("/root", "//root"),
        lambda root: str(root) + "/a/..",
        lambda root: str(root) + "/./",
        lambda root: os.path.relpath(root),
        lambda root: os.path.relpath(root) + "/",
    ],
    ids=[
        "absolute",
        "trailing",
        "doubled-trailing",
        "doubled-inside",
        "dot-dot",
        "dot",
        "relative",
        "relative-trailing",
    ],
)
def test_names_do_not_depend_on_how_the_root_is_spelled(tree, monkeypatch, spell):
    root = tree(NESTED)
    (root / "z" / "link-in").symlink_to("../a/one")  # named by its target
    (root / "link-out").symlink_to(root.parent / "outside.txt")
    (root.parent / "outside.txt").write_bytes(b"far")
    monkeypatch.chdir(root.parent)
    status, records = snapshot(spell(root))
    assert (status, records) == expected(root)
    assert ("a/one", 10) in records and ("../outside.txt", 3) in records
    assert all(not name.startswith("/") for name, _ in records)


def test_a_root_that_is_a_link_names_files_relative_to_its_target(tree, tmp_path):
    root = tree(NESTED)
    link = tmp_path / "link"
    link.symlink_to(root)
    assert snapshot(str(link)) == expected(root)
    assert snapshot(os.path.relpath(link)) == expected(root)


def test_dot_dot_through_a_linked_directory_follows_the_file_system(tmp_path):
    # "link/.." is the parent of the link's target, not the directory holding the link.
    make_tree(tmp_path, {"real": {"inner": {"x": 1}, "y": 2}, "holder": {}})
    (tmp_path / "holder" / "link").symlink_to(tmp_path / "real" / "inner")
    status, records = snapshot(str(tmp_path / "holder" / "link" / ".."))
    assert (status, sorted(records)) == (0, [("inner/x", 1), ("y", 2)])


class TestLinks:
    @pytest.fixture
    def linked(self, tmp_path):
        make_tree(tmp_path, {"outside": {"far.txt": 7}, "root": {"dir": {"target.txt": 4}}})
        root = tmp_path / "root"
        (root / "to-file").symlink_to("dir/target.txt")
        (root / "to-outside").symlink_to(tmp_path / "outside" / "far.txt")
        (root / "to-dir").symlink_to("dir")
        (root / "to-outside-dir").symlink_to(tmp_path / "outside")
        (root / "dangling").symlink_to("missing")
        (root / "dir" / "chain").symlink_to("../to-file")
        return root

    def test_matches_the_model(self, linked):
        assert snapshot(str(linked)) == expected(linked)

    @pytest.mark.parametrize(
        "target",
        [
            "target.txt",
            ".//./target.txt",
            "../dir/../dir/target.txt",
            "../../outside/far.txt",
            "../../root/dir/target.txt",
            "../to-dir/target.txt",  # through a link to a directory
            "../to-outside-dir/../root/dir/target.txt",  # ".." after a linked directory
            "chain",  # a link to a link to a link
            "{root}/dir/target.txt",
            "{root}/to-dir/target.txt",
            "target.txt/",  # a file taken for a directory: not found
            "target.txt/..",
            "..",  # a directory
        ],
    )
    def test_a_link_in_a_subdirectory_is_named_as_its_target_resolves(self, linked, target):
        (linked / "dir" / "link").symlink_to(target.format(root=linked))
        assert snapshot(str(linked)) == expected(linked)

    @pytest.mark.parametrize("length", [255, 256, 257, 4000])
    def test_a_long_target_is_read_whole(self, linked, length):
        # "./" steps lengthen the target without changing where it leads; a
        # target that fills the room it is first read into is read again.
        steps = length - len("target.txt")
        target = "./" * (steps // 2) + "/" * (steps % 2) + "target.txt"
        assert len(target) == length
        (linked / "dir" / "link").symlink_to(target)
        assert snapshot(str(linked)) == expected(linked)
        assert liborvane.search_file("dir/target.txt") == 4

    def test_links_to_files_take_their_targets_names(self, linked):
        status, records = snapshot(str(linked))
        assert status == 0
        assert sorted(records) == [
            ("../outside/far.txt", 7),
            ("dir/target.txt", 4),
            ("dir/target.txt", 4),
            ("dir/target.txt", 4),
        ]
        assert liborvane.search_file("dir/target.txt") == 4
        assert liborvane.search_file("to-file") == -3

    def test_the_index_keeps_the_size_of_the_last_record_of_a_name(self, tmp_path, slow_fs):
        # A link's record and its target's record share a name; the index has
        # one entry for it, holding the size of whichever came last. Through
        # a file system whose answer for the target's size grows at each
        # query, the two records differ, so that last and first are told apart.
        make_tree(tmp_path, {"t": b"12"})
        (tmp_path / "l").symlink_to("t")
        with slow_fs(tmp_path, grow=["t"]) as root:
            assert liborvane.populate_data(str(root)) == 0
        assert liborvane.get_files() == ["t", "t"]
        first, last = liborvane.get_file_size(0), liborvane.get_file_size(1)
        assert first != last
        assert liborvane.search_file("t") == last

    def test_a_link_that_loops_fails_the_scan_keeping_what_came_before(self, tree):
        root = tree({"a": 1, "b": {"c": 2}, "d": 3})
        (root / "b" / "loop").symlink_to("loop")
        status, records = snapshot(str(root))
        assert status == -3
        assert (status, records) == expected(root)


# Exchanges two entries of one directory over and over, as fast as it can.
EXCHANGE_FOREVER = """
import ctypes, os, sys
renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
AT_FDCWD, RENAME_EXCHANGE = -100, 2
first, second = (os.fsencode(path) for path in sys.argv[1:3])
print("ready", flush=True)
while renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) == 0:
    pass
print(os.strerror(ctypes.get_errno()), flush=True)
"""


@pytest.mark.skipif(PORTABLE, reason="the portable build opens each listing by its path")
def test_a_directory_swapped_for_a_link_never_leads_out_of_the_tree(tmp_path):
    # Between the listing that names a directory and the opening of it, the
    # directory and a link to a directory outside the tree trade places. The
    # scan then fails, or finds the directory under the link's name; it never
    # loads a file from outside.
    make_tree(tmp_path, {"outside": {f"outside-{i}": i for i in range(20)}})
    root = tmp_path / "root"
    root.mkdir()
    make_tree(root, {"dir": {f"inside-{i}": i for i in range(20)}, "top": 1})
    (root / "link").symlink_to(tmp_path / "outside")
    swapper = subprocess.Popen(
        [sys.executable, "-c", EXCHANGE_FOREVER, str(root / "dir"), str(root / "link")],
        stdout=subprocess.PIPE,
        text=True,
    )
    statuses = set()
    try:
        assert swapper.stdout.readline() == "ready\n"
        for _ in range(500):
            statuses.add(liborvane.populate_data(str(root)))
            outside = [name for name in liborvane.get_files() if "outside-" in name]
            assert not outside, f"loaded from outside the tree: {outside}"
        assert swapper.poll() is None, swapper.stdout.read()
    finally:
        swapper.kill()
        swapper.wait()
    assert statuses <= {0, -3}


def test_link_targets_are_taken_apart_as_paths_are_and_followed_off_the_heap():
    # tests/link_memory_check.cpp, a program of the build tree, splits a table
    # of targets as std::filesystem does, and scans links on every CPU with
    # the operators new and delete counting what the helper threads ask for.
    done = subprocess.run(
        [program_of_the_build("link_memory_check")], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_fifos_sockets_devices_and_links_to_them_are_passed_over(tree):
    root = tree({"file": 1})
    os.mkfifo(root / "fifo")
    (root / "to-fifo").symlink_to("fifo")
    (root / "to-null").symlink_to("/dev/null")
    with socket.socket(socket.AF_UNIX) as server:
        server.bind(str(root / "socket"))
        (root / "to-socket").symlink_to("socket")
        assert snapshot(str(root)) == (0, [("file", 1)])


def test_a_file_that_grows_is_sized_when_it_is_loaded(tree):
    root = tree({"f": 2})
    assert liborvane.populate_data(str(root)) == 0
    (root / "f").write_bytes(b"x" * 10)
    assert liborvane.search_file("f") == 2  # the store is a snapshot


class TestRefusals:
    """Run in a child that drops to an unprivileged user where it can (run as
    root), with modes that refuse the owner too: the child is refused the
    same whoever runs the suite."""

    def test_a_refused_subdirectory_listing_is_treated_as_empty(self, world_tmp):
        make_tree(world_tmp, {"open": {"seen": 1}, "shut": {"hidden": 2}, "top": 3})
        os.chmod(world_tmp / "shut", 0o000)
        out = run_unprivileged(
            f"print(liborvane.populate_data({str(world_tmp)!r}), sorted(liborvane.get_files()))"
        )
        assert out.split(" ", 1) == ["0", "['open/seen', 'top']\n"]

    def test_a_refused_root_listing_loads_nothing(self, world_tmp):
        make_tree(world_tmp, {"shut": {"hidden": 2}})
        os.chmod(world_tmp / "shut", 0o000)
        shut = str(world_tmp / "shut")
        out = run_unprivileged(
            f"print(liborvane.populate_data({shut!r}), liborvane.get_file_count())"
        )
        assert out.split() == ["0", "0"]

    def test_a_listable_directory_without_search_rights_fails_the_scan(self, world_tmp):
        make_tree(world_tmp, {"listable": {"file": 2}})
        os.chmod(world_tmp / "listable", stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
        out = run_unprivileged(f"print(liborvane.populate_data({str(world_tmp)!r}))")
        assert out.split() == ["-3"]


MEMORY_PROBE = """
import os, resource, sys, tempfile
import liborvane

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize"):
                return int(line.split()[1]) * 1024

root, extra = sys.argv[1], int(sys.argv[2])
# The C++ runtime allocates its per-thread state at the first exception; let
# that happen before the limit (a name that does not decode raises one), or
# the loader aborts the process there.
# The warm-up scan runs on one CPU: a worker thread would leave its stack and
# its malloc arena mapped, room that the limited scan could then use freely.
cpus = os.sched_getaffinity(0)
os.sched_setaffinity(0, {min(cpus)})
with tempfile.TemporaryDirectory() as warm_up:
    open(os.path.join(os.fsencode(warm_up), b"\\xff"), "wb").close()
    liborvane.populate_data(warm_up)
    try:
        liborvane.get_files()
    except UnicodeDecodeError:
        pass
os.sched_setaffinity(0, cpus)
# A missing root of the same length and parts as the root: a scan of it
# makes the same path, and then stops.
missing = os.path.join(os.path.dirname(root), "-" * len(os.path.basename(root)))
limit = address_space() + extra
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
try:
    assert liborvane.populate_data(missing) == -1
except MemoryError:
    sys.exit(3)  # no room to make the root's path: the one place where the scan raises
try:
    status = liborvane.populate_data(root)
except MemoryError:
    sys.exit("populate_data raised MemoryError once it could make the root's path")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
count = liborvane.get_file_count()
found = [liborvane.search_file(liborvane.get_file_name(i)) for i in range(count)]
sizes = [liborvane.get_file_size(i) for i in range(count)]
# Every record is indexed, but for a last one whose entry found no memory.
print(status, count, found[:-1] == sizes[:-1] and found[-1:] in ([-3], sizes[-1:]))
"""


def test_running_out_of_memory_keeps_the_records_so_far_indexed(tmp_path):
    # Each scan runs in a fresh process whose address space may grow by a
    # little more each time, until one scan no longer runs out.
    if UNDER_ASAN or UNDER_TSAN:
        pytest.skip("address-space limits and a sanitizer's shadow memory do not mix")
    make_tree(tmp_path, {f"{i:05d}": i for i in range(20000)})
    outcomes = []
    for extra in range(0, 32 * 2**20, 128 * 2**10):
        done = subprocess.run(
            [sys.executable, "-c", MEMORY_PROBE, str(tmp_path), str(extra)],
            capture_output=True,
            text=True,
        )
        if done.returncode == 3:
            continue  # the interpreter, or the root's path, ran out first
        assert done.returncode == 0, done.stderr
        status, count, consistent = done.stdout.split()
        if status == "0":
            break
        outcomes.append((status, int(count), consistent))
    if not any(count > 1 for _, count, _ in outcomes):
        pytest.skip("could not make the scan run out of memory midway")
    assert {(status, consistent) for status, _, consistent in outcomes} == {("-4", "True")}
