"""The module as Python sees it: import, docstrings, order, conversions."""

import glob
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import liborvane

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
