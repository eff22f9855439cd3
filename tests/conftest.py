import contextlib
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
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
    for directory, _, _ in os.walk(path):
        os.chmod(directory, 0o755)
    shutil.rmtree(path)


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


def run_child(
    code: str, *, unprivileged: bool = False, refuse: tuple = (), error: int = 38, imports=()
) -> str:
    """Runs `code` in a child process that imports the module first and then,
    as asked, drops to an unprivileged user (root is never refused by
    permission bits) and makes the system calls named in `refuse` fail with
    errno `error` (ENOSYS by default). `imports` names modules of tests/ that
    the code uses. Returns what the child printed.

    Everything the child needs is imported before privileges are dropped, and
    nothing can be imported afterwards: the checkout and the interpreter's own
    library may lie in folders that the unprivileged user cannot enter."""
    prelude = [
        "import ctypes, os, resource, struct, sys, threading, liborvane",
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
    script = "\n".join(prelude) + "\n" + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    if done.returncode != 0:
        if "Operation not permitted" in done.stderr:
            pytest.skip("cannot drop privileges or filter system calls here")
        raise AssertionError(done.stderr)
    return done.stdout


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
    one of THREAD_REFUSALS says; the child first makes sure that it cannot."""
    options = dict(refusal)
    limit = options.pop("limit", "")
    return run_child("\n".join([limit, REFUSED_THREAD_CHECK, textwrap.dedent(code)]), **options)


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


def threads_settle_to(expected: set[str], seconds: float = 2.0) -> bool:
    """Whether this process's threads come back to `expected`. A joined
    thread may still stand in /proc for a moment: the kernel wakes its
    joiner before it has taken the thread out of the process."""
    deadline = time.monotonic() + seconds
    while threads() != expected:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


CALL_FOREVER = """
import os, sys, liborvane
if sys.argv[3] == "one":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
call = getattr(liborvane, sys.argv[1])
print("ready", flush=True)
while True:
    call(sys.argv[2])
"""

# Signals that the interpreter's thread leaves unblocked and a worker must not take.
SIGNALS = {"SIGINT": 2, "SIGUSR1": 10, "SIGALRM": 14, "SIGTERM": 15, "SIGCHLD": 17}


def blocked_signals(mask: int) -> set[str]:
    return {name for name, number in SIGNALS.items() if mask >> (number - 1) & 1}


def watch_threads(function: str, path, cpus: str, seconds: float) -> list[int]:
    """The signal masks of every live thread other than the main one seen in
    a child that calls the module's `function` on `path` over and over, on
    all its CPUs or on one (`cpus` "all" or "one")."""
    child = subprocess.Popen(
        [sys.executable, "-c", CALL_FOREVER, function, str(path), cpus],
        stdout=subprocess.PIPE,
        text=True,
    )
    masks = []
    try:
        assert child.stdout.readline() == "ready\n"
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and len(masks) < 20:
            for task in os.listdir(f"/proc/{child.pid}/task"):
                if int(task) == child.pid:
                    continue
                with contextlib.suppress(OSError):
                    status = Path(f"/proc/{child.pid}/task/{task}/status").read_text()
                    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
                    # A thread that has ended stands in /proc for a moment
                    # as a zombie or a dead task, its mask already cleared.
                    if fields["State"].split()[0] not in ("Z", "X"):
                        masks.append(int(fields["SigBlk"], 16))
    finally:
        child.kill()
        child.wait()
    return masks
