"""sort_file_on_byte and sort_file_on_name re-order the records in place."""

import os
from pathlib import Path

import pytest

import liborvane
from conftest import ALL_CPUS, ONE_CPU, confined_to, expected, make_tree, snapshot

# Names that differ by case, by prefix, by a digit, by a non-ASCII character,
# and by "/" (0x2f) against "-" (0x2d).
NAMES_TREE = {
    "alpha": 1,
    "Zeta": 2,
    "ab": 3,
    "abc": 4,
    "a1": 5,
    "aa": 6,
    "z": 7,
    "\u00e9t\u00e9": 8,
    "a-b": 9,
    "a": {"b": 10},
}


def records():
    count = liborvane.get_file_count()
    return [(liborvane.get_file_name(i), liborvane.get_file_size(i)) for i in range(count)]


def answers():
    """Everything but the positional queries."""
    names = liborvane.get_files()
    return (
        liborvane.get_file_count(),
        liborvane.get_total_bytes(),
        liborvane.max_file(),
        {name: liborvane.search_file(name) for name in names},
        sorted(records()),
    )


@pytest.fixture
def loaded(tree):
    root = tree(NAMES_TREE)
    assert liborvane.populate_data(str(root)) == 0
    return root


def test_name_order_is_unsigned_byte_order(loaded):
    assert liborvane.sort_file_on_name() is None
    names = liborvane.get_files()
    assert names == sorted(names, key=lambda name: name.encode())
    assert names.index("Zeta") < names.index("alpha")
    assert names.index("ab") < names.index("abc")
    assert names.index("a1") < names.index("aa")
    assert names.index("z") < names.index("\u00e9t\u00e9")
    assert names.index("a-b") < names.index("a/b")


def test_size_order_never_falls(loaded):
    liborvane.sort_file_on_byte()
    sizes = [size for _, size in records()]
    assert sizes == sorted(sizes)


@pytest.mark.parametrize("sort", [liborvane.sort_file_on_byte, liborvane.sort_file_on_name])
def test_sorts_only_permute_the_records(loaded, sort):
    before = answers()
    sort()
    assert answers() == before
    for name, size in records():
        assert liborvane.search_file(name) == size


def test_sorting_twice_moves_nothing_the_second_time(loaded):
    for sort in (liborvane.sort_file_on_byte, liborvane.sort_file_on_name):
        sort()
        once = records()
        sort()
        assert records() == once


def test_a_rescan_after_a_sort_is_in_walk_order_again(loaded):
    walk_order = liborvane.get_files()
    liborvane.sort_file_on_name()
    assert liborvane.populate_data(str(loaded)) == 0
    assert liborvane.get_files() == walk_order


@pytest.mark.parametrize("layout", [{}, {"only": 3}])
def test_fewer_than_two_records(tree, layout):
    assert liborvane.populate_data(str(tree(layout))) == 0
    before = records()
    liborvane.sort_file_on_byte()
    liborvane.sort_file_on_name()
    assert records() == before


@pytest.mark.parametrize(
    "size_of",
    [lambda i: i, lambda i: 3000 - i, lambda i: 7, lambda i: (i * 7919) % 113],
    ids=["ascending", "descending", "all-equal", "scattered"],
)
def test_long_lists_come_out_in_key_order(tmp_path, size_of):
    count = 1500
    make_tree(tmp_path, {f"{(i * 7) % count:05d}": size_of(i) for i in range(count)})
    assert liborvane.populate_data(str(tmp_path)) == 0
    liborvane.sort_file_on_byte()
    sizes = [size for _, size in records()]
    assert sizes == sorted(size_of(i) for i in range(count))
    liborvane.sort_file_on_name()
    assert liborvane.get_files() == [f"{i:05d}" for i in range(count)]


# Sizes that differ in every byte up to the sixth, some of them twice, as
# sparse files.
WIDE_SIZES = [2**43 + 5, 0, 2**32, 255, 2**40 - 1, 256, 2**32 - 1, 65536, 1, 2**32 + 1]
WIDE_SIZES += [2**24, 2**31 - 1, 2**40, 65535, 2**43 + 4, 2**32, 255, 2**40 - 1]


def test_sizes_that_differ_in_high_bytes_come_out_in_order(tmp_path):
    for at, size in enumerate(WIDE_SIZES):
        with open(tmp_path / f"{at:02d}", "wb") as handle:
            handle.truncate(size)
    assert liborvane.populate_data(str(tmp_path)) == 0
    liborvane.sort_file_on_byte()
    assert [size for _, size in records()] == sorted(WIDE_SIZES)
    for at, size in enumerate(WIDE_SIZES):
        assert liborvane.search_file(f"{at:02d}") == size


# Trees whose names meet across directory boundaries; each file's size is
# its own, so that the order shows in the sizes whatever the names' bytes.
ACROSS_DIRECTORIES = {
    "a/b against a-b, a.b, a0 and ab": {"a": {"b": 1}, "a-b": 2, "a.b": 3, "a0": 4, "ab": 5},
    "a/b/c against a/b-, a/b. and a-": {"a": {"b": {"c": 1}, "b-": 2, "b.": 3}, "a-": 4},
    "a name that is a prefix of a directory's": {"a": 1, "a0": {"x": 2}, "ab": {"y": 3}},
    "a directory's name that is a prefix of a name": {"ab": 1, "a": {"z": 2}},
    "siblings whose names extend one another": {
        "a": {"b": {"x": 1}, "b-c": {"y": 2}, "bc": {"z": 3}, "b.x": 4},
        "a.": {"q": 5},
    },
    "bytes above 0x7f next to the separator": {
        b"a": {b"\xff": 1, b"\x80x": 2},
        b"a\xc3\xa9": 3,
        b"\xc3\xa9": {b"x": 4},
        b"\xc3\xa9y": 5,
        b"\xc3": {b"\xa9": 6},
    },
}


def names_with_sizes(layout: dict, prefix: bytes = b"") -> list[tuple[bytes, int]]:
    found = []
    for key, value in layout.items():
        name = prefix + os.fsencode(key)
        if isinstance(value, dict):
            found += names_with_sizes(value, name + b"/")
        else:
            found.append((name, value))
    return found


@pytest.mark.parametrize("layout", ACROSS_DIRECTORIES.values(), ids=ACROSS_DIRECTORIES.keys())
@pytest.mark.parametrize("start", ["walk order", "size order"])
def test_name_order_across_directories_is_that_of_the_whole_bytes(tree, layout, start):
    assert liborvane.populate_data(str(tree(layout))) == 0
    if start == "size order":
        liborvane.sort_file_on_byte()
    liborvane.sort_file_on_name()
    expected = [size for _, size in sorted(names_with_sizes(layout))]
    assert [liborvane.get_file_size(i) for i in range(liborvane.get_file_count())] == expected


def test_names_that_are_not_utf8_sort_by_their_bytes(tmp_path):
    names = [b"b", b"\xff", b"\xc3\xa9", b"A"]
    for name in names:
        open(os.path.join(os.fsencode(tmp_path), name), "wb").close()
    assert liborvane.populate_data(str(tmp_path)) == 0
    liborvane.sort_file_on_name()
    assert liborvane.get_file_name(0) == "A"
    assert liborvane.get_file_name(1) == "b"
    assert liborvane.get_file_name(2) == "\u00e9"
    with pytest.raises(UnicodeDecodeError):
        liborvane.get_file_name(3)


@pytest.fixture(scope="module")
def many_pieces(tmp_path_factory) -> tuple[Path, tuple]:
    """About 100,000 files, which the store places and indexes in a few
    pieces of 16,384 records on every CPU, spread over all the tables of the
    index, with links whose names are those of files of other directories:
    two records of one name, in different pieces; and what the model loads."""
    root = tmp_path_factory.mktemp("pieces") / "root"
    for directory in range(400):
        path = root / f"d{directory:03d}"
        path.mkdir(parents=True)
        at = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        for file in range(250):
            fd = os.open(f"f{file}", os.O_WRONLY | os.O_CREAT, dir_fd=at)
            os.ftruncate(fd, (directory * 7 + file * 13) % 5000)
            os.close(fd)
        os.close(at)
    for directory in range(0, 400, 40):
        os.symlink(f"../d{399 - directory:03d}/f7", root / f"d{directory:03d}" / "link")
    return root, expected(root)


@pytest.mark.parametrize("cpus", ["one", "all"])
def test_a_store_of_many_pieces_sorts_and_finds_every_name(many_pieces, cpus):
    root, (status, records) = many_pieces
    assert status == 0 and len(records) > 6 * 16384
    with confined_to(ONE_CPU if cpus == "one" else ALL_CPUS):
        assert snapshot(str(root)) == (0, records)
    last = dict(records)  # a name holds its last record
    for sort, key in [
        (liborvane.sort_file_on_name, lambda record: record[0].encode()),
        (liborvane.sort_file_on_byte, lambda record: record[1]),
    ]:
        sort()
        count = liborvane.get_file_count()
        sizes = map(liborvane.get_file_size, range(count))
        stored = list(zip(liborvane.get_files(), sizes, strict=True))
        assert sorted(stored) == sorted(records)
        assert [key(record) for record in stored] == sorted(map(key, records))
        assert all(liborvane.search_file(name) == size for name, size in last.items())
