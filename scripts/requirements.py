"""Prints the requirements that pyproject.toml names, so that the Makefile
installs exactly what the project declares: `build` for the build system's
requirements, any other word for that optional-dependency group."""

import sys
import tomllib

with open("pyproject.toml", "rb") as handle:
    project = tomllib.load(handle)

for group in sys.argv[1:]:
    if group == "build":
        requirements = project["build-system"]["requires"]
    else:
        requirements = project["project"]["optional-dependencies"][group]
    print("\n".join(requirements))
