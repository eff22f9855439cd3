"""Checks that each layer of the core includes only itself and the layers
below it, and that only the files which define the face's functions include
the face (index/file_index.hpp).

    python scripts/check_layers.py      # make lint runs it

Layers, from the bottom: system; names; then store, walk and lines, which
stand side by side and include none of each other. index/scan.cpp, which
joins the walk to the store, may include any of them.
"""

import re
import sys
from pathlib import Path

INDEX = Path(__file__).resolve().parent.parent / "index"
BELOW = {
    "system": set(),
    "names": {"system"},
    "store": {"system", "names"},
    "walk": {"system", "names"},
    "lines": {"system"},
}
# The files that define what the face declares.
FACE_DEFINED_IN = {"store/store.cpp", "store/sort.cpp", "lines/line_count.cpp"}
INCLUDE = re.compile(r'^#include "([^"]+)"', re.MULTILINE)


def main() -> int:
    faults = []
    for path in sorted(INDEX.rglob("*.[ch]pp")):
        name = path.relative_to(INDEX).as_posix()
        layer = name.split("/")[0] if "/" in name else None
        for included in INCLUDE.findall(path.read_text()):
            target = included.split("/")[0] if "/" in included else None
            if not (INDEX / included).exists():
                faults.append(f"{name}: includes {included}, which index/ does not hold")
            elif layer is None:
                continue  # the face and scan.cpp
            elif target is None:
                if name not in FACE_DEFINED_IN:
                    faults.append(f"{name}: includes the face, {included}")
            elif target != layer and target not in BELOW[layer]:
                faults.append(f"{name}: the {layer} layer includes {included}")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
