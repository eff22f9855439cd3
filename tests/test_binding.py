"""The module as Python sees it: import, docstrings, order, conversions."""

import contextlib
import glob
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import liborvane
from conftest import UNDER_ASAN, UNDER_TSAN

FUNCTIONS = {
    "populate_data": "Scan directory and load metadata",
    "get_file_count": "Return number of loaded files",
    "get_total_bytes": "Return total byte size of loaded files",
    "sort_file_on_byte": "Sort files by size(Ascending)",
    "sort_file_on_name": "Sort files by name(a-z)",
    "search_file": "Search a file by name",
    "max_file": "Return largest file(based on size)",
    "line_count": "Count lines in a file",
    "get_file_name": "Returns the name of the file",
    "get_file_size": "Returns the size of the file",
    "get_files": "Returns a list of scanned files",
}


def test_module_docstring():
    assert liborvane.__doc__ == "Python bindings for liborvane file metadata analyzer"


def test_functions_follow_one_another_in_registration_order():
    names = list(vars(liborvane))
    assert names[-len(FUNCTIONS) :] == list(FUNCTIONS)


@pytest.mark.parametrize("name, description", FUNCTIONS.items())
def test_function_docstring_has_signature_then_description(name, description):
    signature, blank, text = getattr(liborvane, name).__doc__.split("\n")[:3]
    assert signature.startswith(name + "(")
    assert (blank, text) == ("", description)


def test_reimport_gives_the_same_module_and_store(tmp_path):
    (tmp_path / "kept").write_bytes(b"abc")
    assert liborvane.populate_data(str(tmp_path)) == 0
    del sys.modules["liborvane"]
    import liborvane as again

    assert again is liborvane
    assert again.search_file("kept") == 3


def test_sub_interpreters_are_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interpreter = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="does not support loading in sub"):
            interpreters.run_string(interpreter, "import liborvane")
    finally:
        interpreters.destroy(interpreter)


def test_only_the_initialiser_is_exported():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", liborvane.__file__],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_liborvane"]


def find_python_313():
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(os.path.join(root, "versions", "3.13.*", "bin", "python3.13")))
    return found[-1] if found else shutil.which("python3.13")


def test_other_interpreter_versions_are_refused(tmp_path):
    python = find_python_313()
    if python is None:
        pytest.skip("no Python 3.13 to try the module with")
    shutil.copy(liborvane.__file__, tmp_path / "liborvane.so")
    script = (
        "import os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "try:\n"
        "    import liborvane\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    done = subprocess.run([python, "-c", script], capture_output=True, text=True, check=True)
    version = subprocess.run(
        [python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True, check=True
    ).stdout.strip()
    assert done.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )


class TestStringArguments:
    @pytest.fixture(autouse=True)
    def loaded(self, tmp_path):
        (tmp_path / "a.txt").write_bytes(b"12345")
        (tmp_path / "caf\u00e9").write_bytes(b"1")
        self.root = tmp_path
        assert liborvane.populate_data(str(tmp_path)) == 0

    @pytest.mark.parametrize(
        "name, found",
        [
            ("a.txt", 5),
            (b"a.txt", 5),
            (bytearray(b"a.txt"), 5),
            ("caf\u00e9", 1),
            ("caf\u00e9".encode(), 1),
            ("a.txt\0ignored", 5),
            (None, -3),
            ("A.TXT", -3),
            ("/a.txt", -3),
            ("a.txt/", -3),
        ],
    )
    def test_search_file_takes_str_bytes_and_none(self, name, found):
        assert liborvane.search_file(name) == found

    @pytest.mark.parametrize(
        "args, kwargs", [((), {}), (("a.txt", "a.txt"), {}), ((), {"arg0": "a.txt"})]
    )
    def test_search_file_takes_one_positional_argument(self, args, kwargs):
        with pytest.raises(TypeError, match=r"^search_file\(\): incompatible function arguments"):
            liborvane.search_file(*args, **kwargs)

    @pytest.mark.parametrize("path_type", [bytes, bytearray])
    def test_a_root_given_as_bytes_is_used_byte_for_byte(self, path_type):
        assert liborvane.populate_data(path_type(os.fsencode(self.root))) == 0
        assert liborvane.get_file_count() == 2

    @pytest.mark.parametrize("refused", [pathlib.Path("a.txt"), 1, 1.0, "\ud800", ["a.txt"]])
    def test_other_objects_are_refused(self, refused):
        with pytest.raises(TypeError):
            liborvane.search_file(refused)
        with pytest.raises(TypeError):
            liborvane.populate_data(refused)
        with pytest.raises(TypeError):
            liborvane.line_count(refused)
        assert liborvane.get_file_count() == 2  # the store was not touched


class TestPositions:
    @pytest.fixture(autouse=True)
    def loaded(self, tmp_path):
        for name in ("one", "two"):
            (tmp_path / name).write_bytes(b"x")
        assert liborvane.populate_data(str(tmp_path)) == 0

    class Index:
        def __index__(self):
            return 1

    @pytest.mark.parametrize("position", [True, Index(), 1])
    def test_integer_like_positions_are_accepted(self, position):
        assert liborvane.get_file_name(position) == liborvane.get_files()[1]

    @pytest.mark.parametrize("position", [1.0, 2**31, -(2**31) - 1, "1", None])
    def test_floats_and_values_outside_32_bits_are_refused(self, position):
        with pytest.raises(TypeError):
            liborvane.get_file_name(position)
        with pytest.raises(TypeError):
            liborvane.get_file_size(position)

    @pytest.mark.parametrize("position", [-1, 2, 2**31 - 1, -(2**31)])
    def test_positions_outside_the_store_give_none_and_minus_one(self, position):
        assert liborvane.get_file_name(position) is None
        assert liborvane.get_file_size(position) == -1


@pytest.mark.parametrize(
    "call",
    [
        lambda: liborvane.search_file(arg0="x"),
        lambda: liborvane.populate_data(arg0="."),
        lambda: liborvane.get_file_count(0),
        lambda: liborvane.search_file(),
        lambda: liborvane.get_file_name(0, 1),
    ],
)
def test_calls_take_positional_arguments_only(call):
    with pytest.raises(TypeError):
        call()


# -- The fast functions ------------------------------------------------------------

# search_file, get_file_name and get_file_size take a fast path of their own
# for the arguments that their conversion takes, and fall back on pybind11's
# binding for every other call. Each row: the function, an argument that the
# fast path takes, and one that only the fallback answers (by refusing it);
# none of them immortal, as interned strings and small ints are.
FAST = {
    "search_file": (liborvane.search_file, "".join(["f", "1000"]), 1.5),
    "get_file_name": (liborvane.get_file_name, 1000, "".join(["10", "00"])),
    "get_file_size": (liborvane.get_file_size, 1000, 1.5),
}

ANSWERS = """
import json, liborvane, sys
def answers(root):
    out = [liborvane.populate_data(root), liborvane.get_file_count(), liborvane.max_file()]
    liborvane.sort_file_on_name()
    out += [liborvane.get_files(), liborvane.get_total_bytes()]
    liborvane.sort_file_on_byte()
    for call, good, refused in [
        (liborvane.search_file, "b/c", 1.5),
        (liborvane.search_file, None, object()),
        (liborvane.get_file_name, 0, "0"),
        (liborvane.get_file_size, True, 1.5),
    ]:
        out.append(call(good))
        for arguments, keywords in [((refused,), {}), ((), {}), ((good,), {"arg0": good})]:
            try:
                out.append(call(*arguments, **keywords))
            except TypeError as error:
                out.append(str(error).splitlines()[0])
    out.append(liborvane.line_count(root + "/b/c"))
    return out
"""

SUB_INTERPRETER = (
    ANSWERS
    + """
import _testcapi, gc
root = sys.argv[1]
before = answers(root)
code = f'''
import liborvane
liborvane.populate_data({root!r})
try:
    liborvane.search_file(1)
except TypeError:
    pass
'''
assert _testcapi.run_in_subinterp(code) == 0
gc.collect()
print(json.dumps([before, answers(root)]))
"""
)


def test_a_legacy_sub_interpreter_leaves_the_functions_as_they_were(tree):
    # An interpreter made with Py_NewInterpreter, as embedding hosts make
    # them, may import the module. Once it has ended, every function of this
    # interpreter's module answers as before, the refused calls too.
    pytest.importorskip("_testcapi")
    root = tree({"a": 3, "b": {"c": b"x\ny\n", "d": 9}})
    done = subprocess.run(
        [sys.executable, "-c", SUB_INTERPRETER, str(root)], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    before, after = json.loads(done.stdout)
    assert before == after
    assert before[:3] == [0, 3, 9]


@pytest.mark.skipif(UNDER_ASAN or UNDER_TSAN, reason="counts the interpreter's own allocator")
@pytest.mark.parametrize("kind", ["taken", "refused"])
@pytest.mark.parametrize("name", FAST)
def test_the_fast_functions_keep_no_reference(tmp_path, name, kind):
    for number in range(1001):
        (tmp_path / f"f{number:04d}").write_bytes(b"x" * number)
    (tmp_path / "f1000").write_bytes(b"y" * 4000)
    assert liborvane.populate_data(str(tmp_path)) == 0
    call, taken, refused = FAST[name]
    argument = (taken if kind == "taken" else refused,)
    argument = tuple(type(value)(value) if isinstance(value, int) else value for value in argument)
    # The record of the pybind11 binding that a refused call falls back on.
    watched = [argument[0], call.__self__]

    def calls(count: int) -> None:
        for _ in range(count):
            with contextlib.suppress(TypeError):
                call(*argument)

    calls(1000)  # whatever is made once is made now
    blocks = sys.getallocatedblocks()
    references = [sys.getrefcount(value) for value in watched]
    calls(1_000_000)
    assert sys.getallocatedblocks() - blocks < 100
    assert [sys.getrefcount(value) for value in watched] == references
