"""Times two builds of liborvane against each other, call by call.

    python bench/compare.py PYTHON_A PYTHON_B   # make bench-compare

Each interpreter imports its own build in a child process of its own, and the
two are called in turn, so that both meet the same load on a shared machine.
Prints the best of BENCH_REPEAT calls (30 unless set) of each for the scans of
BENCH_ROOT and of the benchmark's generated tree, the line count of its text
file and both sorts, and the ratio B / A.
"""

import contextlib
import gc
import os
import subprocess
import sys
import time

REPEAT = int(os.environ.get("BENCH_REPEAT", "30"))
CASES = [
    "scan of the root",
    "scan of the generated tree",
    "line_count",
    "sort by size",
    "sort by name",
]


def serve() -> None:
    """The child: answers each case name read from stdin with one call's time."""
    from common import GENERATED_FILES, ROOT, generated_tree
    from lines import text_file

    import liborvane

    with contextlib.redirect_stdout(sys.stderr):  # stdout carries the answers
        tree, text = generated_tree(GENERATED_FILES), text_file()
    calls = {
        "scan of the root": (lambda: liborvane.populate_data(ROOT), None),
        "scan of the generated tree": (lambda: liborvane.populate_data(tree), None),
        "line_count": (lambda: liborvane.line_count(text), None),
        "sort by size": (liborvane.sort_file_on_byte, liborvane.sort_file_on_name),
        "sort by name": (liborvane.sort_file_on_name, liborvane.sort_file_on_byte),
    }
    print(liborvane.__file__, flush=True)
    loaded = None
    for line in sys.stdin:
        case = line.strip()
        if case.startswith("sort") and loaded != ROOT:
            liborvane.populate_data(ROOT)
        loaded = {"scan of the generated tree": tree}.get(case, ROOT)
        run, setup = calls[case]
        if setup is not None:
            setup()
        gc.collect()
        started = time.perf_counter()
        run()
        print(time.perf_counter() - started, flush=True)


def main() -> None:
    children = [
        subprocess.Popen(
            [python, __file__, "--serve"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for python in sys.argv[1:3]
    ]
    for label, child in zip("AB", children, strict=True):
        print(f"{label}: {child.stdout.readline().strip()}")

    def call(child: subprocess.Popen, case: str) -> float:
        child.stdin.write(case + "\n")
        child.stdin.flush()
        return float(child.stdout.readline())

    print(f"best of {REPEAT} calls each, A and B in turn")
    print(f"  {'':<30}{'A s':>10}{'B s':>10}{'B / A':>8}")
    for case in CASES:
        times: list[list[float]] = [[], []]
        for round_ in range(REPEAT + 1):  # the first round warms up
            order = (0, 1) if round_ % 2 == 0 else (1, 0)
            for index in order:
                seconds = call(children[index], case)
                if round_:
                    times[index].append(seconds)
        a, b = min(times[0]), min(times[1])
        print(f"  {case:<30}{a:>10.4f}{b:>10.4f}{b / a:>8.2f}", flush=True)
    for child in children:
        child.stdin.close()
        child.wait()


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    else:
        main()
