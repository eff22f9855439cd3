"""Scans a directory tree and prints what it holds: how many files, how many
bytes, and the largest files.

    python examples/summary.py [DIRECTORY]
"""

import sys
import time

import liborvane

SCAN_STATUS = {
    -1: "does not exist",
    -2: "is not a directory",
    -3: "could not be read to the end",
    -4: "ran out of memory",
}


def human(size: int) -> str:
    value = float(size)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if value < 1024 or unit == "TiB":
            return f"{value:.0f} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    raise AssertionError("unreachable")


def largest(count: int) -> list[tuple[int, str, int]]:
    """The `count` largest distinct names, largest first, each with the number
    of records that carry it (a file and the links to it share one name)."""
    liborvane.sort_file_on_byte()
    rows: dict[str, list[int]] = {}
    for position in range(liborvane.get_file_count() - 1, -1, -1):
        try:
            name = liborvane.get_file_name(position)
        except UnicodeDecodeError:
            name = f"(a name that is not UTF-8, at position {position})"
        if name in rows:
            rows[name][1] += 1
        elif len(rows) == count:
            break
        else:
            rows[name] = [liborvane.get_file_size(position), 1]
    return [(size, name, records) for name, (size, records) in rows.items()]


def main() -> int:
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    started = time.perf_counter()
    status = liborvane.populate_data(root)
    seconds = time.perf_counter() - started
    if status != 0 and liborvane.get_file_count() == 0:
        print(f"{root}: {SCAN_STATUS[status]} (status {status})", file=sys.stderr)
        return 1

    total = liborvane.get_total_bytes()
    print(f"Scanned {root} in {seconds:.3f} s")
    if status != 0:
        print(
            f"  warning: the scan stopped early, the tree {SCAN_STATUS[status]} (status {status})"
        )
    print(f"  files:   {liborvane.get_file_count():,}")
    print(f"  bytes:   {total:,} ({human(total)})")
    if liborvane.max_file() >= 0:
        print(f"  largest: {liborvane.max_file():,} ({human(liborvane.max_file())})")
        print()
        print("Ten largest files:")
        for size, name, records in largest(10):
            through_links = (
                f"  (and {records - 1} link{'s' * (records > 2)} to it)" if records > 1 else ""
            )
            print(f"  {human(size):>10}  {name}{through_links}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
