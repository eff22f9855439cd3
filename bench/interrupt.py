"""The interrupt section: how soon Ctrl-C stops a call that would otherwise
run for long or for ever. A child makes the call; this process sends it
SIGINT and the child notes when its KeyboardInterrupt arrived, on the same
monotonic clock: the delay runs from the signal to the exception. The calls:
a scan through slowfs (tests/slowfs), which answers each request after half
a millisecond, on one CPU and on all, on all through a slowfs that lists no
types, and through a slowfs that serves only two requests at once, as a
loaded server does, once the walk has grown to 32 and to 64 workers, each
with a request queued; and line_count of /dev/zero, of a fifo that nobody
opens for writing, and of a fifo whose writer stays silent."""

import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from common import ALL_CPUS, ONE_CPU, PROJECT, cpu_list, shown, threads_of, verdict

sys.path.insert(0, str(PROJECT / "tests"))
import slowfs  # a fixture of the tests, free of pytest

SLOW_ROOT = os.environ.get("BENCH_SLOW_ROOT", "/usr/share/doc")
DELAY_US = 500
RUNS = 7
SIGNAL_AFTER = 0.1  # seconds into the call, well before the fastest scan of the slow tree ends
GOAL = 0.15  # seconds
# A server that serves this many requests at once, and the worker counts
# that the walk grows to over it before the signal.
FEW_AT_ONCE = 2
GROWN_TO = (32, 64)
GROWTH_SECONDS = 10.0

# The child takes Ctrl-C as an interactive Python does, even where the bench
# itself was started with SIGINT ignored, as a background job of a shell is.
CHILD = """
import os, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import liborvane
call, path, cpus = sys.argv[1], sys.argv[2], sys.argv[3]
os.sched_setaffinity(0, {int(cpu) for cpu in cpus.split(",")})
print("ready", flush=True)
try:
    result = getattr(liborvane, call)(path)
    print("ended", result, liborvane.get_file_count(), flush=True)
except KeyboardInterrupt:
    print(time.monotonic(), flush=True)
"""


def delay_of(
    call: str, path: str, cpus: set[int], writer=None, workers: int | None = None
) -> float | str:
    """The time from SIGINT to the child's KeyboardInterrupt, one call; or,
    where the call ended before the signal, what the child said of it. With
    `workers`, the signal waits until the child's walk has that many
    workers, its calling thread among them."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, call, path, cpu_list(cpus)],
        stdout=subprocess.PIPE,
        text=True,
    )
    held = None
    try:
        assert child.stdout.readline() == "ready\n"
        if writer is not None:
            held = writer()
        time.sleep(SIGNAL_AFTER)
        if workers is not None:
            deadline = time.monotonic() + GROWTH_SECONDS
            while threads_of(child.pid) < workers and time.monotonic() < deadline:
                time.sleep(0.001)
            if threads_of(child.pid) < workers:
                return f"{call}({shown(path)}): fewer than {workers} workers"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        said = child.stdout.readline().strip()
        if not said or said.startswith("ended"):
            return f"{call}({shown(path)}): {said or 'no output'} (result, files)"
        return float(said) - sent
    finally:
        child.kill()
        child.wait()
        if held is not None:
            os.close(held)


def row(label: str, runs: list[float | str]) -> None:
    """Prints the median and worst delay; a run whose call ended before the
    signal measured nothing, and is shown as such."""
    delays = [run for run in runs if isinstance(run, float)]
    for run in runs:
        if isinstance(run, str):
            print(f"  (ended before the signal: {run})")
    if not delays:
        print(f"  {label:<44}   nothing measured")
        return
    worst = max(delays)
    print(f"  {label:<44}{statistics.median(delays):>10.4f}{worst:>10.4f}   {verdict(worst, GOAL)}")


def bench_interrupt() -> None:
    print(f"\nCtrl-C during a call: seconds from SIGINT to KeyboardInterrupt, {RUNS} runs each")
    print(f"  {'':<44}{'median':>10}{'worst':>10}")
    if (reason := slowfs.unavailable()) is not None:
        print(f"  (scans of the slow file system skipped: {reason})")
    else:
        with slowfs.mounted(SLOW_ROOT, delay_us=DELAY_US) as mount:
            for label, cpus in (("one CPU", ONE_CPU), ("all CPUs", ALL_CPUS)):
                delays = [delay_of("populate_data", str(mount), cpus) for _ in range(RUNS)]
                row(f"scan, {DELAY_US / 1000:g} ms a request, {label}", delays)
        with slowfs.mounted(SLOW_ROOT, delay_us=DELAY_US, no_types=True) as mount:
            delays = [delay_of("populate_data", str(mount), ALL_CPUS) for _ in range(RUNS)]
            row(f"scan, {DELAY_US / 1000:g} ms a request, no types, all CPUs", delays)
        with slowfs.mounted(SLOW_ROOT, delay_us=DELAY_US, threads=FEW_AT_ONCE) as mount:
            for workers in GROWN_TO:
                delays = [
                    delay_of("populate_data", str(mount), ALL_CPUS, workers=workers)
                    for _ in range(RUNS)
                ]
                row(f"scan, {FEW_AT_ONCE} served at once, {workers} workers", delays)
    row(
        "line_count of /dev/zero",
        [delay_of("line_count", "/dev/zero", ALL_CPUS) for _ in range(RUNS)],
    )
    with tempfile.TemporaryDirectory() as folder:
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        row(
            "line_count of a fifo nobody opens",
            [delay_of("line_count", fifo, ALL_CPUS) for _ in range(RUNS)],
        )
        row(
            "line_count of a fifo with a silent writer",
            [
                delay_of("line_count", fifo, ALL_CPUS, lambda: os.open(fifo, os.O_WRONLY))
                for _ in range(RUNS)
            ],
        )


SECTIONS = {"interrupt": bench_interrupt}
