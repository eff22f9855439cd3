import ast
import contextlib
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import liborvane
import model
import slowfs

UNPRIVILEGED = 65534
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")  # make test-sanitize
UNDER_TSAN = "libtsan" in os.environ.get("LD_PRELOAD", "")  # make test-tsan
PORTABLE = os.environ.get("ORVANE_PORTABLE") == "1"  # make test-portable
UNDER_CI = os.environ.get("CI") == "true"  # .ci/run


def make_tree(base: Path, layout: dict) -> Path:
    """Builds files and directories under `base` from a nested dict: a bytes
    value is a file's content, an int a file of that many zero bytes, a dict a
    directory. Keys may be str or bytes."""
    for key, value in layout.items():
        path = os.path.join(os.fsencode(base), os.fsencode(key))
        if isinstance(value, dict):
            os.mkdir(path)
            make_tree(Path(os.fsdecode(path)), value)
        else:
            with open(path, "wb") as handle:
                handle.write(value if isinstance(value, bytes) else b"\0" * value)
    return base


@pytest.fixture
def tree(tmp_path):
    """A factory for trees under tmp_path/root."""

    def build(layout: dict) -> Path:
        root = tmp_path / "root"
        root.mkdir()
        return make_tree(root, layout)

    return build


def snapshot(root) -> tuple[int, list[tuple[str, int]]]:
    """Scans a root and returns (status, [(name, size), ...]) from the store."""
    status = liborvane.populate_data(root)
    sizes = [liborvane.get_file_size(i) for i in range(liborvane.get_file_count())]
    return status, list(zip(liborvane.get_files(), sizes, strict=True))


def expected(root) -> tuple[int, list[tuple[str, int]]]:
    """What the model (tests/model.py) says that a scan of `root` loads, in
    the form of snapshot()."""
    status, records = model.scan(os.fsencode(root))
    return status, [(os.fsdecode(name), size) for name, size in records]


@pytest.fixture
def world_tmp():
    """A directory that an unprivileged user can reach, unlike pytest's own."""
    path = Path(tempfile.mkdtemp(prefix="orvane-"))
    path.chmod(0o755)
    yield path
    open_up(path)
    shutil.rmtree(path)


def open_up(directory: Path) -> None:
    """Gives back every right on `directory` and the directories below it,
    each before it is listed: the owner may have taken its own away."""
    os.chmod(directory, 0o755)
    for entry in os.scandir(directory):
        if entry.is_dir(follow_symlinks=False):
            open_up(Path(entry.path))


def cannot_mount(reason: str):
    """Skips a test that needs the slow file system, saying why; under CI,
    where it must run, fails it instead."""
    message = f"cannot mount the slow file system: {reason}"
    if UNDER_CI:
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


@pytest.fixture
def slow_fs():
    """A factory of mounts of the slow and faulty file system (tests/slowfs):
    `with slow_fs(source, delay_us=..., failures=[...]) as root:` (see
    slowfs.mounted). Where FUSE cannot be mounted the test skips."""
    if (reason := slowfs.unavailable()) is not None:
        cannot_mount(reason)

    @contextlib.contextmanager
    def mount(source, **options):
        try:
            with slowfs.mounted(source, **options) as root:
                yield root
        except slowfs.Unavailable as error:
            cannot_mount(str(error))

    return mount


# Installs a seccomp filter that makes the given system calls fail with an
# error number, in the process that runs it and in the threads it starts.
REFUSE_SYSCALLS = """
def refuse_syscalls(numbers, error):
    allow, fail = 0x7FFF0000, 0x00050000 | error
    load, equal, ret = 0x20, 0x15, 0x06
    count = len(numbers)
    program = [(load, 0, 0, 4), (equal, 0, count + 1, 0xC000003E), (load, 0, 0, 0)]
    program += [(equal, count - i, 0, n) for i, n in enumerate(numbers)]
    program += [(ret, 0, 0, allow), (ret, 0, 0, fail)]
    code = b"".join(struct.pack("HBBI", *op) for op in program)
    buffer = ctypes.create_string_buffer(code)
    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(38, 1, 0, 0, 0) or libc.prctl(
        22, 2, ctypes.byref(Program(len(program), ctypes.addressof(buffer))), 0, 0
    ):
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
"""

# x86-64 system call numbers
SYSCALL = {"clone": 56, "clone3": 435, "openat2": 437}

# What a child prints once its own set-up (dropping privileges, filtering
# system calls, refusing threads) has succeeded; a child that fails before
# it skips its test, and one that fails after it fails the test.
SET_UP = "orvane: the child is set up"
# A bound for a child that ought to end, well above any call's time: a
# child that hangs fails its test instead of hanging the suite.
CHILD_SECONDS = 300.0


def child_script(
    code: str,
    *,
    unprivileged: bool = False,
    refuse: tuple = (),
    error: int = 38,
    imports=(),
    setup: str = "",
) -> str:
    """The script of a child that imports the module first and then, as
    asked, drops to an unprivileged user (root is never refused by permission
    bits), makes the system calls named in `refuse` fail with errno `error`
    (ENOSYS by default) and runs `setup`; then prints SET_UP and runs `code`.
    `imports` names modules of tests/ that the code uses.

    Everything the child needs is imported before privileges are dropped, and
    nothing can be imported afterwards: the checkout and the interpreter's own
    library may lie in folders that the unprivileged user cannot enter."""
    prelude = [
        "import ctypes, os, resource, signal, struct, sys, threading, liborvane",
        f"sys.path.insert(0, {str(Path(__file__).parent)!r})",
        *(f"import {name}" for name in imports),
    ]
    if unprivileged:
        if os.geteuid() == 0:
            prelude.append(
                f"os.setgroups([]); os.setgid({UNPRIVILEGED}); os.setuid({UNPRIVILEGED})"
            )
        prelude.append("sys.path.clear()")
    if refuse:
        if platform.machine() != "x86_64":
            pytest.skip("the seccomp filter here is written for x86-64")
        prelude.append(REFUSE_SYSCALLS)
        prelude.append(f"refuse_syscalls({[SYSCALL[name] for name in refuse]}, {error})")
    prelude += [textwrap.dedent(setup), f"print({SET_UP!r}, flush=True)"]
    return "\n".join(prelude) + "\n" + textwrap.dedent(code)


def child_set_up_failed(stderr: str):
    """Skips a test whose child could not set itself up, saying why; under
    CI, where every test must run, fails it instead."""
    lines = stderr.strip().splitlines()
    message = f"the child could not set itself up here: {lines[-1] if lines else 'no message'}"
    if UNDER_CI:
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


def run_child(code: str, **options) -> str:
    """Runs `code` in a child made as child_script(code, **options) says and
    returns what the code printed. The test skips when the child's set-up
    failed, and fails when the code did."""
    script = child_script(code, **options)
    try:
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=CHILD_SECONDS
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not end within {CHILD_SECONDS} s")
    _, marker, after = done.stdout.partition(SET_UP + "\n")
    if not marker:
        child_set_up_failed(done.stderr)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return after


def run_unprivileged(code: str) -> str:
    return run_child(code, unprivileged=True)


REFUSED_THREAD_CHECK = """
try:
    threading.Thread(target=lambda: None).start()
    raise SystemExit("threads were not refused")
except RuntimeError:
    pass
"""

# The two ways in which a child is refused every new thread: for run_without_threads.
THREAD_REFUSALS = [
    pytest.param(
        {"unprivileged": True, "limit": "resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))"},
        id="process limit",
    ),
    pytest.param({"refuse": ("clone", "clone3"), "error": 1}, id="sandbox"),
]


def run_without_threads(code: str, refusal: dict) -> str:
    """run_child with `code` in a child that can start no thread, refused as
    one of THREAD_REFUSALS says; the child's set-up makes sure that it cannot."""
    options = dict(refusal)
    limit = options.pop("limit", "")
    return run_child(code, setup=limit + "\n" + REFUSED_THREAD_CHECK, **options)


ALL_CPUS = os.sched_getaffinity(0)
ONE_CPU = {min(ALL_CPUS)}
needs_two_cpus = pytest.mark.skipif(len(ALL_CPUS) < 2, reason="needs two usable CPUs")


@contextlib.contextmanager
def confined_to(cpus):
    """Runs the body on the calling thread with this affinity mask, by which
    the scan and the line count size their workers."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def program_of_the_build(name: str) -> Path:
    """A program that CMake builds beside the module in this checkout's build
    tree, for the venv that runs the tests; skips where there is none (a
    module installed from a wheel)."""
    build = Path(__file__).parents[1] / "build" / Path(sys.prefix).name.lstrip(".")
    if not (build / "CMakeCache.txt").exists():
        pytest.skip("the module was not built in this checkout's build tree")
    return build / name


def threads() -> set[str]:
    return set(os.listdir("/proc/self/task"))


# A bound for a joined thread to leave /proc, far above the moment it takes:
# the wait ends as soon as the threads are back.
SETTLE_SECONDS = 60.0


def threads_settle_to(expected: set[str]) -> bool:
    """Whether this process's threads come back to `expected`, or to fewer:
    no thread stays that was not there. A joined thread may still stand in
    /proc for a moment, one of `expected` too: the kernel wakes its joiner
    before it has taken the thread out of the process."""
    deadline = time.monotonic() + SETTLE_SECONDS
    while not threads() <= expected:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


# Makes the call over and over until SIGTERM, whose handler returns: a call
# under way goes on to its end. Each call must give what the first gave.
CALL_OVER_AND_OVER = """
stop = []
signal.signal(signal.SIGTERM, lambda number, frame: stop.append(number))
if {one_cpu}:
    os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
def call():
    return {call}
first = call()
print(repr(first), flush=True)
calls = 1
while not stop:
    if call() != first:
        sys.exit("a call gave another result than the first")
    calls += 1
print(calls, flush=True)
"""

# Signals that the interpreter's thread leaves unblocked and a worker must not take.
SIGNALS = {"SIGINT": 2, "SIGUSR1": 10, "SIGALRM": 14, "SIGTERM": 15, "SIGCHLD": 17}


def blocked_signals(mask: int) -> set[str]:
    return {name for name, number in SIGNALS.items() if mask >> (number - 1) & 1}


@dataclass
class Watched:
    """What watch_threads saw of a child."""

    result: object  # what each call returned
    masks: list[int]  # the signal masks of the threads other than the main one


def thread_masks(pid: int) -> list[int]:
    """The signal masks of the live threads of process `pid` but its main one."""
    masks = []
    for task in os.listdir(f"/proc/{pid}/task"):
        if int(task) == pid:
            continue
        status = Path(f"/proc/{pid}/task/{task}/status")
        # A thread that ends lets go of its signals, and its mask reads as
        # empty, while the same file still gave its state as live: the file
        # is not read at one instant. A thread that stands live in a second
        # read was live for the first.
        with contextlib.suppress(OSError):
            first, second = (fields_of(status.read_text()) for _ in range(2))
            if live(first) and live(second):
                masks.append(int(first["SigBlk"], 16))
    return masks


def fields_of(status: str) -> dict[str, str]:
    return dict(line.split(":", 1) for line in status.splitlines() if ":" in line)


def live(fields: dict[str, str]) -> bool:
    # An ended thread stands in /proc for a moment as a zombie or a dead task.
    return fields["State"].split()[0] not in ("Z", "X")


def watch_threads(
    call: str, *, cpus: str, seconds: float, code: str = "", enough: int = 20, **options
) -> Watched:
    """Runs `code`, then makes `call`, an expression, over and over in a
    child made as run_child's `options` say, on all its CPUs or on one
    (`cpus` "all" or "one"), and watches the child's threads for `seconds`
    or until it has seen `enough` of them. Fails the test when the child
    dies, or when a call gives another result than the first: so what it saw
    is what calls that worked did, for as long as it looked."""
    script = child_script(
        code + CALL_OVER_AND_OVER.format(call=call, one_cpu=cpus == "one"), **options
    )
    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )

    def failed(what: str):
        child.kill()
        _, stderr = child.communicate()
        pytest.fail(f"{what}:\n{stderr}", pytrace=False)

    try:
        if child.stdout.readline() != SET_UP + "\n":
            child.kill()
            child_set_up_failed(child.communicate()[1])
        first = child.stdout.readline()
        if not first:
            failed("the child died in its first call")
        masks = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and len(masks) < enough:
            masks += thread_masks(child.pid)
            if child.poll() is not None:
                failed("the child died while it was watched")
        child.terminate()
        try:
            out, stderr = child.communicate(timeout=CHILD_SECONDS)
        except subprocess.TimeoutExpired:
            failed(f"the child's call did not end within {CHILD_SECONDS} s")
        assert child.returncode == 0, stderr
        assert int(out) >= 2, "the child made no call while it was watched"
    finally:
        child.kill()
        child.wait()
    return Watched(ast.literal_eval(first), masks)


# -- Trees ---------------------------------------------------------------------------


def many_small_directories(root: Path, width: int = 15) -> None:
    """width * width directories of 4 files each, two levels deep."""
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


def one_huge_directory(root: Path, files: int = 20_000, subdirectories: int = 10) -> None:
    """`files` files in `root`, with subdirectories among them, which split
    the listing's records into runs."""
    layout: dict = {f"file{i:05d}": i % 97 for i in range(files)}
    layout.update({f"sub{i}": {"inner": i} for i in range(subdirectories)})
    make_tree(root, layout)


def deep_chain(root: Path) -> None:
    directory = root
    for level in range(300):
        (directory / f"f{level}").write_bytes(b"x" * (level % 5))
        directory = directory / f"level{level}"
        directory.mkdir()


# How many records one piece of the store's placing holds at least: a tree
# of fewer is placed and indexed on one thread, whatever the CPUs.
PLACING_PIECE = 1 << 14


def several_pieces(root: Path) -> None:
    """Three pieces of the placing and more, in directories of a few hundred files
    whose leaves repeat from one directory to the next."""
    for directory in range(40):
        (root / f"p{directory:02d}").mkdir()
        one_huge_directory(root / f"p{directory:02d}", files=1000, subdirectories=0)
