"""The sort section: both sorts of the store against Python's sorted() on
the same records in the same order."""

import os
from operator import itemgetter

from common import ROOT, best_of, table

import liborvane


def sort_table(key: str, ours, undo, start_from: list, key_index: int, goal: float) -> None:
    """Times one sort of the store, each run starting from the other key's
    order, against sorted() on the same records in the same order."""
    other = "name" if key == "size" else "size"
    python = f"python sorted(key={key})"
    table(
        f"Sort by {key} of {len(start_from):,} records, from {other} order",
        [
            (f"liborvane.{ours.__name__}", best_of(ours, undo)),
            (python, best_of(lambda: sorted(start_from, key=itemgetter(key_index)))),
        ],
        {python: goal},
    )


def bench_sorts() -> None:
    assert liborvane.populate_data(ROOT) == 0
    count = liborvane.get_file_count()
    sizes = [liborvane.get_file_size(i) for i in range(count)]
    records = list(zip(map(os.fsencode, liborvane.get_files()), sizes, strict=True))
    by_name = sorted(records, key=itemgetter(0))
    by_size = sorted(records, key=itemgetter(1))
    sort_table("size", liborvane.sort_file_on_byte, liborvane.sort_file_on_name, by_name, 1, 0.30)
    sort_table("name", liborvane.sort_file_on_name, liborvane.sort_file_on_byte, by_size, 0, 0.60)


SECTIONS = {"sort": bench_sorts}
