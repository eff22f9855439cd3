"""The line-count section: line_count of a 500 MiB text file, warm and cold,
on all CPUs and on one, against wc -l and a bare read loop; and of a 4 KiB
file, call by call, against Python's open().read().count()."""

import subprocess

from common import (
    ALL_CPUS,
    ONE_CPU,
    REPEAT,
    WORK,
    can_drop_caches,
    compiled,
    confined_to,
    in_turn,
    table,
)

import liborvane

TEXT_BYTES = 500 * 2**20
SMALL_BYTES = 4096
SMALL_CALLS = 10_000

# How line_count cuts a file of TEXT_BYTES (index/lines/line_count.cpp): its
# parts, and at most one worker per CPU, up to MOST_WORKERS.
PART_BYTES = 4 * 2**20
MOST_WORKERS = 8

# What a program that only reads the file does: the copy out of the page
# cache, which no count can beat on one CPU. Its reads are as large as
# line_count's.
BARE_READ_LOOP = r"""
#include <fcntl.h>
#include <unistd.h>
static char block[1 << 18];
int main(int argc, char** argv) {
    int fd = argc == 2 ? open(argv[1], O_RDONLY) : -1;
    if (fd < 0) return 1;
    while (read(fd, block, sizeof block) > 0) {
    }
    return 0;
}
"""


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


def small_text_file() -> str:
    path = WORK / "small.txt"
    with open(text_file(), "rb") as large:
        content = large.read(SMALL_BYTES)
    if not path.exists() or path.read_bytes() != content:
        path.write_bytes(content)
    return str(path)


def bare_read_loop() -> str:
    return compiled("bare-read-loop", BARE_READ_LOOP)


def parts_and_workers(cpus) -> str:
    """How line_count reads the text file on `cpus`, as the tables say it."""
    parts = -(-TEXT_BYTES // PART_BYTES)
    workers = min(len(cpus), MOST_WORKERS, parts)
    if workers == 1:
        return f"{parts} parts of {PART_BYTES // 2**20} MiB, the calling thread alone"
    return f"{parts} parts of {PART_BYTES // 2**20} MiB, {workers} workers, a run of parts each"


def run(*command: str) -> None:
    subprocess.run(command, stdout=subprocess.DEVNULL, check=True)


def python_count(path: str) -> int:
    count = 0
    last = b"\n"
    with open(path, "rb") as handle:
        while chunk := handle.read(2**20):
            count += chunk.count(b"\n")
            last = chunk[-1:]
    return count + (last != b"\n")


def python_read_count(path: str) -> int:
    with open(path, "rb") as handle:
        return handle.read().count(b"\n")


def bench_lines() -> None:
    path = text_file()
    expected = python_count(path)
    assert liborvane.line_count(path) == expected
    with confined_to(ONE_CPU):
        assert liborvane.line_count(path) == expected
    bare = bare_read_loop()
    bare_label = "bare read loop, 256 KiB reads"
    size = f"{TEXT_BYTES // 2**20} MiB text file ({expected:,} lines)"

    all_cpus = f"all {len(ALL_CPUS)} CPUs"
    table(
        f"line_count of a {size}, warm, {all_cpus}",
        in_turn(
            {
                f"liborvane.line_count, {all_cpus}": lambda: liborvane.line_count(path),
                "wc -l": lambda: run("wc", "-l", path),
                "python bytes.count in 1 MiB chunks": lambda: python_count(path),
            }
        ),
        {"wc -l": 0.60},
    )
    with confined_to(ONE_CPU):  # the peers' processes inherit the one CPU
        table(
            f"line_count of a {size}, warm, one CPU",
            in_turn(
                {
                    "liborvane.line_count, one CPU": lambda: liborvane.line_count(path),
                    "wc -l": lambda: run("wc", "-l", path),
                    bare_label: lambda: run(bare, path),
                }
            ),
            {"wc -l": 0.95, bare_label: 1.12},
        )
    if can_drop_caches():

        def on_one_cpu() -> None:
            with confined_to(ONE_CPU):
                liborvane.line_count(path)

        # One round of cold runs serves both tables: wc -l reads on one
        # thread, whatever CPUs it may use.
        ours_all, ours_one = f"liborvane.line_count, {all_cpus}", "liborvane.line_count, one CPU"
        cold = dict(
            in_turn(
                {
                    ours_all: lambda: liborvane.line_count(path),
                    ours_one: on_one_cpu,
                    "wc -l": lambda: run("wc", "-l", path),
                },
                cold=True,
            )
        )
        for ours, on, cpus, goals in (
            (ours_all, all_cpus, ALL_CPUS, {"wc -l": 0.85}),
            (ours_one, "one CPU", ONE_CPU, {}),
        ):
            table(
                f"line_count of a {size}, cold, {on}: {parts_and_workers(cpus)} "
                f"(median of {REPEAT} runs in turn)",
                [(ours, cold[ours]), ("wc -l", cold["wc -l"])],
                goals,
            )
    else:
        print("\n(cold line counts skipped: dropping the page cache needs root)")

    small = small_text_file()
    python = "python open().read().count()"

    def calls(count) -> None:
        for _ in range(SMALL_CALLS):
            count(small)

    table(
        f"line_count of a {SMALL_BYTES // 1024} KiB file, {SMALL_CALLS:,} calls",
        in_turn(
            {
                "liborvane.line_count": lambda: calls(liborvane.line_count),
                python: lambda: calls(python_read_count),
            }
        ),
        {python: 1.05},
    )


SECTIONS = {"lines": bench_lines}
