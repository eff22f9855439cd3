"""Runs `pip install -v ARGS` with this interpreter and shows how the build is
getting on: the build tool's own step lines (scikit-build-core's `***` lines
and Ninja's `[n/N]` lines), pip's warnings and errors and its closing line,
and, whenever nothing has been shown for a few seconds, a line with the time
taken so far, so that a long compile never looks like a hang. The rest of
pip's talk is kept back, and printed whole when the build fails. Exits with
pip's status."""

import os
import re
import selectors
import signal
import subprocess
import sys
import time

TICK = 5.0  # seconds without a line before the next "building" line
SHOWN = re.compile(rb"^(\*\*\* |\[\d+/\d+\] |WARNING: |ERROR: |Successfully installed )")


def show(line: bytes) -> None:
    sys.stdout.buffer.write(line + b"\n")
    sys.stdout.buffer.flush()


def main() -> int:
    command = [sys.executable, "-m", "pip", "install", "-v", *sys.argv[1:]]
    start = time.monotonic()
    last_shown = start
    output = bytearray()
    pending = b""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as pip:
        assert pip.stdout is not None
        selector = selectors.DefaultSelector()
        selector.register(pip.stdout, selectors.EVENT_READ)
        done = False
        while not done:
            now = time.monotonic()
            if now - last_shown >= TICK:
                show(f"building the module ({now - start:.0f} s)".encode())
                last_shown = now
            if not selector.select(timeout=max(0.0, last_shown + TICK - time.monotonic())):
                continue
            chunk = os.read(pip.stdout.fileno(), 65536)
            done = not chunk
            output += chunk
            lines = (pending + chunk).split(b"\n")
            pending = lines.pop() if chunk else b""
            for line in lines:
                line = line.strip()
                if SHOWN.match(line):
                    show(line)
                    last_shown = time.monotonic()
        status = pip.wait()
    if status != 0:
        sys.stdout.flush()
        sys.stderr.buffer.write(b"The build failed; pip's whole output follows.\n" + output)
        sys.stderr.buffer.flush()
    # A pip that a signal ended exits as a shell reports it.
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # Ctrl-C reached pip too, which stops; nothing more to say.
        sys.exit(128 + signal.SIGINT)
