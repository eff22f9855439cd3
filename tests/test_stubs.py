"""The shipped type stubs match the module."""

import ast
import os
import re
import shutil
import subprocess
import sys

import pytest

import liborvane

INSTALLED_STUB = os.path.join(os.path.dirname(liborvane.__file__), "liborvane.pyi")


def test_stubs_are_installed_beside_the_module():
    assert os.path.isfile(INSTALLED_STUB)


def test_stubtest_finds_no_difference(tmp_path):
    pytest.importorskip("mypy")
    shutil.copy(INSTALLED_STUB, tmp_path)  # mypy refuses site-packages itself as a search path
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "liborvane"],
        capture_output=True,
        text=True,
        env={**os.environ, "MYPYPATH": str(tmp_path)},
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stdout + done.stderr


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
