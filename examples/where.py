"""Shows where the bytes of a directory tree are: a table of the largest
directories at each level, and a treemap of them.

    python examples/where.py DIR [--depth N] [--top K] [--png FILE]
                                 [--size WIDTHxHEIGHT] [--html FILE]

It scans DIR once with populate_data, then sums the sizes and counts the
files below each directory, down to N levels (2 unless told), from the names
and sizes in the store, and prints the K largest directories of each level
(20 unless told) with their bytes, their share of the total and their file
count. --png draws them as a nested treemap with matplotlib (1600x1000
pixels unless --size says otherwise), --html as a page of plotly's treemap
that opens a directory on a click; the page carries plotly's script, so it
loads nothing from the network. They need the `where` dependency group of
pyproject.toml (matplotlib, squarify, plotly).

What counts where. Every record counts in each directory that its name
passes through, as the totals count it: a link to a file counts where its
target's name puts it, once more, and every name that starts with "../" (a
link to a file outside the tree) counts in one entry of the first level,
"outside the tree". A directory that holds no file, at any depth, has no
name in the store and is not shown. When the scan fails, what it loaded
before it stopped is shown, marked partial, and the exit status is 1.

How the sums are made. The store is sorted by name, in which the names below
a directory are one run: those from "dir/" up to "dir0" ("0" follows "/").
Each directory's run is found by bisection, and the directories of the next
level inside it in turn; a directory of the last level sums its run's sizes,
one above it the bytes of its subdirectories and of the files directly in
it. So Python asks for each record's size once, and for few names: those
that the bisections look at and those of the files directly in a directory
above the last level.

The picture. Each rectangle's area is its bytes' share of the whole; the
layout is squarify's. A directory above the last level is split into its
subdirectories and, as "(files)", the files directly in it; those under
0.5 % of the total are folded into one "other" per directory when there are
two or more of them. A rectangle carries its name and size where they fit.
"""

import argparse
import colorsys
import os
import sys
from bisect import bisect_left
from collections.abc import Sequence
from dataclasses import dataclass, field

import liborvane
import summary
from summary import human, printable, ranked

OUTSIDE = ".."  # the key of every name that starts with "../"
OUTSIDE_LABEL = "outside the tree"
FOLD = 0.005  # of the total: smaller rectangles are folded into "other"
DEPTH, TOP = 2, 20
SIZE = (1600, 1000)  # of the picture, in pixels


def name_bytes(position: int) -> bytes:
    """The name at a position as the store holds it, whether or not it is UTF-8."""
    try:
        return liborvane.get_file_name(position).encode()
    except UnicodeDecodeError as error:
        return error.object


def directory_sums(depth: int) -> dict[str, list[int]]:
    """The bytes and files, [bytes, files], below each directory of the
    store's names, by its path relative to the root, down to `depth` levels,
    with OUTSIDE for the names that start with "../". Sorts the store by
    name. A path that is not UTF-8 comes as os.fsdecode gives it."""
    liborvane.sort_file_on_name()
    positions = range(liborvane.get_file_count())
    size_at = liborvane.get_file_size
    sums: dict[str, list[int]] = {}

    def add(prefix: bytes, start: int, end: int, level: int) -> int:
        """Adds the directories of `level` in the run from start to end,
        which holds the names that start with `prefix`; returns its bytes."""
        total = 0
        position = start
        while position < end:
            name = name_bytes(position)
            slash = name.find(b"/", len(prefix))
            if slash < 0:  # a file directly in the directory
                total += size_at(position)
                position += 1
                continue
            directory = name[:slash]
            last = bisect_left(positions, directory + b"0", position, end, key=name_bytes)
            key = os.fsdecode(directory)
            if level == depth or key == OUTSIDE:
                size = sum(map(size_at, range(position, last)))
            else:
                size = add(directory + b"/", position, last, level + 1)
            sums[key] = [size, last - position]
            total += size
            position = last
        return total

    add(b"", 0, len(positions), 1)
    return sums


def level_of(key: str) -> int:
    return key.count("/") + 1


def label_of(key: str) -> str:
    return OUTSIDE_LABEL if key == OUTSIDE else printable(key)


def print_table(
    sums: dict[str, list[int]], total: int, depth: int, top: int, partial: bool
) -> None:
    """The `top` largest directories of each level: bytes, share, files, path."""
    for level in range(1, depth + 1):
        rows = {key: sums[key] for key in sums if level_of(key) == level}
        shown = ranked(rows, top)
        print()
        print(
            f"Largest directories at depth {level}{', partial' if partial else ''}"
            f" ({len(shown):,} of {len(rows):,}):"
        )
        for size, key, files in shown:
            share = size / total if total else 0.0
            print(f"  {human(size):>10}  {share:>6.1%}  {files:>11,} files  {label_of(key)}")


@dataclass(eq=False)
class Node:
    """A rectangle of the treemap: a directory, the files directly in one
    ("(files)"), or the small ones of a directory folded together ("other").
    key is unique: a directory's path, "" for the root, or its parent's
    path with "//files" or "//other", which no path holds."""

    key: str
    label: str
    bytes: int
    files: int
    children: list["Node"] = field(default_factory=list)


def treemap(
    sums: dict[str, list[int]],
    whole: tuple[int, int],
    depth: int,
    root_label: str,
    fold: float = FOLD,
) -> Node:
    """The treemap's tree: the root (whole is its bytes and files) and the
    directories of sums down to `depth` levels, each above the last split
    into its subdirectories and its own files, largest first, with those
    under `fold` of the total folded into one "other" when there are two or
    more. Rectangles of no bytes are left out."""
    inside: dict[str, list[str]] = {}
    for key in sums:
        inside.setdefault("" if key == OUTSIDE else key.rpartition("/")[0], []).append(key)
    least = fold * whole[0]

    def node(key: str, label: str, size: int, files: int, level: int) -> Node:
        children = [
            node(child, label_of(child.rpartition("/")[2]), *sums[child], level + 1)
            for child in inside.get(key, ())
            if level < depth
        ]
        if not children:
            return Node(key, label, size, files)
        own = size - sum(child.bytes for child in children)
        own_files = files - sum(child.files for child in children)
        children.append(Node(f"{key}//files", "(files)", own, own_files))
        small = [child for child in children if child.bytes < least]
        if len(small) >= 2:
            children = [child for child in children if child.bytes >= least]
            folded = (sum(child.bytes for child in small), sum(child.files for child in small))
            children.append(Node(f"{key}//other", "other", *folded))
        children = sorted((child for child in children if child.bytes > 0), key=lambda n: -n.bytes)
        return Node(key, label, size, files, children)

    return node("", root_label, *whole, 0)


@dataclass(eq=False)
class Box:
    """A node's rectangle: x and y its corner nearest the origin, dx and dy
    its sides; level 0 is the root's, rank the node's place among its
    siblings, largest first."""

    node: Node
    level: int
    rank: int
    x: float
    y: float
    dx: float
    dy: float
    parent: "Box | None" = None


def layout(root: Node, width: float, height: float) -> list[Box]:
    """Every node's rectangle, parents before their children: each node's
    children tile its rectangle, in squarify's layout, an area to each in
    proportion to its bytes."""
    import squarify

    boxes = [Box(root, 0, 0, 0.0, 0.0, float(width), float(height))]
    for box in boxes:  # grows as it goes: each box's children follow
        children = box.node.children
        if not children or box.dx <= 0 or box.dy <= 0:
            continue
        areas = squarify.normalize_sizes([child.bytes for child in children], box.dx, box.dy)
        rects = squarify.squarify(areas, box.x, box.y, box.dx, box.dy)
        for rank, (child, rect) in enumerate(zip(children, rects, strict=True)):
            corner, sides = (rect["x"], rect["y"]), (rect["dx"], rect["dy"])
            boxes.append(Box(child, box.level + 1, rank, *corner, *sides, box))
    return boxes


def title_of(root: str, whole: tuple[int, int], depth: int, partial: bool) -> str:
    size, files = whole
    title = f"{root}: {human(size)} in {files:,} files, by directory to depth {depth}"
    return title + (" (partial: the scan stopped early)" if partial else "")


# The picture's lettering: DejaVu Sans, as matplotlib ships it, is some 0.6
# of its size wide a character, and a line 1.25 of it high.
DPI = 100
POINT = DPI / 72  # pixels
CHARACTER, LINE = 0.6, 1.25
LABEL_POINTS, HEADER_POINTS, SMALLEST_POINTS = 9, 10, 6.5
# Ten colors, one for each directory of the first level in turn.
PALETTE = [
    "#4e79a7",
    "#f28e2b",
    "#e15759",
    "#76b7b2",
    "#59a14f",
    "#edc948",
    "#b07aa1",
    "#ff9da7",
    "#9c755f",
    "#86bcb6",
]


def shade(color: str, level: int, rank: int, muted: bool) -> tuple[float, float, float]:
    """A level-1 directory's color, lighter the deeper and varied by rank
    among siblings; greyer for "(files)" and "other"."""
    red, green, blue = (int(color[i : i + 2], 16) / 255 for i in (1, 3, 5))
    hue, lightness, saturation = colorsys.rgb_to_hls(red, green, blue)
    lightness = min(0.88, lightness + 0.1 * (level - 1) + 0.05 * (rank % 3))
    return colorsys.hls_to_rgb(hue, lightness, saturation * (0.35 if muted else 1.0))


def fitted(text: str, width: float, points: float) -> str | None:
    """Text cut, with an ellipsis, to what fits in `width` pixels at that
    size; None when not even a few characters fit."""
    room = int(width / (CHARACTER * points * POINT))
    if len(text) <= room:
        return text
    return text[: room - 1] + "…" if room >= 5 else None


def draw_png(tree: Node, path: str, size: tuple[int, int], title: str) -> None:
    """Draws the treemap as a PNG of exactly `size` pixels, the title in a
    strip above it."""
    from matplotlib.collections import PatchCollection
    from matplotlib.figure import Figure
    from matplotlib.patches import Rectangle

    width, height = size
    strip = max(16, round(0.03 * height))
    boxes = layout(tree, width, height - strip)
    figure = Figure(figsize=(width / DPI, height / DPI), dpi=DPI)
    axes = figure.add_axes((0, 0, 1, 1 - strip / height))
    axes.set_axis_off()
    axes.set_xlim(0, width)
    axes.set_ylim(height - strip, 0)  # y grows downwards, as the layout's does
    figure.text(0.005, 1 - strip / 2 / height, title, va="center", fontsize=11, weight="bold")

    faces, colors = [], []
    for box in boxes:
        if box.level > 0 and not box.node.children:
            top = box
            while top.level > 1:
                top = top.parent
            node = box.node
            muted = node.key == OUTSIDE or node.key.endswith(("//files", "//other"))
            faces.append(Rectangle((box.x, box.y), box.dx, box.dy))
            colors.append(shade(PALETTE[top.rank % len(PALETTE)], box.level, box.rank, muted))
    axes.add_collection(PatchCollection(faces, facecolors=colors, edgecolors="none"))
    # Borders over the faces, the shallower the thicker and the later.
    for level in sorted({box.level for box in boxes if box.level > 0}, reverse=True):
        edges = [Rectangle((b.x, b.y), b.dx, b.dy) for b in boxes if b.level == level]
        axes.add_collection(
            PatchCollection(
                edges, facecolors="none", edgecolors="white", linewidths=max(0.4, 2.4 / level)
            )
        )
    headers: dict[int, tuple[float, float, float]] = {}
    for box in boxes[1:]:
        if box.node.children:
            header(axes, box, headers)
        else:
            caption(axes, box, headers)
    figure.savefig(path, dpi=DPI)


def text_width(text: str, points: float) -> float:
    return len(text) * CHARACTER * points * POINT


def header(axes, box: Box, headers: dict[int, tuple[float, float, float]]) -> None:
    """Writes the name and size of a box that its children tile in bold in
    its top corner, where they fit, and notes in `headers`, by the box's id,
    the span of x and the bottom that the lettering covers."""
    line = LINE * HEADER_POINTS * POINT
    text = f"{box.node.label}  {human(box.node.bytes)}"
    if text_width(text, HEADER_POINTS) > box.dx - 8:
        text = fitted(box.node.label, box.dx - 8, HEADER_POINTS)
    if text is None or box.dy < 2.5 * line:
        return
    axes.text(
        box.x + 4,
        box.y + 3,
        text,
        va="top",
        ha="left",
        fontsize=HEADER_POINTS,
        weight="bold",
        bbox={"facecolor": "white", "alpha": 0.75, "edgecolor": "none", "pad": 1.5},
    )
    headers[id(box)] = (box.x, box.x + 8 + text_width(text, HEADER_POINTS), box.y + line + 6)


def caption(axes, box: Box, headers: dict[int, tuple[float, float, float]]) -> None:
    """Writes a leaf's name and size in its middle where they fit, clear of
    the headers of the boxes that it lies in."""
    top = box.y
    ancestor = box.parent
    while ancestor is not None:
        left, right, bottom = headers.get(id(ancestor), (0.0, 0.0, 0.0))
        if box.x < right and box.x + box.dx > left:
            top = max(top, bottom)
        ancestor = ancestor.parent
    room = box.y + box.dy - top
    size = human(box.node.bytes)
    for points in (LABEL_POINTS, SMALLEST_POINTS):
        name = fitted(box.node.label, box.dx - 4, points)
        fits = room >= 2 * LINE * points * POINT and text_width(size, points) <= box.dx - 4
        if name is not None and fits:
            axes.text(
                box.x + box.dx / 2,
                top + room / 2,
                f"{name}\n{size}",
                ha="center",
                va="center",
                fontsize=points,
                linespacing=1.1,
            )
            return


def write_html(tree: Node, path: str, title: str) -> None:
    """The treemap as a page of plotly's treemap, with plotly's script in it."""
    import plotly.graph_objects as go

    ids, labels, parents, values, sizes, files = [], [], [], [], [], []
    stack: list[tuple[Node, str]] = [(tree, "")]
    while stack:
        node, parent = stack.pop()
        ids.append(node.key or "/")
        labels.append(node.label)
        parents.append(parent)
        values.append(node.bytes)
        sizes.append(human(node.bytes))
        files.append(f"{node.files:,}")
        stack.extend((child, node.key or "/") for child in reversed(node.children))
    figure = go.Figure(
        go.Treemap(
            ids=ids,
            labels=labels,
            parents=parents,
            values=values,
            branchvalues="total",
            customdata=list(zip(sizes, files, strict=True)),
            texttemplate="<b>%{label}</b><br>%{customdata[0]}",
            hovertemplate=(
                "%{label}<br>%{customdata[0]} (%{value:,} bytes), "
                "%{percentRoot:.1%} of the total<br>%{customdata[1]} files<extra></extra>"
            ),
            root={"color": "#dddddd"},
        )
    )
    figure.update_layout(
        title=title, treemapcolorway=PALETTE, margin={"t": 40, "l": 8, "r": 8, "b": 8}
    )
    figure.write_html(
        path,
        include_plotlyjs=True,
        full_html=True,
        default_height="96vh",
        config={"displaylogo": False},
    )


def picture_size(text: str) -> tuple[int, int]:
    width, _, height = text.partition("x")
    try:
        size = int(width), int(height)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not WIDTHxHEIGHT") from None
    if min(size) < 100:
        raise argparse.ArgumentTypeError("the picture must be at least 100x100 pixels")
    return size


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value} is not 1 or more")
    return value


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("root", nargs="?", default=".")
    parser.add_argument("--depth", type=positive, default=DEPTH, help="levels of directories")
    parser.add_argument("--top", type=positive, default=TOP, help="rows of each level")
    parser.add_argument("--png", metavar="FILE", help="draw the treemap into this PNG")
    parser.add_argument("--size", type=picture_size, default=SIZE, metavar="WIDTHxHEIGHT")
    parser.add_argument("--html", metavar="FILE", help="write the treemap as this page")
    options = parser.parse_args(argv)

    scanned = summary.scan(options.root)
    if scanned is None:
        return 1
    status, seconds, warnings = scanned
    totals = summary.totals()
    sums = directory_sums(options.depth)
    summary.report_totals(options.root, seconds, totals, warnings)
    print_table(sums, totals[1], options.depth, options.top, partial=status != 0)
    if options.png or options.html:
        whole = totals[1], totals[0]
        tree = treemap(sums, whole, options.depth, printable(options.root))
        title = title_of(printable(options.root), whole, options.depth, status != 0)
        if options.png:
            draw_png(tree, options.png, options.size, title)
        if options.html:
            write_html(tree, options.html, title)
    return 1 if status != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
