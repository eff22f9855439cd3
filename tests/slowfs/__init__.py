"""Mounts slowfs, a read-only FUSE passthrough that answers every request late
and, where asked, oddly (slowfs.c beside this file; the Makefile builds it
into build/slowfs/slowfs), over a source directory:

    with slowfs.mounted(source, delay_us=500, failures=["stat:a/b.txt"]) as root:
        liborvane.populate_data(str(root))

A failure is "OP:PATH" or "OP:PATH=ERRNO", PATH relative to the source (""
for the source itself), ERRNO an errno's name (EIO, EINTR, EACCES, ESTALE,
ENOMEM, EOVERFLOW, ENOTCONN, ...; EIO without "=ERRNO"; PATH is what lies
before the last "=", so a PATH that holds "=" needs "=ERRNO" after it), OP
one of:

    stat       the lookup and the attributes of PATH: a stat or fstatat of
               PATH fails, and so does every path through it
    opendir    opening PATH to list it: its open, openat or openat2 fails
    readdir    reading PATH's listing: its first getdents fails
    readdir@N  reading PATH's listing past its first N entries ("." and ".."
               not counted): the getdents that would pass them fails
    readlink   reading the symbolic link PATH: following it fails
    open, read opening and reading the file PATH
    read@N     reading the file PATH past its first N bytes: a read that
               reaches past them returns those before it, and a read from
               byte N on fails

The kernel passes the errno on as it is, but for a few that it takes for
itself (an ENOSYS tells it that the operation is not there).

`no_types=True` lists every entry with the type DT_UNKNOWN, so that a reader
learns an entry's type only from its status. Each path in `grow` answers a
size one byte larger at each query of its attributes than at the one before
(the first answers the source's size). Each "OP:PATH" in `holds` (OP as for a
failure, without @N) holds those requests until release() is called for the
mount:

    with slowfs.mounted(source, holds=["stat:d/f"]) as root:
        ...  # start a scan of root
        slowfs.wait_until_held(root)  # a request for d/f now waits
        ...  # send the scan a signal
        slowfs.release(root)  # that request, and every later one, goes on

held(root) tells how many requests are being held now. requests(root) tells
how many requests of each kind ("lookup", "getattr", "opendir", "readdir",
"readlink", "open", "read", "release", ...) the kernel has sent the mount, at
any time while it is mounted and, as they were when it was unmounted,
afterwards; the difference of two such counts is what the
requests between them made. On exit the daemon also writes them, with how
many requests it served and how many at most waited at once, to its log.

Free of pytest, so that the benchmark can use it as well as the tests.
"""

import contextlib
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
from collections import Counter
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path

BINARY = Path(__file__).resolve().parents[2] / "build" / "slowfs" / "slowfs"

# The sanitizer runs preload their runtime into the interpreter and configure
# it through these; the daemon and fusermount3 are no sanitizer builds.
SANITIZER_VARIABLES = frozenset(
    {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "PYTHONMALLOC"}
)

MOUNT_SECONDS = 10.0  # for the daemon to mount and answer
EXIT_SECONDS = 5.0  # for it to end once unmounted or told to
HOLD_SECONDS = 60.0  # for a held request to come, by default
USAGE_ERROR = 2  # the daemon's exit status for arguments it cannot follow

# The daemon's --status file (see slowfs.c): a magic, the requests held now
# and so far, then 64 slots of a name and a count, one per FUSE opcode.
STATUS_MAGIC = b"slowfs1\0"
STATUS_HEAD = struct.Struct("=8sQQ")
STATUS_KIND = struct.Struct("=24sQ")
STATUS_KINDS = 64


class Unavailable(RuntimeError):
    """The file system cannot be mounted here; the message says why."""


def unavailable() -> str | None:
    """Why the file system cannot be mounted here, or None when it may be."""
    if not BINARY.is_file():
        return f"{BINARY} is not built: make builds it where libfuse 3 is installed"
    if not os.path.exists("/dev/fuse"):
        return "there is no /dev/fuse"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse cannot be opened by this user"
    if shutil.which("fusermount3") is None:
        return "there is no fusermount3 (Debian's fuse3)"
    return None


def _environment() -> dict[str, str]:
    return {name: value for name, value in os.environ.items() if name not in SANITIZER_VARIABLES}


def _is_mounted(mountpoint: Path) -> bool:
    # The mount table, not a stat: a stat would wait on the daemon, and fail
    # where a failure was asked for. The table writes these four bytes in
    # octal.
    field = os.fsencode(mountpoint)
    for byte in b"\\ \t\n":
        field = field.replace(bytes([byte]), b"\\%03o" % byte)
    with open("/proc/self/mountinfo", "rb") as table:
        return any(line.split(b" ")[4] == field for line in table)


def _fusermount(*options: str, mountpoint: Path) -> bool:
    done = subprocess.run(
        ["fusermount3", *options, str(mountpoint)],
        env=_environment(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
    )
    return done.returncode == 0


@dataclass
class _Status:
    held_now: int
    held_ever: int
    requests: Counter


def _read_status(path: Path) -> _Status | None:
    """The counts in a --status file, or None before the daemon made it."""
    try:
        data = path.read_bytes()
    except FileNotFoundError:
        return None
    if len(data) < STATUS_HEAD.size + STATUS_KINDS * STATUS_KIND.size:
        return None
    magic, held_now, held_ever = STATUS_HEAD.unpack_from(data)
    if magic != STATUS_MAGIC:
        return None
    requests = Counter()
    for kind in range(STATUS_KINDS):
        name, count = STATUS_KIND.unpack_from(data, STATUS_HEAD.size + kind * STATUS_KIND.size)
        if count:
            requests[name.rstrip(b"\0").decode()] = count
    return _Status(held_now, held_ever, requests)


@dataclass
class _Mount:
    daemon: subprocess.Popen
    status: Path


_MOUNTED: dict[str, _Mount] = {}  # by mount point, while mounted
_UNMOUNTED: dict[str, Counter] = {}  # the last counts of each mount point once unmounted


def _key(root: str | os.PathLike) -> str:
    # No resolve(): a stat of the mount's root may fail, or be held.
    return os.path.abspath(os.fspath(root))


def _mount_of(root: str | os.PathLike) -> _Mount:
    try:
        return _MOUNTED[_key(root)]
    except KeyError:
        raise ValueError(f"{root} is not a mount point of slowfs.mounted()") from None


def requests(root: str | os.PathLike) -> Counter:
    """How many requests of each kind the kernel has sent the mount at
    `root` so far ("lookup", "getattr", "opendir", "readdir", "readlink",
    ...): while it is mounted, as they stand now; afterwards, as they stood
    when it was unmounted."""
    key = _key(root)
    if key not in _MOUNTED and key in _UNMOUNTED:
        return Counter(_UNMOUNTED[key])
    status = _read_status(_mount_of(root).status)
    return status.requests if status is not None else Counter()


def held(root: str | os.PathLike) -> int:
    """How many requests the mount at `root` holds now."""
    status = _read_status(_mount_of(root).status)
    return status.held_now if status is not None else 0


def wait_until_held(
    root: str | os.PathLike, requests: int = 1, timeout: float = HOLD_SECONDS
) -> None:
    """Returns once `requests` requests that `holds` names are being held by
    the mount at `root`; raises TimeoutError when they are not within
    `timeout` seconds, RuntimeError when the daemon ended."""
    mount = _mount_of(root)
    deadline = time.monotonic() + timeout
    while (status := _read_status(mount.status)) is None or status.held_now < requests:
        if mount.daemon.poll() is not None:
            raise RuntimeError(f"slowfs ended with status {mount.daemon.returncode}")
        if time.monotonic() > deadline:
            raise TimeoutError(f"no {requests} held requests within {timeout} s")
        time.sleep(0.001)


def release(root: str | os.PathLike) -> None:
    """Lets every request that the mount at `root` holds go on; no request
    is held from then on."""
    _mount_of(root).daemon.send_signal(signal.SIGUSR1)


def _wait_until_answering(daemon: subprocess.Popen, mountpoint: Path, status: Path, log) -> None:
    deadline = time.monotonic() + MOUNT_SECONDS
    # Mounted, and the kernel's first request (INIT) read: every request
    # from now on is answered. No stat of the root, which may fail or be
    # held as asked.
    while not _is_mounted(mountpoint) or (
        (counts := _read_status(status)) is None or counts.requests["init"] == 0
    ):
        if daemon.poll() is not None:
            log.seek(0)
            message = log.read().decode(errors="replace").strip()
            if daemon.returncode == USAGE_ERROR:
                raise ValueError(message)
            raise Unavailable(f"slowfs could not mount: {message}")
        if time.monotonic() > deadline:
            raise Unavailable(f"slowfs did not mount within {MOUNT_SECONDS} s")
        time.sleep(0.005)


def _unmount(daemon: subprocess.Popen, mountpoint: Path) -> None:
    """Unmounts and ends the daemon, whatever state either is in. A mount
    that is still in use is detached (a lazy unmount) and its daemon told to
    end; a daemon that does not end is killed."""
    if _is_mounted(mountpoint) and not _fusermount("-u", mountpoint=mountpoint):
        _fusermount("-u", "-z", mountpoint=mountpoint)
        daemon.terminate()
    try:
        daemon.wait(EXIT_SECONDS)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()
    if _is_mounted(mountpoint):  # the daemon died before it could unmount
        _fusermount("-u", "-z", mountpoint=mountpoint)


@contextlib.contextmanager
def mounted(
    source: str | os.PathLike,
    *,
    delay_us: int = 0,
    failures: Iterable[str] = (),
    threads: int = 128,
    no_types: bool = False,
    grow: Iterable[str] = (),
    holds: Iterable[str] = (),
) -> Iterator[Path]:
    """Mounts slowfs over `source` at a fresh mount point, which it yields once
    the mount answers: every request waits `delay_us` microseconds, the
    requests that `failures` name fail with their errno, listings carry no
    types with `no_types`, the files of `grow` grow at each query, and the
    requests of `holds` wait for release() (see the module's text); up to
    `threads` requests are served at once. Any user may read the mount, as
    far as the source's permission bits let them. Unmounts on exit, also
    when the body raised, releasing any held request first; the daemon also
    ends, unmounting, when the thread that entered ends. Raises Unavailable
    where it cannot mount, and ValueError for a failure, hold or source that
    the daemon cannot follow."""
    reason = unavailable()
    if reason is not None:
        raise Unavailable(reason)
    mountpoint = Path(tempfile.mkdtemp(prefix="orvane-slowfs-")).resolve()
    descriptor, status_name = tempfile.mkstemp(prefix="orvane-slowfs-", suffix=".status")
    os.close(descriptor)
    status = Path(status_name)
    command = [str(BINARY), "--delay-us", str(delay_us), "--threads", str(threads)]
    command += ["--status", str(status)]
    for failure in failures:
        command += ["--fail", failure]
    if no_types:
        command.append("--no-types")
    for path in grow:
        command += ["--grow", os.fspath(path)]
    for hold in holds:
        command += ["--hold", hold]
    command += [os.fspath(source), str(mountpoint)]
    key = _key(mountpoint)
    with tempfile.TemporaryFile() as log:
        daemon = subprocess.Popen(
            command, env=_environment(), stdin=subprocess.DEVNULL, stdout=log, stderr=log
        )
        answering = False
        try:
            _wait_until_answering(daemon, mountpoint, status, log)
            answering = True  # and so past setting up its signals
            _MOUNTED[key] = _Mount(daemon, status)
            yield mountpoint
        finally:
            _MOUNTED.pop(key, None)
            if answering and daemon.poll() is None:
                daemon.send_signal(signal.SIGUSR1)  # a held request would keep it busy
            _unmount(daemon, mountpoint)
            counts = _read_status(status)
            _UNMOUNTED[key] = counts.requests if counts is not None else Counter()
            status.unlink(missing_ok=True)
            with contextlib.suppress(OSError):
                mountpoint.rmdir()


def kill(root: str | os.PathLike) -> None:
    """Kills the daemon of the mount at `root` at once, as a server that
    dies would: every request waiting and every later one fails (ENOTCONN
    where the kernel still answers). The mount goes when the context ends."""
    _mount_of(root).daemon.kill()
