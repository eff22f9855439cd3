"""line_count counts the lines of any file named by a path."""

import contextlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

import liborvane
import model
from conftest import (
    ALL_CPUS,
    ONE_CPU,
    PORTABLE,
    UNDER_ASAN,
    confined_to,
    needs_two_cpus,
    program_of_the_build,
    run_unprivileged,
)

# The counter's read size and what one of its workers takes at a time: a
# regular file of two parts or more is read in parts. Boundaries around
# both are worth a case.
BLOCK = 1 << 18
PART = 4 << 20


def text(size: int, line_feeds_at) -> bytes:
    content = bytearray(b"x" * size)
    for place in line_feeds_at:
        content[place] = ord("\n")
    return bytes(content)


CONTENTS = {
    "empty": (b"", 0),
    "lone line feed": (b"\n", 1),
    "no line feed": (b"text", 1),
    "two lines": (b"one\ntwo\n", 2),
    "two lines, no final line feed": (b"one\ntwo", 2),
    "empty line between": (b"one\n\ntwo", 3),
    "crlf": (b"one\r\ntwo\r\n", 2),
    "crlf, no final line feed": (b"one\r\ntwo", 2),
    "cr only": (b"one\rtwo\rthree\r", 1),
    "nul bytes": (b"\0\0\n\0\n\0", 3),
    "only line feeds": (b"\n" * 1000, 1000),
    "line longer than the buffer": (b"x" * (3 * BLOCK + 17), 1),
    "line feed at the end of a block": (b"x" * (BLOCK - 1) + b"\n", 1),
    "line feed at the end of a block, then more": (b"x" * (BLOCK - 1) + b"\nmore", 2),
    "line feed first in the second block": (b"x" * BLOCK + b"\n", 1),
    "many short lines": (b"ab\n" * 100_000 + b"tail", 100_001),
}


@pytest.mark.parametrize("content, lines", CONTENTS.values(), ids=CONTENTS.keys())
def test_counts_line_feeds_plus_a_final_partial_line(tmp_path, content, lines):
    path = tmp_path / "file"
    path.write_bytes(content)
    assert liborvane.line_count(str(path)) == lines


@pytest.mark.parametrize(
    "path",
    [
        lambda tmp: str(tmp / "missing"),
        lambda tmp: "",
        lambda tmp: str(tmp),
        lambda tmp: None,
        lambda tmp: str(tmp / "missing" / "below"),
    ],
    ids=["missing", "empty", "directory", "none", "below-missing"],
)
def test_paths_that_cannot_be_read_as_files(tmp_path, path):
    assert liborvane.line_count(path(tmp_path)) == -1


def test_relative_paths_follow_the_working_directory(tmp_path, monkeypatch):
    for name, lines in (("a", 1), ("b", 3)):
        (tmp_path / name).mkdir()
        (tmp_path / name / "f").write_bytes(b"x\n" * lines)
    monkeypatch.chdir(tmp_path / "a")
    assert liborvane.line_count("f") == 1
    monkeypatch.chdir(tmp_path / "b")
    assert liborvane.line_count("f") == 3


def test_paths_given_as_bytes_are_not_decoded(tmp_path):
    path = os.path.join(os.fsencode(tmp_path), b"\xff.txt")
    with open(path, "wb") as handle:
        handle.write(b"1\n2\n")
    assert liborvane.line_count(path) == 2


def test_the_store_is_left_alone(tmp_path):
    (tmp_path / "f").write_bytes(b"1\n2\n3")
    assert liborvane.populate_data(None) == -1
    assert liborvane.line_count(str(tmp_path / "f")) == 3  # no scan needed
    assert liborvane.populate_data(str(tmp_path)) == 0
    before = liborvane.get_files(), liborvane.get_total_bytes()
    liborvane.line_count(str(tmp_path / "f"))
    assert (liborvane.get_files(), liborvane.get_total_bytes()) == before


def test_a_file_the_process_may_not_read(world_tmp):
    path = world_tmp / "secret"
    path.write_bytes(b"a\nb\n")
    path.chmod(0o000)  # refused to the owner too, whoever runs the child
    out = run_unprivileged(f"print(liborvane.line_count({str(path)!r}))")
    assert out.split() == ["-1"]


def test_every_line_feed_kernel_of_this_cpu_counts_right():
    # The kernels are tested by a program of the build tree of their own,
    # tests/line_feeds_check.cpp: the module never lets a caller pick one.
    done = subprocess.run(
        [program_of_the_build("line_feeds_check")], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "plain: " in done.stdout


LARGE = {
    "line feeds around part and block boundaries": lambda: text(
        3 * PART + 100,
        [BLOCK - 1, BLOCK, PART - 1, PART, PART + 1, 2 * PART - 1, 2 * PART, 3 * PART - 1],
    ),
    "a line feed ends the last part": lambda: text(3 * PART, [PART - 1, 3 * PART - 1]),
    "the smallest file read in parts": lambda: text(2 * PART, [0, PART]),
    "only line feeds": lambda: b"\n" * (2 * PART + 3),
}


@pytest.mark.parametrize("cpus", ["all", "one"])
@pytest.mark.parametrize("make", LARGE.values(), ids=LARGE.keys())
def test_a_large_file_is_counted_in_parts(tmp_path, make, cpus):
    content = make()
    path = tmp_path / "large"
    path.write_bytes(content)
    with confined_to(ONE_CPU if cpus == "one" else ALL_CPUS):
        assert liborvane.line_count(str(path)) == model.line_count(content)


# A read error after the first N bytes, from the slow file system: the
# count covers those N bytes and no more, wherever N falls among the parts
# and blocks, and whichever worker meets the error.
READ_FAILS_AFTER = {
    "in the first block": 1000,
    "inside a later part": 2 * PART + BLOCK + 12345,
    "where a part begins": 2 * PART,
    "just after a line feed": PART + 7 + 1,
}


@pytest.mark.skipif(
    PORTABLE, reason="std::ifstream drops what a read that fails took before it failed"
)
@pytest.mark.parametrize("cpus", ["all", "one"])
@pytest.mark.parametrize("after", READ_FAILS_AFTER.values(), ids=READ_FAILS_AFTER.keys())
def test_a_read_error_ends_the_count_where_it_happens(slow_fs, tmp_path, after, cpus):
    content = text(4 * PART + 100, [5, PART + 7, 2 * PART - 1, 2 * PART + BLOCK, 3 * PART])
    (tmp_path / "text").write_bytes(content)
    with (
        slow_fs(tmp_path, failures=[f"read@{after}:text"]) as root,
        confined_to(ONE_CPU if cpus == "one" else ALL_CPUS),
    ):
        assert liborvane.line_count(str(root / "text")) == model.line_count(content[:after])


@pytest.mark.parametrize("size", [1000, 3 * PART + 100], ids=["small", "in parts"])
def test_a_count_with_no_memory_reads_on_the_calling_thread(tmp_path, size):
    # Every allocation refused: no block, no parts, no threads; the count is
    # still whole, and nothing is thrown. A std::ifstream cannot even open a
    # file without its buffer: the portable build gives -1.
    content = text(size, [0, size // 2, size - 1])
    path = tmp_path / "text"
    path.write_bytes(content)
    done = subprocess.run(
        [program_of_the_build("refused_pieces_check"), "line-count-without-memory", str(path)],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == (-1 if PORTABLE else model.line_count(content))


# A child that holds the first read of a file, through a fanotify permission
# event, until it has appended bytes to the file or cut it short; then lets
# every read go on.
CHANGE_AT_FIRST_READ = """
import ctypes, os, struct, sys
path, action, argument = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                               ctypes.c_char_p]
CLASS_CONTENT, CLOEXEC, MARK_ADD, ACCESS_PERM, ALLOW, AT_FDCWD = 4, 1, 1, 0x20000, 1, -100
events = libc.fanotify_init(CLASS_CONTENT | CLOEXEC, os.O_RDONLY)
if events < 0 or libc.fanotify_mark(events, MARK_ADD, ACCESS_PERM, AT_FDCWD, path.encode()):
    print(os.strerror(ctypes.get_errno()), flush=True)
    sys.exit()
print("ready", flush=True)
changed = False
while True:
    read = os.read(events, 4096)
    while read:
        length, _, _, _, _, fd, _ = struct.unpack_from("IBBHQii", read)
        if not changed:
            if action == "append":
                with open(path, "ab") as handle:
                    handle.write(bytes.fromhex(argument))
            else:
                os.truncate(path, int(argument))
            changed = True
        os.write(events, struct.pack("iI", fd, ALLOW))
        os.close(fd)
        read = read[length:]
"""


@contextlib.contextmanager
def changed_at_first_read(path: Path, action: str, argument: str):
    child = subprocess.Popen(
        [sys.executable, "-c", CHANGE_AT_FIRST_READ, str(path), action, argument],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        said = child.stdout.readline()
        if said != "ready\n":
            pytest.skip(f"no fanotify permission events here: {said.strip()}")
        yield
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize(
    "size, cut",
    [(1000, 500), (3 * PART + 100, 2 * PART)],  # cut where a part begins, before the last
    ids=["small", "in parts"],
)
@pytest.mark.parametrize("change", ["grows", "shrinks"])
def test_a_file_that_changes_once_the_count_began(tmp_path, size, cut, change):
    # The count covers the bytes that its reads return: reads go on past the
    # size seen at the open, and stop where the file now ends.
    path = tmp_path / "changing"
    original = text(size, [1, size // 3, size - 1])
    path.write_bytes(original)
    more = b"more\nlines\nand a tail"
    if change == "grows":
        final, action, argument = original + more, "append", more.hex()
    else:
        final, action, argument = original[:cut], "truncate", str(cut)
    with changed_at_first_read(path, action, argument):
        assert liborvane.line_count(str(path)) == model.line_count(final)


@pytest.mark.parametrize(
    "path",
    [
        "/proc/self/status",
        "/proc/cpuinfo",
        "/sys/devices/system/cpu/online",
        "/sys/kernel/btf/vmlinux",
        "/dev/null",
    ],
)
def test_files_whose_size_says_nothing_are_read_to_their_end(path):
    # Files in /proc say 0 bytes, those in /sys 4,096 or what they like.
    if not os.path.exists(path):
        pytest.skip(f"{path} is not on this system")
    assert liborvane.line_count(path) == model.line_count(Path(path).read_bytes())


def test_a_fifo_is_read_to_its_end(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    write = "open(__import__('sys').argv[1], 'wb').write(b'line\\n' * 300_000 + b'tail')"
    writer = subprocess.Popen([sys.executable, "-c", write, str(fifo)])
    try:
        assert liborvane.line_count(str(fifo)) == 300_001
    finally:
        writer.wait()


@pytest.fixture
def large_file(world_tmp) -> Path:
    """A file large enough to be read in parts."""
    path = world_tmp / "large"
    path.write_bytes(b"line\n" * (3 * PART // 5) + b"tail")
    return path


# -- Parts in runs, a file cut short, signals and EINTR ------------------------------


def test_parts_are_handed_out_in_runs_and_once_each():
    # The order in which a worker takes parts, and many threads taking them at
    # once, are checked by a program of the build tree: tests/part_runs_check.cpp.
    done = subprocess.run([program_of_the_build("part_runs_check")], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


CUT_SHORT = {
    "small, to nothing": (1000, 0),
    "in parts, to nothing": (3 * PART + 100, 0),
    "in parts, inside the first block": (3 * PART + 100, 1000),
    "in parts, where the second part begins": (3 * PART + 100, PART),
    "in parts, inside a later part": (3 * PART + 100, 2 * PART + BLOCK + 5),
}


@pytest.mark.parametrize("cpus", ["all", "one"])
@pytest.mark.parametrize("size, cut", CUT_SHORT.values(), ids=CUT_SHORT.keys())
def test_a_file_cut_short_as_it_is_counted(tmp_path, size, cut, cpus):
    # Cut before any read returns: the count is of the bytes left, and every
    # part past the cut, whichever worker reads it, adds nothing.
    path = tmp_path / "shrinking"
    original = text(size, [at for at in (0, 999, PART - 1, PART, 2 * PART + BLOCK) if at < size])
    path.write_bytes(original)
    with (
        changed_at_first_read(path, "truncate", str(cut)),
        confined_to(ONE_CPU if cpus == "one" else ALL_CPUS),
    ):
        assert liborvane.line_count(str(path)) == model.line_count(original[:cut])


# Far more than any count here takes: a count that never ends fails its test
# instead of holding up the suite.
HANG_SECONDS = 60


def count_in_child(path: Path, cpus: str, setup: tuple[str, ...] = (), then: str = "") -> str:
    """What a child process prints that runs the lines `setup`, confined to
    all CPUs or one, then counts the lines of `path` and prints the count and
    the value of the expression `then`."""
    script = "\n".join(
        [
            "import os, signal, sys, liborvane",
            f"os.sched_setaffinity(0, {sorted(ONE_CPU if cpus == 'one' else ALL_CPUS)})",
            *setup,
            "lines = liborvane.line_count(sys.argv[1])",
            "signal.setitimer(signal.ITIMER_REAL, 0)",
            f"print(lines, {then})" if then else "print(lines)",
        ]
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(path)],
        capture_output=True,
        text=True,
        timeout=HANG_SECONDS,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.skipif(PORTABLE, reason="std::ifstream makes a read that fails with EINTR again")
@pytest.mark.parametrize("cpus", ["all", "one"])
@pytest.mark.parametrize("after", READ_FAILS_AFTER.values(), ids=READ_FAILS_AFTER.keys())
def test_a_file_system_that_answers_eintr_ends_the_count_there(slow_fs, tmp_path, after, cpus):
    # No signal came: a worker tries the read a few more times, the calling
    # thread runs its check at each try, and then the read fails as any
    # other read error does, where one CPU would have stopped.
    content = text(4 * PART + 100, [5, PART + 7, 2 * PART - 1, 2 * PART + BLOCK, 3 * PART])
    (tmp_path / "text").write_bytes(content)
    with slow_fs(tmp_path, failures=[f"read@{after}:text=EINTR"]) as root:
        said = count_in_child(root / "text", cpus)
    assert said == str(model.line_count(content[:after]))


# A writer that writes its lines to a fifo in bursts, a few milliseconds apart.
PAUSING_WRITER = """
import sys, time
with open(sys.argv[1], "wb") as fifo:
    for _ in range(40):
        fifo.write(b"counted\\n" * 4096)
        fifo.flush()
        time.sleep(0.004)
"""


@contextlib.contextmanager
def signalled_source(kind: str, request, tmp_path: Path):
    """The path of a file to count with signals coming, and its content: a
    large file that the slow file system serves request by request, or a fifo
    whose writer pauses between bursts, so that the calling thread's reads
    wait and are interrupted."""
    if kind == "slow file system":
        content = b"counted\n" * ((4 * PART + 100) // 8) + b"tail"
        (tmp_path / "text").write_bytes(content)
        with request.getfixturevalue("slow_fs")(tmp_path, delay_us=2000) as root:
            yield root / "text", content
        return
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = subprocess.Popen([sys.executable, "-c", PAUSING_WRITER, str(fifo)])
    try:
        yield fifo, b"counted\n" * 4096 * 40
    finally:
        writer.kill()
        writer.wait()


@pytest.mark.parametrize(
    "kind, cpus", [("slow file system", "all"), ("slow file system", "one"), ("fifo", "one")]
)
def test_signals_whose_handler_returns_change_no_count(request, tmp_path, kind, cpus):
    # SIGALRM every millisecond, with a handler that returns: a read that a
    # signal interrupts is made again, and one that it cut short is counted
    # as far as it went. A fifo is read on the calling thread alone.
    setup = (
        "alarms = []",
        "signal.signal(signal.SIGALRM, lambda *_: alarms.append(1))",
        "signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)",
    )
    with signalled_source(kind, request, tmp_path) as (path, content):
        lines, alarms = count_in_child(path, cpus, setup, "len(alarms)").split()
    assert int(alarms) > 0, "no signal came during the count"
    assert int(lines) == model.line_count(content)


@needs_two_cpus
@pytest.mark.skipif(PORTABLE, reason="the portable build reads on the calling thread alone")
@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer needs descriptors of its own")
def test_workers_that_cannot_open_the_file_again_read_through_the_shared_descriptor(large_file):
    # Every descriptor but one is taken, so the count's own open gets the last
    # one and no worker can open the file again for itself.
    said = count_in_child(
        large_file,
        "all",
        (
            "import resource",
            "limit = max(map(int, os.listdir('/proc/self/fd'))) + 2",
            "resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))",
            "held = []",
            "while True:",
            "    try:",
            "        held.append(os.dup(0))",
            "    except OSError:",
            "        break",
            "os.close(held.pop())",
        ),
    )
    assert said == str(3 * PART // 5 + 1)
