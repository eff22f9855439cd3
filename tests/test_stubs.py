"""The shipped type stubs match the module, and type checkers find them where
a user's environment has them: no search path is set for any checker here."""

import ast
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import liborvane

# A stub-only package beside the extension: the place where mypy, as well as
# pyright and its kin, look for the types of a module that is a single file.
INSTALLED_STUB = os.path.join(
    os.path.dirname(liborvane.__file__), "liborvane-stubs", "__init__.pyi"
)
VENV_BIN = os.path.dirname(sys.executable)


def user_environment() -> dict[str, str]:
    """The environment of a user who activated this venv, with no search path
    of the checkers' own."""
    env = {key: value for key, value in os.environ.items() if key not in ("MYPYPATH", "PYTHONPATH")}
    env["PATH"] = VENV_BIN + os.pathsep + env.get("PATH", "")
    env["VIRTUAL_ENV"] = os.path.dirname(VENV_BIN)
    return env


def checker_environment() -> dict[str, str]:
    """A user's environment for a checker, which reads the stubs and never
    loads the module: without a sanitizer runtime preloaded, which the node
    runtime behind basedpyright does not survive under make test-tsan."""
    env = user_environment()
    env.pop("LD_PRELOAD", None)
    return env


def test_stubs_are_installed_as_a_stub_package():
    assert os.path.isfile(INSTALLED_STUB)


def test_stubtest_finds_no_difference(tmp_path):
    pytest.importorskip("mypy")
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "liborvane"],
        capture_output=True,
        text=True,
        env=user_environment(),
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stdout + done.stderr


# A user's script that gets three types shown and uses the module wrongly four
# times: a count taken for a str, a Path (refused at run time too), a name that
# may be None, and a keyword for a positional-only argument.
MISUSE = """\
    from pathlib import Path

    import liborvane

    reveal_type(liborvane.get_files())
    reveal_type(liborvane.get_file_name(0))
    reveal_type(liborvane.populate_data(b"/usr"))
    count: str = liborvane.get_file_count()
    liborvane.populate_data(Path("/usr"))
    liborvane.get_file_name(0).upper()
    liborvane.search_file(name="a")
"""
REVEALED = {5: "list[str]", 6: "str | None", 7: "int"}
MISUSED = {8, 9, 10, 11}


def mypy_diagnostics(script: str) -> tuple[dict[int, str], set[int], str]:
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--output", "json", "--no-incremental", script],
        capture_output=True,
        text=True,
        env=checker_environment(),
        cwd=os.path.dirname(script),
    )
    diagnostics = [json.loads(line) for line in done.stdout.splitlines()]
    revealed = {
        entry["line"]: match.group(1)
        for entry in diagnostics
        if (match := re.fullmatch(r'Revealed type is "(.*)"', entry["message"]))
    }
    errors = {entry["line"] for entry in diagnostics if entry["severity"] == "error"}
    return revealed, errors, done.stdout + done.stderr


def basedpyright_diagnostics(script: str) -> tuple[dict[int, str], set[int], str]:
    # It runs the first python on PATH to learn where the packages are, as
    # it does in any activated venv.
    done = subprocess.run(
        [os.path.join(VENV_BIN, "basedpyright"), "--outputjson", script],
        capture_output=True,
        text=True,
        env=checker_environment(),
        cwd=os.path.dirname(script),
    )
    diagnostics = json.loads(done.stdout)["generalDiagnostics"]
    revealed = {
        entry["range"]["start"]["line"] + 1: match.group(1)
        for entry in diagnostics
        if (match := re.fullmatch(r'Type of ".*" is "(.*)"', entry["message"]))
    }
    errors = {
        entry["range"]["start"]["line"] + 1 for entry in diagnostics if entry["severity"] == "error"
    }
    return revealed, errors, done.stdout + done.stderr


CHECKERS = {"mypy": mypy_diagnostics, "basedpyright": basedpyright_diagnostics}


@pytest.mark.parametrize("checker", sorted(CHECKERS))
def test_checkers_see_the_types_in_a_users_script(tmp_path, checker):
    pytest.importorskip(checker)
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(MISUSE))
    revealed, errors, output = CHECKERS[checker](str(script))
    assert revealed == REVEALED, output
    assert errors == MISUSED, output


def stub_functions():
    with open(INSTALLED_STUB) as handle:
        module = ast.parse(handle.read())
    return {node.name: node for node in module.body if isinstance(node, ast.FunctionDef)}


@pytest.mark.parametrize("name", sorted(stub_functions()))
def test_stub_parameters_match_the_rendered_signatures(name):
    # pybind11 renders "name(arg0: type) -> result" on the first docstring line.
    rendered = getattr(liborvane, name).__doc__.split("\n")[0]
    runtime_parameters = re.findall(r"(\w+):", rendered.split("->")[0])
    stub = stub_functions()[name]
    assert [parameter.arg for parameter in stub.args.posonlyargs] == runtime_parameters
    assert not stub.args.args and not stub.args.kwonlyargs
    assert ast.get_docstring(stub) == getattr(liborvane, name).__doc__.split("\n")[2]
