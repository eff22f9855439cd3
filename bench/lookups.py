"""The lookup section: what a Python user does with the names once they are
loaded, against the same done with Python's own records of them (a list of
bytes, as a scan with a bytes root gives, and a dict from str to size): the
list of all names, the name at each position, and the size of each name."""

import os

from common import ROOT, best_of, table

import liborvane


def bench_lookups() -> None:
    assert liborvane.populate_data(ROOT) == 0
    count = liborvane.get_file_count()
    names = [os.fsencode(name) for name in liborvane.get_files()]
    sizes = [liborvane.get_file_size(i) for i in range(count)]
    by_name = dict(zip(map(os.fsdecode, names), sizes, strict=True))

    decode_list = "python [name.decode() for name in names]"
    table(
        f"List of {count:,} names",
        [
            ("liborvane.get_files", best_of(liborvane.get_files)),
            (decode_list, best_of(lambda: [name.decode() for name in names])),
        ],
        {decode_list: 1.00},
    )

    positions = range(count)
    decode_each = "python names[i].decode() for each i"
    table(
        f"The name at each of {count:,} positions",
        [
            (
                "liborvane.get_file_name(i) for each i",
                best_of(lambda: [liborvane.get_file_name(i) for i in positions]),
            ),
            (decode_each, best_of(lambda: [names[i].decode() for i in positions])),
        ],
        {decode_each: 1.90},
    )

    # Each lookup gets a str made afresh, whose hash nobody has worked out
    # yet, as a name read from a file or typed in would be.
    fresh: list[str] = []

    def make_fresh() -> None:
        fresh[:] = [name.decode() for name in names]

    dict_get = "python dict.get(name), a fresh str each"
    table(
        f"The size of each of {count:,} names",
        [
            (
                "liborvane.search_file(name), a fresh str each",
                best_of(lambda: [liborvane.search_file(name) for name in fresh], make_fresh),
            ),
            (dict_get, best_of(lambda: [by_name.get(name) for name in fresh], make_fresh)),
        ],
        {dict_get: 1.10},
    )


SECTIONS = {"lookup": bench_lookups}
