"""Under the sanitizer build (make test-sanitize): nothing that the module
allocates is leaked. The interpreter's own leaks at exit are not ours and are
left out of the verdict."""

import glob
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import UNDER_ASAN, make_tree

pytestmark = pytest.mark.skipif(not UNDER_ASAN, reason="needs make test-sanitize")

WORKLOAD = """
import os, sys
import liborvane
root = sys.argv[1]
for _ in range(3):
    liborvane.populate_data(root)
    liborvane.sort_file_on_byte()
    liborvane.sort_file_on_name()
    for position in range(-1, liborvane.get_file_count() + 1):
        liborvane.get_file_size(position)
        try:
            liborvane.get_file_name(position)
        except UnicodeDecodeError:
            pass
    try:
        liborvane.get_files()
    except UnicodeDecodeError:
        pass
    liborvane.search_file(b"caf\\xe9")
    liborvane.search_file(None)
    liborvane.line_count(os.path.join(root, "text"))
    liborvane.line_count(os.path.join(root, "large"))  # read in parts, on threads
    liborvane.line_count(root)
    liborvane.populate_data(os.path.join(root, "loop-dir"))  # fails with -3 midway
    liborvane.populate_data(os.path.join(root, "missing"))
    liborvane.populate_data(None)
    liborvane.populate_data(root)
"""


def test_the_module_leaks_nothing(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    make_tree(
        root,
        {
            "text": b"a\nb\n" * 1000,
            "large": b"x\n" * (5 << 20),
            "dir": {"x": 5},
            "loop-dir": {"a": 1},
        },
    )
    with open(os.path.join(os.fsencode(root), b"caf\xe9"), "wb") as handle:
        handle.write(b"latin-1")
    (root / "link").symlink_to("dir/x")
    (root / "loop-dir" / "loop").symlink_to("loop")
    logs = tmp_path / "lsan"
    options = f"detect_leaks=1:exitcode=0:log_path={logs}"
    env = {**os.environ, "ASAN_OPTIONS": options}
    subprocess.run([sys.executable, "-c", WORKLOAD, str(root)], env=env, check=True)

    reports = "".join(Path(path).read_text() for path in glob.glob(f"{logs}*"))
    ours = [
        leak
        for leak in reports.split("\n\n")
        if "leak of" in leak and ("liborvane" in leak or "orvane::" in leak)
    ]
    assert not ours, "\n\n".join(ours)
