"""line_count counts the lines of any file named by a path."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import liborvane
from conftest import run_unprivileged

BLOCK = 1 << 18  # the counter's read size; boundaries around it are worth a case

CONTENTS = {
    "empty": (b"", 0),
    "lone line feed": (b"\n", 1),
    "no line feed": (b"text", 1),
    "two lines": (b"one\ntwo\n", 2),
    "two lines, no final line feed": (b"one\ntwo", 2),
    "empty line between": (b"one\n\ntwo", 3),
    "crlf": (b"one\r\ntwo\r\n", 2),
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
    path.chmod(0o600)
    out = run_unprivileged(f"print(liborvane.line_count({str(path)!r}))")
    assert out.split() == ["-1"]


def test_every_line_feed_kernel_of_this_cpu_counts_right():
    # The kernels are tested by a program of the build tree of their own,
    # tests/line_feeds_check.cpp: the module never lets a caller pick one.
    build = Path(__file__).parents[1] / "build" / Path(sys.prefix).name.lstrip(".")
    if not (build / "CMakeCache.txt").exists():
        pytest.skip("the module was not built in this checkout's build tree")
    done = subprocess.run([build / "line_feeds_check"], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "plain: " in done.stdout
