"""Scans a directory tree and prints what it holds: how many files, how many
bytes, and the largest files.

    python examples/summary.py [DIRECTORY]
"""

import heapq
import os
import sys
import time
from collections.abc import Iterable, Iterator, Sequence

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


def name_at(position: int) -> str:
    """The name at a position. One that is not UTF-8 comes back as
    os.fsdecode gives it, its stray bytes as surrogates, so that it can be
    ranked and merged like any other; os.fsencode gives its bytes back."""
    try:
        return liborvane.get_file_name(position)
    except UnicodeDecodeError as error:
        return os.fsdecode(error.object)


def printable(name: str) -> str:
    """A name as it can be printed: bytes that are not UTF-8 as \\xNN."""
    return os.fsencode(name).decode("utf-8", "backslashreplace")


def ranked(rows: dict[str, list[int]], count: int) -> list[tuple[int, str, int]]:
    """The first `count` of name -> [size, records] as (size, name, records):
    largest first, and names of one size by their bytes, as
    sort_file_on_name orders them."""
    best = heapq.nsmallest(count, rows.items(), key=lambda row: (-row[1][0], os.fsencode(row[0])))
    return [(size, name, records) for name, (size, records) in best]


def largest_of(records: Iterable[tuple[int, str]], count: int) -> list[tuple[int, str, int]]:
    """The `count` largest distinct names of records (size, name) that come
    largest first, as ranked() gives them, each with the number of records
    that carry it (a file and the links to it share one name). Records of one
    size may come in any order, so all those of the last size kept are read;
    what cannot rank any more is dropped on the way."""
    if count <= 0:
        return []
    rows: dict[str, list[int]] = {}
    last_size = None  # the size at which `count` names were first seen
    for size, name in records:
        if last_size is not None and size < last_size:
            break
        if name in rows:
            rows[name][1] += 1
            continue
        rows[name] = [size, 1]
        if last_size is None and len(rows) == count:
            last_size = size
        if len(rows) > 2 * count + 64:
            # A name that `count` others outrank now stays outranked, as
            # later names are no larger: drop it, with whatever it counted.
            rows = {name: [size, seen] for size, name, seen in ranked(rows, count)}
    return ranked(rows, count)


def by_size() -> Iterator[tuple[int, str]]:
    """The store's records as (size, name), largest first; sorts the store."""
    liborvane.sort_file_on_byte()
    for position in range(liborvane.get_file_count() - 1, -1, -1):
        yield liborvane.get_file_size(position), name_at(position)


def largest(count: int) -> list[tuple[int, str, int]]:
    """The `count` largest distinct names in the store, as largest_of gives them."""
    return largest_of(by_size(), count)


def report_totals(
    root: str, seconds: float, totals: tuple[int, int, int], warnings: Sequence[str] = ()
) -> None:
    """Prints a scan's totals, (files, bytes, largest size or -1 for none),
    with each warning on a line of its own above them."""
    count, total, maximum = totals
    print(f"Scanned {root} in {seconds:.3f} s")
    for warning in warnings:
        print(f"  warning: {warning}")
    print(f"  files:   {count:,}")
    print(f"  bytes:   {total:,} ({human(total)})")
    if maximum >= 0:
        print(f"  largest: {maximum:,} ({human(maximum)})")


def report(
    root: str,
    seconds: float,
    totals: tuple[int, int, int],
    rows: Sequence[tuple[int, str, int]],
    warnings: Sequence[str] = (),
) -> None:
    """Prints a scan's summary: its totals as report_totals prints them, and
    rows, the ten largest files as largest() gives them."""
    report_totals(root, seconds, totals, warnings)
    if totals[2] >= 0:
        print()
        print("Ten largest files:")
        for size, name, records in rows:
            through_links = (
                f"  (and {records - 1} link{'s' * (records > 2)} to it)" if records > 1 else ""
            )
            print(f"  {human(size):>10}  {printable(name)}{through_links}")


def scan(root: str) -> tuple[int, float, list[str]] | None:
    """Loads root with populate_data: its status, the seconds it took and
    the warnings to print above the totals, which say where a failed scan
    left them; None, with the failure printed, when it loaded nothing."""
    started = time.perf_counter()
    status = liborvane.populate_data(root)
    seconds = time.perf_counter() - started
    if status != 0 and liborvane.get_file_count() == 0:
        print(f"{root}: {SCAN_STATUS[status]} (status {status})", file=sys.stderr)
        return None
    warnings = []
    if status != 0:
        warnings.append(f"the scan stopped early, the tree {SCAN_STATUS[status]} (status {status})")
    return status, seconds, warnings


def totals() -> tuple[int, int, int]:
    """The store's files, bytes and largest size, as report_totals takes them."""
    return liborvane.get_file_count(), liborvane.get_total_bytes(), liborvane.max_file()


def main(argv: Sequence[str] | None = None) -> int:
    arguments = sys.argv[1:] if argv is None else argv
    root = arguments[0] if arguments else "."
    scanned = scan(root)
    if scanned is None:
        return 1
    _, seconds, warnings = scanned
    report(root, seconds, totals(), largest(10), warnings)
    return 0


if __name__ == "__main__":
    sys.exit(main())
