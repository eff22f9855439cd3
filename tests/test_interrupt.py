"""A signal whose Python handler raises stops a long call soon, and the call
raises the handler's exception; a handler that returns, or a signal that is
ignored, changes nothing. The signal comes from this process to a child that
makes the call, as Ctrl-C would reach it."""

import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import liborvane
import slowfs
from conftest import PORTABLE, SETTLE_SECONDS, expected, make_tree, program_of_the_build

# Bounds for what ought to come, far above the time it takes: the tests
# catch hangs, the benchmark times the stops.
ENDS_WITHIN = 60.0  # for a call to end once it was told to
COMES_WITHIN = 60.0  # for a call to reach the place where it waits for the signal

CHILD = """
import json, os, signal, sys, threading, time
import liborvane
call, path, cpus, setup, again = sys.argv[1:6]
if cpus == "one":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
handled = []
def counting(number, frame):
    handled.append(number)
def ending(number, frame):
    raise RuntimeError("ended")
# A shell's background job starts with SIGINT ignored, which Python then
# leaves ignored; every row but the one that ignores it wants Python's own.
signal.signal(signal.SIGINT, signal.default_int_handler)
if setup == "SIGUSR1 returns":
    signal.signal(signal.SIGUSR1, counting)
elif setup == "SIGINT ignored":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGALRM, ending)  # what ends a call that would run for ever
report = {}
def threads():
    return set(os.listdir("/proc/self/task"))
# A sanitizer's runtime starts a thread of its own with the first other.
starter = threading.Thread(target=lambda: None)
starter.start()
starter.join()
before = threads()
print("ready", flush=True)
try:
    report["result"] = getattr(liborvane, call)(path)
except BaseException as error:
    report["raised"] = type(error).__name__
report["handled"] = len(handled)
deadline = time.monotonic() + SETTLE_SECONDS
while not threads() <= before and time.monotonic() < deadline:
    time.sleep(0.001)  # a joined thread may stand in /proc for a moment, the starter too
report["threads left"] = len(threads() - before)
if call == "populate_data":
    count = liborvane.get_file_count()
    sizes = [liborvane.get_file_size(i) for i in range(count)]
    report["store"] = list(zip(liborvane.get_files(), sizes))
    report["indexed"] = all(liborvane.search_file(liborvane.get_file_name(i)) >= 0
                            for i in range(count))
    report["again"] = [liborvane.populate_data(again), liborvane.get_file_count()]
print(json.dumps(report), flush=True)
""".replace("SETTLE_SECONDS", str(SETTLE_SECONDS))


def threads_of(pid: int) -> int:
    with contextlib.suppress(OSError):
        return len(os.listdir(f"/proc/{pid}/task"))
    return 0


class Child:
    """A child process making one call of the module, with the signal set up
    as `setup` says; it prints "ready" just before the call. A scan is made
    again afterwards, of `again`. The child is made once the call is where
    it waits for the signal, as `inside(pid)` tells. `release` lets go of
    anything that the call waits for that would keep a killed child from
    ending (a request that the slow file system holds)."""

    def __init__(
        self,
        call: str,
        path,
        cpus="all",
        setup="default",
        again="",
        *,
        inside,
        release=lambda: None,
    ):
        self.release = release
        self.process = subprocess.Popen(
            [sys.executable, "-c", CHILD, call, str(path), cpus, setup, str(again)],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            assert self.process.stdout.readline() == "ready\n"
            self.wait_until(inside)
        except BaseException:
            self.kill()
            raise

    def wait_until(self, inside) -> None:
        """Until the call is known to be where it waits for the signal."""
        deadline = time.monotonic() + COMES_WITHIN
        while not inside(self.process.pid):
            assert self.process.poll() is None, "the call ended before the signal"
            assert time.monotonic() < deadline, f"the call did not come within {COMES_WITHIN} s"
            time.sleep(0.001)

    def send(self, number: int) -> None:
        self.process.send_signal(number)

    def report(self, within: float = ENDS_WITHIN) -> dict:
        try:
            out, _ = self.process.communicate(timeout=within)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"the call did not end within {within} s")
        assert self.process.returncode == 0
        return json.loads(out)

    def kill(self) -> None:
        self.release()
        with contextlib.suppress(ProcessLookupError):
            self.process.kill()
        self.process.wait()


@contextlib.contextmanager
def child(*arguments, **options):
    started = Child(*arguments, **options)
    try:
        yield started
    finally:
        started.kill()


# The signal each row sends, and what the call then does: raise the
# handler's exception, or go on.
SIGNALS = {
    "SIGINT": ("default", signal.SIGINT),
    "SIGUSR1 that returns": ("SIGUSR1 returns", signal.SIGUSR1),
    "SIGINT ignored": ("SIGINT ignored", signal.SIGINT),
}
GOES_ON = {"SIGUSR1 that returns": 1, "SIGINT ignored": 0}  # handler runs


# -- Line counts that block -------------------------------------------------------


@pytest.fixture
def fifo(tmp_path) -> Path:
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


def write_and_close(fd: int) -> None:
    os.write(fd, b"one\ntwo\nthree")
    os.close(fd)


def no_writer(fifo: Path):
    """Nobody opens the fifo for writing until the row's signal was sent;
    then a writer writes three lines and closes it."""
    return lambda: write_and_close(os.open(fifo, os.O_WRONLY))


def silent_writer(fifo: Path):
    """A writer holds the fifo open and writes nothing until the row's
    signal was sent; then it writes three lines and closes it."""
    fd = os.open(fifo, os.O_WRONLY)  # waits for the child's open
    return lambda: write_and_close(fd)


def waits_in_the_kernel(pid: int) -> bool:
    """Whether the process sleeps in a system call that a signal interrupts:
    after "ready", a line count of a fifo does so only in the fifo's open or
    read."""
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rpartition(")")[2].split()[0] == "S"


def has_open(path: Path):
    """Whether a process has `path` open: a call that reads it for ever is
    then under way."""

    def inside(pid: int) -> bool:
        with contextlib.suppress(OSError):
            return any(
                os.readlink(f"/proc/{pid}/fd/{fd}") == str(path)
                for fd in os.listdir(f"/proc/{pid}/fd")
            )
        return False

    return inside


BLOCKERS = ["fifo without a writer", "fifo with a silent writer", "/dev/zero"]


@pytest.mark.parametrize("sent", SIGNALS, ids=SIGNALS.keys())
@pytest.mark.parametrize("blocker", BLOCKERS)
def test_a_line_count_that_blocks(request, fifo, blocker, sent):
    setup, number = SIGNALS[sent]
    within = ENDS_WITHIN
    if PORTABLE and blocker == "fifo with a silent writer" and sent not in GOES_ON:
        request.applymarker(
            pytest.mark.xfail(
                strict=True,
                reason="std::ifstream's read, which libstdc++ makes again after EINTR, "
                "cannot be stopped while it waits on a fifo",
            )
        )
        within = 5.0  # it never ends: the bound only ends the child
    path = Path("/dev/zero") if blocker == "/dev/zero" else fifo
    inside = has_open(path) if blocker == "/dev/zero" else waits_in_the_kernel
    with child("line_count", path, setup=setup, inside=inside) as counting:
        if blocker == "fifo without a writer":
            finish = no_writer(fifo)
        elif blocker == "fifo with a silent writer":
            finish = silent_writer(fifo)
            # Past its open, which the writer let end, and into its read.
            has_the_fifo = has_open(fifo)
            counting.wait_until(lambda pid: has_the_fifo(pid) and waits_in_the_kernel(pid))
        else:
            finish = lambda: counting.send(signal.SIGALRM)  # noqa: E731
        counting.send(number)
        if sent in GOES_ON:
            time.sleep(0.2)  # the call goes on past the signal
            assert counting.process.poll() is None
            finish()
        report = counting.report(within)
    if sent not in GOES_ON:
        assert report["raised"] == "KeyboardInterrupt"
    elif blocker == "/dev/zero":
        assert report["raised"] == "RuntimeError"  # from the SIGALRM that ended it
    else:
        assert report["result"] == 3
    assert report["handled"] == GOES_ON.get(sent, 0)
    assert report["threads left"] == 0


# -- Scans of a slow file system ---------------------------------------------------

# Every request waits, and the server answers one at a time, so that however
# many workers the scan adds it takes a few seconds.
SLOW = {"delay_us": 500, "threads": 1}


@dataclass
class SlowSource:
    """A tree for a slow scan: files at its top, the first of them first in
    its listing, and below them `wide`, of directories of 40 files. The
    request that a row holds, and sends its signal during, is the opening of
    the last directory of `wide` in walk order, which a walk on one worker
    comes to once it has grown: the scan is then midway, and the top's
    first file is loaded, as its listing's first entry is visited before
    any other."""

    root: Path
    hold: str


def slow_tree(tmp_path_factory, directories: int) -> SlowSource:
    root = tmp_path_factory.mktemp("interrupted") / "root"
    root.mkdir()
    make_tree(root, {f"top{i}": i for i in range(4)})
    layout = {f"d{a}": {f"f{b:02d}": a + b for b in range(40)} for a in range(directories)}
    for wide in ("wide", "w", "x", "y", "z"):
        make_tree(root, {wide: layout})
        if os.listdir(root)[0] != wide:
            break
        shutil.rmtree(root / wide)
    assert os.listdir(root)[0].startswith("top"), "no name of the wide part lists after a file"
    return SlowSource(root, f"opendir:{wide}/{os.listdir(root / wide)[-1]}")


@pytest.fixture(scope="module")
def slow_source(tmp_path_factory) -> SlowSource:
    return slow_tree(tmp_path_factory, 30)


@pytest.fixture(scope="module")
def large_slow_source(tmp_path_factory) -> SlowSource:
    """Large enough that a walk on one CPU grows to 32 workers before its end."""
    return slow_tree(tmp_path_factory, 100)


def held(root: Path, workers: int | None = None):
    """Whether the mount at `root` holds a request, and the child runs at
    least `workers` threads."""
    return lambda pid: slowfs.held(root) > 0 and (workers is None or threads_of(pid) >= workers)


# A walk over a server that serves few requests at once grows its workers
# all the same, as a doubling that did not pay is kept, so that each worker
# keeps a request waiting in the server's queue. A stop must not wait for
# more than those. Each row: the server, and the workers to wait for.
GROWN = {
    "as it comes": (SLOW, None),
    "grown to 32 workers, 2 served at once": ({"delay_us": 500, "threads": 2}, 32),
}


@pytest.mark.parametrize("grown", GROWN, ids=GROWN.keys())
@pytest.mark.parametrize("cpus", ["one", "all"])
@pytest.mark.parametrize("sent", SIGNALS, ids=SIGNALS.keys())
def test_a_scan_of_a_slow_file_system(slow_fs, request, sent, cpus, grown):
    setup, number = SIGNALS[sent]
    server, workers = GROWN[grown]
    source = request.getfixturevalue("large_slow_source" if workers else "slow_source")
    truth = expected(source.root)
    with (
        slow_fs(source.root, holds=[source.hold], **server) as root,
        child(
            "populate_data",
            root,
            cpus,
            setup,
            again=source.root,
            inside=held(root, workers),
            release=lambda: slowfs.release(root),
        ) as scan,
    ):
        scan.send(number)  # while a request is held
        slowfs.release(root)
        report = scan.report()
    store = [tuple(record) for record in report["store"]]
    assert report["threads left"] == 0
    assert report["indexed"]
    assert report["again"] == [0, len(truth[1])]
    assert report["handled"] == GOES_ON.get(sent, 0)
    if sent in GOES_ON:
        assert (report["result"], store) == truth
    else:
        assert report["raised"] == "KeyboardInterrupt"
        assert 0 < len(store) < len(truth[1])
        assert store == truth[1][: len(store)]


# A SIGUSR1 handler that calls into the module while a slow scan waits at
# its check: the store is empty meanwhile, what the handler loads is there
# until the scan ends, and then the scan's own result replaces it.
NESTED = """
import json, os, signal, sys, liborvane
slow, small = sys.argv[1:3]
seen = []
def calls_back(number, frame):
    seen.append(liborvane.get_file_count())
    seen.append(liborvane.populate_data(small))
    liborvane.sort_file_on_name()
    seen.append(liborvane.get_files())
    seen.append(liborvane.line_count(os.path.join(small, "lines")))
signal.signal(signal.SIGUSR1, calls_back)
print("ready", flush=True)
status = liborvane.populate_data(slow)
print(json.dumps([status, liborvane.get_file_count(), seen]), flush=True)
"""


def test_a_handler_that_calls_back_into_the_module(slow_fs, slow_source, tmp_path):
    small = make_tree(tmp_path, {"lines": b"1\n2\n", "b": 1})
    with slow_fs(slow_source.root, holds=[slow_source.hold], **SLOW) as root:
        process = subprocess.Popen(
            [sys.executable, "-c", NESTED, str(root), str(small)], stdout=subprocess.PIPE, text=True
        )
        try:
            assert process.stdout.readline() == "ready\n"
            slowfs.wait_until_held(root, timeout=COMES_WITHIN)
            process.send_signal(signal.SIGUSR1)
            slowfs.release(root)
            out, _ = process.communicate(timeout=ENDS_WITHIN)
        finally:
            slowfs.release(root)  # a held request would keep the killed child from ending
            process.kill()
            process.wait()
    truth = expected(slow_source.root)
    assert json.loads(out) == [0, len(truth[1]), [0, 0, ["b", "lines"], 2]]


# -- Paths with a NUL ---------------------------------------------------------------


@pytest.mark.parametrize("kind", [str, bytes, bytearray], ids=["str", "bytes", "bytearray"])
def test_a_path_with_a_nul_is_refused_and_reads_nothing(tree, kind):
    root = tree({"kept": 2, "lines": b"a\nb\n"})
    assert liborvane.populate_data(str(root)) == 0

    def spelled(path: str):
        return path if kind is str else kind(path.encode())

    for call, path in [
        (liborvane.populate_data, f"{root}\0/elsewhere"),
        (liborvane.line_count, f"{root}/lines\0.log"),
    ]:
        with pytest.raises(ValueError, match="embedded null byte"):
            call(spelled(path))
        assert sorted(liborvane.get_files()) == ["kept", "lines"]  # the store as it was
    # A name lookup reads no path: it looks up the name before the NUL.
    assert liborvane.search_file(spelled("kept\0ignored")) == 2


@pytest.mark.skipif(PORTABLE, reason="the portable build reads a file as a stream")
def test_a_count_in_parts_stops_too(tmp_path):
    # A large file is read by every CPU; the calling thread's check stops
    # them all. /dev/zero cannot be read in parts, so this is a sparse file
    # far larger than anyone reads before the signal, which comes once the
    # child has it open.
    path = tmp_path / "huge"
    with open(path, "wb") as handle:
        handle.truncate(1 << 40)
    with child("line_count", path, inside=has_open(path)) as counting:
        counting.send(signal.SIGINT)
        report = counting.report()
    assert (report["raised"], report["threads left"]) == ("KeyboardInterrupt", 0)


def test_a_scan_stopped_at_each_of_its_checks_keeps_a_bounded_prefix():
    # tests/stop_check.cpp: a build that keeps at most 20,000 records after
    # a stop scans 40,000 files, stopped at its first check, then its
    # second, and so on, the last of them once the walk is done and the
    # store is being filled: each keeps a prefix within the bound.
    done = subprocess.run([program_of_the_build("stop_check")], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
