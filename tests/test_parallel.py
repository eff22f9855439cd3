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
    SIGNALS,
    THREAD_REFUSALS,
    UNDER_ASAN,
    blocked_signals,
    confined_to,
    expected,
    make_tree,
    needs_two_cpus,
    program_of_the_build,
    run_child,
    run_without_threads,
    snapshot,
    threads,
    threads_settle_to,
    watch_threads,
)

# -- Trees -------------------------------------------------------------------------


def many_small_directories(root: Path, width: int = 15) -> None:
    make_tree(
        root,
        {
            f"d{a:02d}": {
                f"e{b:02d}": {f"f{c}": a * 100 + b * 10 + c for c in range(4)} for b in range(width)
            }
            for a in range(width)
        },
    )


def busy_tree(root: Path) -> None:
    """A tree that keeps a scan busy long enough for helpers to join it."""
    many_small_directories(root, width=40)


def one_huge_directory(root: Path) -> None:
    # Subdirectories among the files split the listing's records into runs.
    layout: dict = {f"file{i:05d}": i % 97 for i in range(20_000)}
    layout.update({f"sub{i}": {"inner": i} for i in range(10)})
    make_tree(root, layout)


def deep_chain(root: Path) -> None:
    directory = root
    for level in range(300):
        (directory / f"f{level}").write_bytes(b"x" * (level % 5))
        directory = directory / f"level{level}"
        directory.mkdir()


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
    for _ in range(3):  # the workers meet the tree differently each time
        assert snapshot(str(any_tree)) == truth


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
    os.chmod(directories[5], 0o700)  # refused: counts as empty
    os.chmod(directories[len(directories) // 2], 0o744)  # listed but not searchable: -3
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


# -- Threads -------------------------------------------------------------------------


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


def test_no_thread_outlives_a_scan(tmp_path):
    busy_tree(tmp_path)
    with_loops(lambda root: None, lambda d: d[7:8])(tmp_path)
    liborvane.populate_data(str(tmp_path))  # a runtime may start a thread of its own at the first
    before = threads()
    for root in (tmp_path, tmp_path / "d03", tmp_path / "missing", tmp_path / "d00" / "e00" / "f0"):
        liborvane.populate_data(str(root))
        assert threads_settle_to(before)


@needs_two_cpus
def test_workers_block_every_signal(tmp_path):
    busy_tree(tmp_path)
    masks = watch_threads("populate_data", tmp_path, "all", seconds=20)
    assert masks, "no worker thread was ever seen"
    for mask in masks:
        assert blocked_signals(mask) == set(SIGNALS)


def test_one_cpu_starts_no_thread(tmp_path):
    many_small_directories(tmp_path)
    assert watch_threads("populate_data", tmp_path, "one", seconds=2) == []


def test_a_small_tree_starts_no_thread_on_any_cpu(tmp_path):
    make_tree(tmp_path, {**{f"f{i}": i for i in range(8)}, "d": {"a": 1, "b": 2, "c": 3}})
    assert watch_threads("populate_data", tmp_path, "all", seconds=2) == []


@pytest.mark.parametrize("refusal", THREAD_REFUSALS)
def test_a_scan_that_cannot_start_threads_gives_the_same_store(world_tmp, refusal):
    root = world_tmp / "root"
    root.mkdir()
    links_of_every_kind(root)
    many_small_directories(root)
    truth = snapshot(str(root))
    out = run_without_threads(
        f"""
        status = liborvane.populate_data({str(root)!r})
        sizes = [liborvane.get_file_size(i) for i in range(liborvane.get_file_count())]
        print(repr((status, list(zip(liborvane.get_files(), sizes)))))
        """,
        refusal,
    )
    assert eval(out) == truth


# -- Descriptors -----------------------------------------------------------------------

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
results = []
for root in {roots!r}:
    status = liborvane.populate_data(root)
    sizes = [liborvane.get_file_size(i) for i in range(liborvane.get_file_count())]
    results.append((status, list(zip(liborvane.get_files(), sizes))))
left = take_all_descriptors()  # a leaked descriptor would leave fewer
print(repr((results, len(left) == {free})))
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
def test_a_few_descriptors_scan_any_depth_and_width(deep_and_wide):
    # One for the root and one for a listing; without openat2 a listing below
    # the root is reached through one more. Workers wait for each other's.
    truths = [snapshot(root) for root in deep_and_wide]
    for refuse, free in (((), 2), (("openat2",), 3)):
        code = WITH_FEW_DESCRIPTORS.format(free=free, roots=deep_and_wide)
        assert eval(run_child(code, refuse=refuse)) == (truths, True)


@needs_own_descriptors
def test_no_descriptor_to_spare_fails_and_leaks_none(deep_and_wide):
    out = run_child(WITH_FEW_DESCRIPTORS.format(free=0, roots=deep_and_wide))
    assert eval(out) == ([(-3, []), (-3, [])], True)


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
