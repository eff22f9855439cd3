"""The queries over what a scan loaded."""

import os
import subprocess

import pytest

import liborvane
from conftest import expected, program_of_the_build, snapshot

GiB = 2**30


@pytest.fixture
def empty_store(tmp_path):
    assert liborvane.populate_data(str(tmp_path)) == 0
    assert liborvane.get_file_count() == 0


def test_empty_store_answers(empty_store):
    assert liborvane.get_file_count() == 0
    assert liborvane.get_total_bytes() == 0
    assert liborvane.max_file() == -1
    assert liborvane.search_file("anything") == -3
    assert liborvane.search_file(None) == -3
    assert liborvane.get_files() == []
    assert liborvane.get_file_name(0) is None


@pytest.mark.parametrize(
    "sizes, total, largest",
    [
        ([7], 7, 7),
        ([0, 0, 0], 0, 0),
        ([5, 9, 9, 1], 24, 9),
    ],
)
def test_count_total_and_largest(tree, sizes, total, largest):
    root = tree({f"f{i}": size for i, size in enumerate(sizes)})
    assert liborvane.populate_data(str(root)) == 0
    assert liborvane.get_file_count() == len(sizes)
    assert liborvane.get_total_bytes() == total
    assert liborvane.max_file() == largest


# A size is kept in two 32-bit halves: sizes around the low half's top bit
# and past the high half's first, each a sparse file that takes no space.
LARGE_SIZES = {
    "2 GiB": 2**31,
    "3 GiB": 3 * GiB,
    "4 GiB - 1": 2**32 - 1,
    "4 GiB": 4 * GiB,
    "5 GiB + 3": 5 * GiB + 3,
    "6 GiB": 6 * GiB,
    "2 GiB - 1": 2**31 - 1,
    "small": 1,
}


def test_large_sizes_are_exact_in_every_answer(tmp_path):
    for name, size in LARGE_SIZES.items():
        with open(tmp_path / name, "wb") as handle:
            handle.truncate(size)
    assert liborvane.populate_data(str(tmp_path)) == 0
    assert liborvane.get_total_bytes() == sum(LARGE_SIZES.values())
    assert liborvane.max_file() == 6 * GiB
    for name, size in LARGE_SIZES.items():
        assert liborvane.search_file(name) == size
    count = liborvane.get_file_count()
    sizes = map(liborvane.get_file_size, range(count))
    records = dict(zip(liborvane.get_files(), sizes, strict=True))
    assert records == LARGE_SIZES
    liborvane.sort_file_on_byte()
    assert [liborvane.get_file_size(i) for i in range(count)] == sorted(LARGE_SIZES.values())
    assert liborvane.get_files() == sorted(LARGE_SIZES, key=LARGE_SIZES.get)


def test_positions_pair_each_name_with_its_size(tree):
    root = tree({"a": 1, "b": 22, "c": 333})
    assert liborvane.populate_data(str(root)) == 0
    for position, name in enumerate(liborvane.get_files()):
        assert liborvane.get_file_name(position) == name
        assert liborvane.get_file_size(position) == liborvane.search_file(name)


def test_a_missed_lookup_changes_nothing(tree):
    root = tree({"a": 1})
    liborvane.populate_data(str(root))
    assert liborvane.search_file("b") == -3
    assert liborvane.search_file("b") == -3
    assert liborvane.get_file_count() == 1


def test_a_second_scan_replaces_the_first(tmp_path):
    first = tmp_path / "first"
    second = tmp_path / "second"
    make = {first: {"only-first": 1, "both": 2}, second: {"both": 30}}
    for root, files in make.items():
        root.mkdir()
        for name, size in files.items():
            (root / name).write_bytes(b"x" * size)
    assert liborvane.populate_data(str(first)) == 0
    assert liborvane.populate_data(str(second)) == 0
    assert liborvane.get_files() == ["both"]
    assert liborvane.search_file("only-first") == -3
    assert liborvane.search_file("both") == 30


def make_files(root, count, size_of):
    """`count` files in directories of 500, the n-th of size_of(n) bytes."""
    for n in range(count):
        directory = root / f"d{n // 500}"
        directory.mkdir(parents=True, exist_ok=True)
        (directory / f"f{n}").write_bytes(b"x" * size_of(n))


@pytest.mark.parametrize("second_count", [4500, 9000])
def test_a_second_scan_of_more_or_fewer_files_holds_only_its_own(tmp_path, second_count):
    first, second = tmp_path / "first", tmp_path / "second"
    make_files(first, 6000, lambda n: n % 7)
    make_files(second, second_count, lambda n: 100 + n % 11)
    assert liborvane.populate_data(str(first)) == 0
    loaded = snapshot(str(second))
    assert loaded == expected(str(second))
    assert all(liborvane.search_file(name) == size for name, size in loaded[1])


def test_a_scan_places_its_records_where_the_scan_before_placed_its_own():
    # tests/kept_records_check.cpp, a program of the build tree: a store
    # that keeps its records' block for the next scan from 16 KiB on, as the
    # module does from 32 MiB, scans trees of more files and of fewer after
    # one of 6,000, and checks each store, and what a scan of fewer holds.
    done = subprocess.run(
        [program_of_the_build("kept_records_check")], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_get_files_returns_a_fresh_copy_each_time(tree):
    root = tree({"a": 1, "b": 2})
    liborvane.populate_data(str(root))
    first, second = liborvane.get_files(), liborvane.get_files()
    assert first == second and first is not second
    first.clear()
    assert liborvane.get_files() == second
    assert liborvane.get_file_count() == 2


def test_names_that_are_not_utf8_are_stored_as_bytes(tmp_path):
    name = b"caf\xe9.txt"  # Latin-1, not UTF-8
    with open(os.path.join(os.fsencode(tmp_path), name), "wb") as handle:
        handle.write(b"1234")
    assert liborvane.populate_data(str(tmp_path)) == 0
    assert liborvane.get_file_count() == 1
    assert liborvane.get_file_size(0) == 4
    assert liborvane.search_file(name) == 4
    with pytest.raises(UnicodeDecodeError):
        liborvane.get_file_name(0)
    with pytest.raises(UnicodeDecodeError):
        liborvane.get_files()
    assert liborvane.get_file_count() == 1


def test_a_scan_that_runs_out_of_memory_anywhere_keeps_a_prefix_indexed():
    # tests/store_memory_check.cpp, a program of the build tree, refuses
    # each allocation of a scan in turn, through the walk, the directory
    # table, the leaves and the index, and checks the store that each leaves.
    done = subprocess.run(
        [program_of_the_build("store_memory_check")], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_slot_numbers_at_the_top_of_their_width_keep_every_name_found():
    # tests/narrow_slots_check.cpp: a store built with slot numbers only 12
    # bits wide, so that thousands of files reach the top bit that 1.9
    # billion reach in the module, sorted both ways and looked up; and a
    # tree of more files than such slots can number, which ends with -4.
    done = subprocess.run(
        [program_of_the_build("narrow_slots_check")], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stdout + done.stderr
