"""Random trees, files and call sequences, checked against the models."""

import os
import shutil
import subprocess
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule

import liborvane
import model
from conftest import UNDER_ASAN, UNDER_TSAN, program_of_the_build

SETTINGS = settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])

# -- Random trees ----------------------------------------------------------------

TEXT_NAMES = st.text(
    st.characters(blacklist_characters="/\0", blacklist_categories=("Cs",)), min_size=1, max_size=10
).map(str.encode)
RAW_NAMES = st.binary(min_size=1, max_size=6)


def valid_name(name: bytes) -> bool:
    return b"/" not in name and b"\0" not in name and name not in (b".", b"..") and len(name) < 200


# The kinds of link that a random tree holds: to a file, to the file outside
# the tree, to a directory, to nothing, through a link to a directory to a
# file in it, to a link to a file (a chain), to a file by a target that
# climbs out of a directory with "..", and to itself (a loop).
LINK_KINDS = [
    "to-file",
    "to-outside",
    "to-directory",
    "to-missing",
    "through-directory-link",
    "chain",
    "with-dot-dot",
    "to-self",
]


def trees(names, allow_loops=True):
    """Nested dicts: an int is a file of that many bytes, a dict a directory,
    a tuple (kind, choice, relative) a symbolic link."""
    kinds = LINK_KINDS if allow_loops else [kind for kind in LINK_KINDS if kind != "to-self"]
    leaves = st.one_of(
        st.integers(0, 5000), st.tuples(st.sampled_from(kinds), st.integers(0, 99), st.booleans())
    )
    keys = names.filter(valid_name)
    return st.recursive(
        st.dictionaries(keys, leaves, max_size=4),
        lambda children: st.dictionaries(keys, st.one_of(leaves, children), max_size=4),
        max_leaves=16,
    )


def build(base: bytes, layout: dict) -> bytes:
    """Makes the tree below base/root, with base/outside holding a file that
    lies beyond it. Links are made last, aimed by index at what exists."""
    root = os.path.join(base, b"root")
    outside = os.path.join(base, b"outside")
    os.mkdir(outside)
    with open(os.path.join(outside, b"far file"), "wb") as handle:
        handle.write(b"far\n")
    files, directories, links = [], [root], []

    def make(directory: bytes, entries: dict) -> None:
        os.mkdir(directory)
        for name, value in entries.items():
            path = os.path.join(directory, name)
            if isinstance(value, dict):
                directories.append(path)
                make(path, value)
            elif isinstance(value, int):
                with open(path, "wb") as handle:
                    handle.write(b"\n" * (value % 7) + b"x" * value)
                files.append(path)
            else:
                links.append((path, value))

    make(root, layout)
    targets = {
        "to-file": files or [os.path.join(root, b"missing")],
        "to-outside": [os.path.join(outside, b"far file")],
        "to-directory": directories,
        "to-missing": [os.path.join(base, b"nowhere")],
    }
    made: dict[str, list[tuple[bytes, bytes]]] = {"to-file": [], "to-directory": []}
    for path, (kind, choice, relative) in links:
        here = os.path.dirname(path)
        if kind == "to-self":
            target = os.path.basename(path)
        elif kind == "through-directory-link":
            # A file of a directory that an earlier link leads to, through it.
            through = [
                (link, name)
                for link, directory in made["to-directory"]
                for name in sorted(os.listdir(directory))
                if os.path.isfile(os.path.join(directory, name))
            ]
            link, name = through[choice % len(through)] if through else (here, b"missing")
            target = os.path.join(link, name)
        elif kind == "chain":
            chained = [link for link, _ in made["to-file"]] or targets["to-file"]
            target = chained[choice % len(chained)]
        elif kind == "with-dot-dot":
            file = targets["to-file"][choice % len(targets["to-file"])]
            below = [d for d in directories if os.path.dirname(d) == here]
            step = os.path.basename(below[choice % len(below)]) if below else b"."
            target = os.path.join(step, b"..", os.path.relpath(file, here))
        else:
            options = targets[kind]
            target = options[choice % len(options)]
            if kind in made:
                made[kind].append((path, target))
        if relative and os.path.isabs(target):
            target = os.path.relpath(target, here)
        os.symlink(target, path)
    return root


def assert_store_holds(records: list[tuple[bytes, int]]) -> None:
    """Every query, position by position, against records in model order."""
    assert liborvane.get_file_count() == len(records)
    assert liborvane.get_total_bytes() == sum(size for _, size in records)
    assert liborvane.max_file() == max((size for _, size in records), default=-1)
    decodable = True
    for position, (name, size) in enumerate(records):
        assert liborvane.get_file_size(position) == size
        try:
            text = name.decode()
        except UnicodeDecodeError:
            decodable = False
            with pytest.raises(UnicodeDecodeError):
                liborvane.get_file_name(position)
        else:
            assert liborvane.get_file_name(position) == text
    if decodable:
        assert liborvane.get_files() == [name.decode() for name, _ in records]
    else:
        with pytest.raises(UnicodeDecodeError):
            liborvane.get_files()
    last_size = dict(records)  # a later record of a name replaces an earlier one
    for name, size in last_size.items():
        assert liborvane.search_file(name) == size
    assert liborvane.get_file_name(len(records)) is None


@settings(SETTINGS, max_examples=150)
@given(layout=trees(st.one_of(TEXT_NAMES, RAW_NAMES)))
def test_random_trees_load_as_the_model_says(layout):
    with tempfile.TemporaryDirectory() as base:
        root = build(os.fsencode(base), layout)
        status, records = model.scan(root)
        assert liborvane.populate_data(root) == status
        assert_store_holds(records)


# Names that share a long prefix, and differ after it by a byte that sorts
# below the separator, just above it, or far above ASCII: the store keeps
# such names in pieces, and must order and find them as whole ones.
SHARED_PREFIX = b"p" * 60
PREFIXED_NAMES = st.tuples(
    st.sampled_from([b"", b"-", b".", b"0", b"\xc3\xa9", b"\xff"]), st.binary(max_size=2)
).map(lambda parts: SHARED_PREFIX + parts[0] + parts[1])


@settings(SETTINGS, max_examples=100)
@given(layout=trees(PREFIXED_NAMES))
def test_names_with_a_long_shared_prefix_load_and_sort_as_the_model_says(layout):
    with tempfile.TemporaryDirectory() as base:
        root = build(os.fsencode(base), layout)
        status, records = model.scan(root)
        assert liborvane.populate_data(root) == status
        assert_store_holds(records)
        liborvane.sort_file_on_name()
        sizes = [liborvane.get_file_size(i) for i in range(liborvane.get_file_count())]
        assert sizes == [size for _, size in sorted(records)]


# The sort by name compares directories by their ranks, made once a scan
# ends; where there was no memory for them, it walks the directories up
# instead. refused_pieces_check scans with the ranks refused and prints the
# sorted store.
# Each example runs a program of the build, which a sanitizer slows down.
@settings(SETTINGS, max_examples=15 if UNDER_ASAN or UNDER_TSAN else 60)
@given(layout=trees(st.one_of(PREFIXED_NAMES, TEXT_NAMES, RAW_NAMES)))
def test_the_sort_by_name_without_ranks_orders_as_the_model_says(layout):
    program = program_of_the_build("refused_pieces_check")
    with tempfile.TemporaryDirectory() as base:
        root = build(os.fsencode(base), layout)
        records = model.scan(root)[1]
        done = subprocess.run([program, "sort-without-ranks", root], capture_output=True)
    assert done.returncode == 0, done.stdout + done.stderr
    printed = [entry.split(b" ", 1) for entry in done.stdout.split(b"\0")[:-1]]
    assert [(name, int(size)) for size, name in printed] == sorted(records)


# -- Random files ----------------------------------------------------------------

PIECES = st.one_of(st.sampled_from([b"\n", b"\r\n", b"\r", b"\0", b"\n\n"]), st.binary(max_size=40))
BLOCK = 1 << 18


@settings(SETTINGS, max_examples=300)
@given(
    data=st.lists(PIECES, max_size=30).map(b"".join),
    padding=st.sampled_from([0, BLOCK - 1, BLOCK, BLOCK + 1]),
)
def test_random_files_count_as_the_model_says(data, padding):
    content = b"y" * padding + data
    with tempfile.NamedTemporaryFile() as handle:
        handle.write(content)
        handle.flush()
        assert liborvane.line_count(handle.name) == model.line_count(content)


# -- Random sequences of calls -------------------------------------------------------


class StoreMachine(RuleBasedStateMachine):
    """Scans, sorts and queries in any order; the store always answers as the
    model's records, whose order the sorts may permute among equal keys."""

    @initialize(layouts=st.lists(trees(TEXT_NAMES, allow_loops=False), min_size=1, max_size=3))
    def make_trees(self, layouts):
        self.base = tempfile.mkdtemp()
        self.roots = []
        for number, layout in enumerate(layouts):
            directory = os.path.join(os.fsencode(self.base), b"%d" % number)
            os.mkdir(directory)
            self.roots.append(build(directory, layout))
        self.records: list[tuple[bytes, int]] = []
        liborvane.populate_data(None)

    def teardown(self):
        if hasattr(self, "base"):
            shutil.rmtree(self.base)

    @rule(choice=st.integers(0, 2))
    def scan(self, choice):
        root = self.roots[choice % len(self.roots)]
        status, self.records = model.scan(root)
        assert liborvane.populate_data(root) == status

    @rule()
    def scan_missing_root(self):
        assert liborvane.populate_data(os.path.join(os.fsencode(self.base), b"missing")) == -1
        self.records = []

    def adopt_sorted_order(self, key) -> None:
        after = [
            (name.encode(), liborvane.get_file_size(i))
            for i, name in enumerate(liborvane.get_files())
        ]
        assert sorted(after) == sorted(self.records)
        keys = [key(record) for record in after]
        assert keys == sorted(keys)
        self.records = after

    @rule()
    def sort_by_size(self):
        liborvane.sort_file_on_byte()
        self.adopt_sorted_order(lambda record: record[1])

    @rule()
    def sort_by_name(self):
        liborvane.sort_file_on_name()
        self.adopt_sorted_order(lambda record: record[0])

    @precondition(lambda self: hasattr(self, "records"))
    @invariant()
    def store_matches(self):
        assert_store_holds(self.records)


StoreMachine.TestCase.settings = settings(SETTINGS, max_examples=40, stateful_step_count=20)
test_random_call_sequences = StoreMachine.TestCase
