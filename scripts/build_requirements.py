"""Prints the build system's requirements from pyproject.toml, one a line, so
that the Makefile installs exactly those into a venv that builds the module
without isolation. The project's other tools are dependency groups, which pip
installs itself (pip install --group NAME)."""

import tomllib

with open("pyproject.toml", "rb") as handle:
    print("\n".join(tomllib.load(handle)["build-system"]["requires"]))
