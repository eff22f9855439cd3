"""The scan spreads its walk over worker threads: whatever the number of CPUs,
threads or descriptors it gets, the store comes out the same."""

import contextlib
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import liborvane
from conftest import (
    ALL_CPUS,
    ONE_CPU,
    PORTABLE,
    UNDER_ASAN,
    confined_to,
    deep_chain,
    expected,
    make_tree,
    many_small_directories,
    one_huge_directory,
    program_of_the_build,
    run_child,
    several_pieces,
    snapshot,
    watch_threads,
)

# -- Trees -------------------------------------------------------------------------


def links_of_every_kind(root: Path) -> None:
    make_tree(root.parent, {"outside": {"far.txt": 7}})
    make_tree(root, {"dir": {"target.txt": 4, "deeper": {"x": 1}}, "top": 2, "z": {"y": 3}})
    (root / "to-file").symlink_to("dir/target.txt")
    (root / "to-outside").symlink_to(root.parent / "outside" / "far.txt")
    (root / "to-dir").symlink_to("dir")
    (root / "dangling").symlink_to("missing")
    (root / "dir" / "deeper" / "chain").symlink_to("../../to-file")
    (root / "z" / "up").symlink_to("..")


def directories_in_walk_order(root: Path) -> list[Path]:
    """Every directory below root, in the order the walk enters them."""
    found = []
    for entry in os.scandir(root):
        if entry.is_dir(follow_symlinks=False):
            found.append(Path(entry.path))
            found.extend(directories_in_walk_order(Path(entry.path)))
    return found


def with_loops(build, where):
    """A tree from `build` with a link that loops in the directories that
    `where` picks from those in walk order: the scan fails at the first."""

    def make(root: Path) -> None:
        build(root)
        directories = directories_in_walk_order(root)
        for directory in where(directories):
            (directory / "loop").symlink_to("loop")

    return make


TREES = {
    "many small directories": many_small_directories,
    "one huge directory": one_huge_directory,
    "deep chain": deep_chain,
    "several pieces of the placing": several_pieces,
    "links of every kind": links_of_every_kind,
    "loop in the first directory": with_loops(many_small_directories, lambda d: d[:1]),
    "loop in the middle": with_loops(many_small_directories, lambda d: d[len(d) // 2 :][:1]),
    "loop in the last directory": with_loops(many_small_directories, lambda d: d[-1:]),
    "loops everywhere": with_loops(many_small_directories, lambda d: d[3::7]),
    "loop at the bottom": with_loops(deep_chain, lambda d: d[-1:]),
}


@pytest.fixture(params=TREES.values(), ids=TREES.keys())
def any_tree(request, tmp_path) -> Path:
    root = tmp_path / "root"
    root.mkdir()
    request.param(root)
    return root


def test_one_cpu_and_all_cpus_give_the_same_store(any_tree):
    truth = expected(any_tree)
    with confined_to(ONE_CPU):
        assert snapshot(str(any_tree)) == truth
        one = loaded()
    for _ in range(3):  # the workers meet the tree differently each time
        assert snapshot(str(any_tree)) == truth
        assert loaded() == one


def random_tree(root: Path, rng: random.Random, files: int, width: int) -> None:
    """About `files` files in directories `width` wide at most, some of them
    chains, whose leaves repeat from one directory to the next (a README in
    each) or not, with links to files beside them, elsewhere in the tree and
    outside it, links to directories, and directories that hold nothing."""
    directories = [root]
    made = 0
    while made < files:
        parent = rng.choice(directories[-50:] if rng.random() < 0.7 else directories)
        directory = parent / f"d{len(directories)}{rng.choice(['', '.x', '-y', 'Z'])}"
        directory.mkdir()
        directories.append(directory)
        for number in range(rng.randrange(width)):
            leaf = rng.choice(["README", "index.js", "__init__.py", f"f{number}", f"u{made}"])
            (directory / leaf).write_bytes(b"x" * rng.randrange(50))
            made += 1
    everything = [path for path in root.rglob("*") if path.is_file()]
    (root.parent / "outside").mkdir(exist_ok=True)
    (root.parent / "outside" / "far").write_bytes(b"far")
    for number in range(files // 50):
        holder = rng.choice(directories)
        target = rng.choice([*rng.sample(everything, 3), root.parent / "outside" / "far", holder])
        with contextlib.suppress(FileExistsError):
            (holder / f"link{number}").symlink_to(target)


def loaded() -> tuple:
    """The store as every query sees it: records in order, lookups, and the
    order that the sort by name gives."""
    count = liborvane.get_file_count()
    sizes = map(liborvane.get_file_size, range(count))
    records = list(zip(liborvane.get_files(), sizes, strict=True))
    lookups = {name: liborvane.search_file(name) for name, _ in records}
    liborvane.sort_file_on_name()
    return records, lookups, liborvane.get_files()


@settings(deadline=None, max_examples=8, suppress_health_check=list(HealthCheck))
@given(seed=st.integers(0, 2**32 - 1), width=st.sampled_from([2, 10, 60]))
def test_random_trees_load_alike_on_one_cpu_and_on_all(seed, width):
    # The workers meet the tree in another order each time, and the names'
    # tables give their pieces other ids: nothing of it may show.
    with tempfile.TemporaryDirectory() as base:
        root = Path(base) / "root"
        root.mkdir()
        random_tree(root, random.Random(seed), files=3000, width=width)
        with confined_to(ONE_CPU):
            status = liborvane.populate_data(str(root))
            one = loaded()
        for _ in range(20):
            assert liborvane.populate_data(str(root)) == status
            assert loaded() == one


def test_refusals_stop_the_walk_at_the_same_place(world_tmp):
    many_small_directories(world_tmp)
    directories = directories_in_walk_order(world_tmp)
    # Modes that refuse the owner too, so that the child is refused whether
    # it dropped to another user (as root does) or runs as the owner.
    os.chmod(directories[5], 0o000)  # refused: counts as empty
    os.chmod(directories[len(directories) // 2], 0o444)  # listed but not searchable: -3
    out = run_child(
        f"""
        def snapshot():
            status = liborvane.populate_data({str(world_tmp)!r})
            return status, liborvane.get_files()
        all_cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {{min(all_cpus)}})
        one = snapshot()
        os.sched_setaffinity(0, all_cpus)
        status, records = model.scan({str(world_tmp).encode()!r})
        truth = status, [name.decode() for name, _ in records]
        print(repr((one, [snapshot() for _ in range(3)], truth)))
        """,
        unprivileged=True,
        imports=["model"],
    )
    one, all_cpus, truth = eval(out)
    assert truth[0] == -3 and 0 < len(truth[1]) < 15 * 15 * 4
    assert one == truth
    assert all_cpus == [truth] * 3


# -- The walk's parts ---------------------------------------------------------------


def test_the_worker_count_follows_its_table_of_progress():
    # tests/worker_count_check.cpp, a program of the build tree, runs the
    # policy that sizes the walk's workers on sequences of epochs, without a
    # clock: when helpers join, when they double and when they do not.
    done = subprocess.run(
        [program_of_the_build("worker_count_check")], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize(
    "program",
    [
        "task_queue_check",  # a worker's queue on a table of pushes, pops and steals
        "names_check",  # the leaf and directory tables, 16 threads adding at once
    ],
)
def test_the_walk_s_parts_on_their_own(program):
    done = subprocess.run([program_of_the_build(program)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


# -- Descriptors -----------------------------------------------------------------------

# Leaves `free` descriptors below the limit, then defines scans(): a scan of
# each root, and whether as many descriptors are free again afterwards (a
# leaked one would leave fewer).
WITH_FEW_DESCRIPTORS = """
import contextlib
def take_all_descriptors():
    taken = []
    with contextlib.suppress(OSError):
        while True:
            taken.append(os.open("/dev/null", os.O_RDONLY))
    return taken
highest = max(int(fd) for fd in os.listdir("/proc/self/fd"))
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 64, hard))
taken = take_all_descriptors()
for fd in taken[len(taken) - {free} :]:
    os.close(fd)  # all but {free} stay taken
def scans():
    results = []
    for root in {roots!r}:
        status = liborvane.populate_data(root)
        sizes = [liborvane.get_file_size(i) for i in range(liborvane.get_file_count())]
        results.append((status, list(zip(liborvane.get_files(), sizes))))
    left = take_all_descriptors()
    for fd in left:
        os.close(fd)
    return results, len(left) == {free}
"""


# UndefinedBehaviorSanitizer's type checks open descriptors of their own.
needs_own_descriptors = pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer needs descriptors")


@pytest.fixture
def deep_and_wide(tmp_path):
    deep, wide = tmp_path / "deep", tmp_path / "wide"
    deep.mkdir()
    wide.mkdir()
    deep_chain(deep)
    make_tree(wide, {f"sibling{i:05d}": {"f": i % 3} for i in range(3000)})
    return [str(deep), str(wide)]


@needs_own_descriptors
@pytest.mark.parametrize(
    "refuse, free",
    [((), 2), (("openat2",), 3)],
    ids=["openat2", "one component at a time"],
)
def test_a_few_descriptors_scan_any_depth_and_width(deep_and_wide, refuse, free):
    # One for the root and one for a listing; without openat2 a listing below
    # the root is reached through one more. Helpers start all the same, and
    # wait for each other's: the scans are made over and over while the
    # child's threads are watched.
    truths = [snapshot(root) for root in deep_and_wide]
    watched = watch_threads(
        "scans()",
        code=WITH_FEW_DESCRIPTORS.format(free=free, roots=deep_and_wide),
        cpus="all",
        seconds=20,
        enough=1,
        refuse=refuse,
    )
    assert watched.result == (truths, True)
    if len(ALL_CPUS) >= 2:
        assert watched.masks, "no helper thread was ever seen"


@needs_own_descriptors
def test_no_descriptor_to_spare_fails_and_leaks_none(deep_and_wide):
    out = run_child(WITH_FEW_DESCRIPTORS.format(free=0, roots=deep_and_wide) + "print(scans())")
    assert eval(out) == ([(-3, []), (-3, [])], True)


@needs_own_descriptors
@pytest.mark.skipif(len(ALL_CPUS) < 2, reason="needs workers that keep descriptors at once")
def test_workers_that_run_short_of_descriptors_always_find_the_kept_ones(tmp_path):
    # With a few descriptors to spare, workers keep directories open until
    # one of them finds none: it closes what every worker keeps, and a
    # descriptor kept just then must not escape it, or the scan fails where
    # one worker would go on. Many scans of a wide tree give the race its
    # chances.
    wide = make_tree(
        tmp_path, {f"d{i:04d}": {f"e{j}": {"f": j} for j in range(3)} for i in range(400)}
    )
    truth = snapshot(str(wide))
    code = WITH_FEW_DESCRIPTORS.format(free=6, roots=[str(wide)] * 60) + "print(scans())"
    assert eval(run_child(code)) == ([truth] * 60, True)


@pytest.mark.skipif(PORTABLE, reason="the portable walk opens each listing by its path")
def test_names_longer_than_the_path_limit(tmp_path):
    # 25 levels of 200-byte names: the deepest paths pass PATH_MAX (4096).
    component = "n" * 199
    names = []
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(25):
            prefix = "/".join([component + chr(97 + i % 26) for i in range(level)])
            leaf = f"file{level}"
            os.close(os.open(leaf, os.O_CREAT | os.O_WRONLY, dir_fd=fd))
            names.append(f"{prefix}/{leaf}" if prefix else leaf)
            os.mkdir(component + chr(97 + level % 26), dir_fd=fd)
            below = os.open(component + chr(97 + level % 26), os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = below
    finally:
        os.close(fd)
    assert max(map(len, names)) > 4096
    code = f"print(liborvane.populate_data({str(tmp_path)!r}), liborvane.get_files())"
    for refuse in ((), ("openat2",)):
        status, found = run_child(code, refuse=refuse).split(" ", 1)
        assert (status, sorted(eval(found))) == ("0", sorted(names))


# -- A tree that changes while it is scanned -------------------------------------------

CHURN = """
import os, random, shutil, sys, time
root, seconds = sys.argv[1], float(sys.argv[2])
rng = random.Random(7)
def path(kind):
    return os.path.join(root, f"{kind}{rng.randrange(30)}")
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    action = rng.randrange(7)
    try:
        if action == 0:
            with open(path("f"), "wb") as handle:
                handle.write(b"x" * rng.randrange(100))
        elif action == 1:
            os.remove(path("f"))
        elif action == 2:
            os.rename(path("f"), path("f"))
        elif action == 3:
            directory = path("d")
            os.mkdir(directory)
            for i in range(rng.randrange(20)):
                open(os.path.join(directory, str(i)), "wb").close()
        elif action == 4:
            shutil.rmtree(path("d"))
        elif action == 5:
            os.rename(path("d"), path("d"))
        else:
            os.symlink(os.path.basename(path(rng.choice("fd"))), path("l"))
    except OSError:
        pass
"""


def assert_store_is_whole() -> None:
    count = liborvane.get_file_count()
    names = liborvane.get_files()
    sizes = [liborvane.get_file_size(i) for i in range(count)]
    assert len(names) == count and min(sizes, default=0) >= 0
    assert [liborvane.get_file_name(i) for i in range(count)] == names
    assert liborvane.get_file_name(count) is None
    assert liborvane.get_total_bytes() == sum(sizes)
    assert liborvane.max_file() == max(sizes, default=-1)
    for name, size in dict(zip(names, sizes, strict=True)).items():
        assert liborvane.search_file(name) == size


def test_scans_of_a_changing_tree_are_whole(tmp_path):
    many_small_directories(tmp_path)
    descriptors = os.listdir("/proc/self/fd")
    seconds = 4.0
    churn = subprocess.Popen([sys.executable, "-c", CHURN, str(tmp_path), str(seconds)])
    statuses = set()
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            cpus = random.choice([ONE_CPU, ALL_CPUS])
            with confined_to(cpus):
                statuses.add(liborvane.populate_data(str(tmp_path)))
            assert_store_is_whole()
    finally:
        churn.wait()
    assert statuses <= {0, -3}
    assert os.listdir("/proc/self/fd") == descriptors
