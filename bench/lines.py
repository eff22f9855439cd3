"""The line-count section: line_count of a large text file against wc -l and
a Python loop."""

import subprocess

from common import WORK, best_of, table

import liborvane

TEXT_BYTES = 500 * 2**20


def text_file() -> str:
    path = WORK / "text.txt"
    if not path.exists() or path.stat().st_size != TEXT_BYTES:
        WORK.mkdir(parents=True, exist_ok=True)
        lines = b"".join(
            b"%d %s\n" % (i, b"lorem ipsum dolor sit amet "[: i % 27]) for i in range(60_000)
        )
        block = (lines * (2**20 // len(lines) + 1))[: 2**20]
        with open(path, "wb") as handle:
            for _ in range(TEXT_BYTES // len(block)):
                handle.write(block)
    return str(path)


def python_count(path: str) -> int:
    count = 0
    last = b"\n"
    with open(path, "rb") as handle:
        while chunk := handle.read(2**20):
            count += chunk.count(b"\n")
            last = chunk[-1:]
    return count + (last != b"\n")


def bench_lines() -> None:
    path = text_file()
    expected = python_count(path)
    assert liborvane.line_count(path) == expected
    table(
        f"line_count of a {TEXT_BYTES // 2**20} MiB text file ({expected:,} lines)",
        [
            ("liborvane.line_count", best_of(lambda: liborvane.line_count(path))),
            (
                "wc -l",
                best_of(lambda: subprocess.run(["wc", "-l", path], stdout=subprocess.DEVNULL)),
            ),
            ("python bytes.count in 1 MiB chunks", best_of(lambda: python_count(path))),
        ],
        {"wc -l": 1.15},
    )


SECTIONS = {"lines": bench_lines}
