"""The queries over what a scan loaded."""

import os
import subprocess

import pytest

import liborvane
from conftest import program_of_the_build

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


def test_sizes_of_4_gib_and_more_are_exact(tmp_path):
    sizes = {"big": 5 * GiB + 3, "bigger": 4 * GiB, "small": 1}
    for name, size in sizes.items():
        with open(tmp_path / name, "wb") as handle:
            handle.truncate(size)  # sparse: no disk space is used
    assert liborvane.populate_data(str(tmp_path)) == 0
    assert liborvane.get_total_bytes() == sum(sizes.values())
    assert liborvane.max_file() == 5 * GiB + 3
    assert liborvane.search_file("bigger") == 4 * GiB
    by_name = dict(zip(liborvane.get_files(), map(liborvane.get_file_size, range(3)), strict=True))
    assert by_name == sizes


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
