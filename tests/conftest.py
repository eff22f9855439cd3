import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import liborvane

UNPRIVILEGED = 65534
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")  # make test-sanitize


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


@pytest.fixture
def store_of():
    """Scans a root and returns (status, [(name, size), ...]) from the store."""

    def scan(root) -> tuple[int, list[tuple[str, int]]]:
        status = liborvane.populate_data(root)
        names = liborvane.get_files()
        sizes = [liborvane.get_file_size(i) for i in range(liborvane.get_file_count())]
        return status, list(zip(names, sizes, strict=True))

    return scan


@pytest.fixture
def world_tmp():
    """A directory that an unprivileged user can reach, unlike pytest's own."""
    path = Path(tempfile.mkdtemp(prefix="orvane-"))
    path.chmod(0o755)
    yield path
    for directory, _, _ in os.walk(path):
        os.chmod(directory, 0o755)
    shutil.rmtree(path)


def run_unprivileged(code: str) -> str:
    """Runs `code` in a child process that imports the module first and then
    drops to an unprivileged user, since root is never refused by permission
    bits. Returns what the child printed."""
    if os.geteuid() != 0:
        drop = ""
    else:
        drop = f"os.setgroups([]); os.setgid({UNPRIVILEGED}); os.setuid({UNPRIVILEGED})"
    script = f"import os, liborvane\n{drop}\n" + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    if done.returncode != 0:
        if "Operation not permitted" in done.stderr:
            pytest.skip("cannot drop privileges here")
        raise AssertionError(done.stderr)
    return done.stdout
