"""The lookup section: what a Python user does with the names once they are
loaded, against the same done with Python's own records of them (a list of
bytes, as a scan with a bytes root gives, and a dict from str to size): the
list of all names, the name at each position, and the size of each name.
Ours and Python's take turns, round after round, since each run lasts only
a few hundredths of a second and a burst of load would otherwise meet one
of them alone."""

import os

from common import REPEAT, ROOT, in_turn, table

import liborvane


def bench_lookups() -> None:
    assert liborvane.populate_data(ROOT) == 0
    count = liborvane.get_file_count()
    names = [os.fsencode(name) for name in liborvane.get_files()]
    sizes = [liborvane.get_file_size(i) for i in range(count)]
    by_name = dict(zip(map(os.fsdecode, names), sizes, strict=True))

    rounds = 2 * REPEAT
    decode_list = "python [name.decode() for name in names]"
    table(
        f"List of {count:,} names",
        in_turn(
            {
                "liborvane.get_files": liborvane.get_files,
                decode_list: lambda: [name.decode() for name in names],
            },
            rounds,
        ),
        {decode_list: 1.00},
    )

    positions = range(count)
    decode_each = "python names[i].decode() for each i"
    table(
        f"The name at each of {count:,} positions",
        in_turn(
            {
                "liborvane.get_file_name(i) for each i": lambda: [
                    liborvane.get_file_name(i) for i in positions
                ],
                decode_each: lambda: [names[i].decode() for i in positions],
            },
            rounds,
        ),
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
        in_turn(
            {
                "liborvane.search_file(name), a fresh str each": lambda: [
                    liborvane.search_file(name) for name in fresh
                ],
                dict_get: lambda: [by_name.get(name) for name in fresh],
            },
            rounds,
            setup=make_fresh,
        ),
        {dict_get: 1.10},
    )


SECTIONS = {"lookup": bench_lookups}
