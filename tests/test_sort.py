"""sort_file_on_byte and sort_file_on_name re-order the records in place."""

import os

import pytest

import liborvane
from conftest import make_tree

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
