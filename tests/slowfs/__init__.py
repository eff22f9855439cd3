"""Mounts slowfs, a read-only FUSE passthrough that answers every request late
and fails chosen ones with EIO (slowfs.c beside this file; the Makefile builds
it into build/slowfs/slowfs), over a source directory:

    with slowfs.mounted(source, delay_us=500, failures=["stat:a/b.txt"]) as root:
        liborvane.populate_data(str(root))

A failure is "OP:PATH", PATH relative to the source ("" for the source
itself), OP one of:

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

Free of pytest, so that the benchmark can use it as well as the tests.
"""

import contextlib
import os
import shutil
import subprocess
import tempfile
import time
from collections.abc import Iterable, Iterator
from pathlib import Path

BINARY = Path(__file__).resolve().parents[2] / "build" / "slowfs" / "slowfs"

# The sanitizer runs preload their runtime into the interpreter and configure
# it through these; the daemon and fusermount3 are no sanitizer builds.
SANITIZER_VARIABLES = frozenset(
    {"LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "PYTHONMALLOC"}
)

MOUNT_SECONDS = 10.0  # for the daemon to mount and answer
EXIT_SECONDS = 5.0  # for it to end once unmounted or told to
USAGE_ERROR = 2  # the daemon's exit status for arguments it cannot follow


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


def _wait_until_answering(daemon: subprocess.Popen, mountpoint: Path, log) -> None:
    deadline = time.monotonic() + MOUNT_SECONDS
    while not _is_mounted(mountpoint):
        if daemon.poll() is not None:
            log.seek(0)
            message = log.read().decode(errors="replace").strip()
            if daemon.returncode == USAGE_ERROR:
                raise ValueError(message)
            raise Unavailable(f"slowfs could not mount: {message}")
        if time.monotonic() > deadline:
            raise Unavailable(f"slowfs did not mount within {MOUNT_SECONDS} s")
        time.sleep(0.005)
    # Mounted; this returns once the daemon serves requests. An EIO asked for
    # on the root is an answer too.
    with contextlib.suppress(OSError):
        os.stat(mountpoint)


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
) -> Iterator[Path]:
    """Mounts slowfs over `source` at a fresh mount point, which it yields once
    the mount answers: every request waits `delay_us` microseconds, the
    requests that `failures` name fail with EIO (see the module's text), and
    up to `threads` requests are served at once. Any user may read the mount,
    as far as the source's permission bits let them. Unmounts on exit, also
    when the body raised; the daemon also ends, unmounting, when the thread
    that entered ends. Raises Unavailable where it cannot mount, and
    ValueError for a failure or source that the daemon cannot follow."""
    reason = unavailable()
    if reason is not None:
        raise Unavailable(reason)
    mountpoint = Path(tempfile.mkdtemp(prefix="orvane-slowfs-")).resolve()
    command = [str(BINARY), "--delay-us", str(delay_us), "--threads", str(threads)]
    for failure in failures:
        command += ["--fail", failure]
    command += [os.fspath(source), str(mountpoint)]
    with tempfile.TemporaryFile() as log:
        daemon = subprocess.Popen(
            command, env=_environment(), stdin=subprocess.DEVNULL, stdout=log, stderr=log
        )
        try:
            _wait_until_answering(daemon, mountpoint, log)
            yield mountpoint
        finally:
            _unmount(daemon, mountpoint)
            with contextlib.suppress(OSError):
                mountpoint.rmdir()
