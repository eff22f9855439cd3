"""The rules for the threads of every call that starts them, a scan and a line
count alike: no thread outlives the call, every thread blocks every signal,
one CPU starts none and neither does a small job, and a call that cannot
start any gives what it gives with them."""

from pathlib import Path

import pytest

import liborvane  # noqa: F401 (the expressions that eval runs name it)
from conftest import (
    ALL_CPUS,
    PORTABLE,
    SIGNALS,
    THREAD_REFUSALS,
    blocked_signals,
    busy_tree,
    make_tree,
    run_without_threads,
    threads,
    threads_settle_to,
    watch_threads,
)

# What each call gives, as an expression of the path it is given: in this
# process and in a child alike.
RESULTS = {
    "populate_data": (
        "(liborvane.populate_data({path!r}), liborvane.get_files(),"
        " [liborvane.get_file_size(i) for i in range(liborvane.get_file_count())])"
    ),
    "line_count": "liborvane.line_count({path!r})",
}

PART = 4 << 20  # what one of the line count's workers reads at a time


def busy(base: Path) -> Path:
    busy_tree(base)
    return base


def busy_with_a_loop(base: Path) -> Path:
    busy_tree(base)
    (base / "d20" / "e07" / "loop").symlink_to("loop")  # fails the scan midway
    return base


def small_tree(base: Path) -> Path:
    return make_tree(base, {**{f"f{i}": i for i in range(8)}, "d": {"a": 1, "b": 2, "c": 3}})


def large_file(base: Path) -> Path:
    path = base / "large"
    path.write_bytes(b"line\n" * (3 * PART // 5) + b"tail")  # three parts
    return path


def small_file(base: Path) -> Path:
    path = base / "small"
    path.write_bytes(b"line\n" * 1000)
    return path


# Each call: the function, what it is given, and whether it starts threads
# on all CPUs.
CALLS = {
    "scan of a busy tree": ("populate_data", busy, True),
    "scan that fails midway": ("populate_data", busy_with_a_loop, True),
    "scan of a small tree": ("populate_data", small_tree, False),
    "count in parts": ("line_count", large_file, not PORTABLE),
    "count of a small file": ("line_count", small_file, False),
}


class Call:
    def __init__(self, function: str, path: Path, starts_threads: bool):
        self.expression = RESULTS[function].format(path=str(path))
        self.starts_threads = starts_threads

    def __call__(self):
        return eval(self.expression)


@pytest.fixture(params=CALLS.values(), ids=CALLS.keys())
def call(request, world_tmp) -> Call:
    function, make, starts_threads = request.param
    return Call(function, make(world_tmp), starts_threads)


def test_no_thread_outlives_the_call(call):
    call()  # a runtime may start a thread of its own at the first
    before = threads()
    call()
    assert threads_settle_to(before)


def test_threads_block_every_signal_and_start_only_for_a_large_job(call):
    if call.starts_threads and len(ALL_CPUS) < 2:
        pytest.skip("needs two usable CPUs to start threads")
    watched = watch_threads(call.expression, cpus="all", seconds=20 if call.starts_threads else 2)
    assert watched.result == call()
    if call.starts_threads:
        assert watched.masks, "no worker thread was ever seen"
    else:
        assert watched.masks == []
    for mask in watched.masks:
        assert blocked_signals(mask) == set(SIGNALS)


def test_one_cpu_starts_no_thread(call):
    watched = watch_threads(call.expression, cpus="one", seconds=2)
    assert watched.result == call()
    assert watched.masks == []


@pytest.mark.parametrize("refusal", THREAD_REFUSALS)
def test_a_call_that_cannot_start_threads_gives_the_same_result(call, refusal):
    out = run_without_threads(f"print(repr({call.expression}))", refusal)
    assert eval(out) == call()
