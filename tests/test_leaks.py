"""Under the sanitizer build (make test-sanitize): a workload of every call
makes no report of AddressSanitizer's or UndefinedBehaviorSanitizer's, and
nothing that the module allocates is leaked. The interpreter's own leaks at
exit are not ours and are left out of the verdict; every other report
counts."""

import glob
import os
import re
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
print("done", flush=True)
"""

# The status that the child ends with once it found leaks, and no other
# report: each other kind of report ends it at once, with this status too.
SANITIZER_EXIT = 23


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
    logs = tmp_path / "sanitizer"
    options = f"detect_leaks=1:abort_on_error=0:exitcode={SANITIZER_EXIT}:log_path={logs}"
    env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":" + options}
    done = subprocess.run(
        [sys.executable, "-c", WORKLOAD, str(root)], env=env, capture_output=True, text=True
    )

    reports = "".join(Path(path).read_text() for path in glob.glob(f"{logs}*"))
    kinds = re.findall(r"^==\d+==ERROR: (\w+): (.*)$", reports, re.MULTILINE)
    assert all(tool == "LeakSanitizer" for tool, _ in kinds), reports
    assert "runtime error" not in done.stderr, done.stderr  # UndefinedBehaviorSanitizer's
    assert done.stdout == "done\n", done.stderr + reports
    assert done.returncode == (SANITIZER_EXIT if kinds else 0), done.stderr + reports
    ours = [
        leak
        for leak in reports.split("\n\n")
        if "leak of" in leak and ("liborvane" in leak or "orvane::" in leak)
    ]
    assert not ours, "\n\n".join(ours)
