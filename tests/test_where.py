"""examples/where.py: its sums by directory against a model built with
os.walk, the treemap's layout, the PNG and the page it writes, and a failed
scan. The page is opened in Debian's chromium, headless and cut off from the
network; its screenshot is kept in build/where/page.png for a person to look
at."""

import os
import random
import re
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

import liborvane
import where
from conftest import UNDER_CI, make_tree
from slowfs import SANITIZER_VARIABLES

HUGE = 2**40  # a sparse file, larger than any 32-bit count
SCREENSHOT = Path(__file__).resolve().parents[1] / "build" / "where" / "page.png"


def model_sums(root: Path, depth: int) -> dict[str, list[int]]:
    """[bytes, files] below each directory down to `depth` levels, from
    os.walk, by the module's rules: every regular file, and every link to
    one under its target's name, counts in each directory of that name;
    names that leave the root count under where.OUTSIDE."""
    real = os.path.realpath(os.fsencode(root))
    sums: dict[str, list[int]] = {}
    for directory, _, files in os.walk(os.fsencode(root)):  # links to directories not entered
        for file in files:
            path = os.path.join(directory, file)
            try:
                info = os.stat(path)
            except FileNotFoundError:
                continue  # a dangling link
            if not stat.S_ISREG(info.st_mode):
                continue
            parts = os.path.relpath(os.path.realpath(path), real).split(b"/")[:-1]
            if parts[:1] == [b".."]:
                keys = [where.OUTSIDE]
            else:
                keys = [os.fsdecode(b"/".join(parts[:n])) for n in range(1, len(parts) + 1)]
            for key in keys[:depth]:
                entry = sums.setdefault(key, [0, 0])
                entry[0] += info.st_size
                entry[1] += 1
    return sums


@pytest.fixture
def mixed_tree(tree, tmp_path) -> Path:
    """Files at every depth to five levels; neighbours of "a/" in name order
    ("a-b", "a.txt", "a0"); a name that is not UTF-8; a directory of one
    huge sparse file; an empty directory; a directory of links only; links
    inside the tree, out of it, dangling and to a directory; a fifo."""
    root = tree(
        {
            "a": {
                "f": 100,
                "b": {"f": 2000, "c": {"f": 30, "d": {"f": 4, "e": {"f": 5}}}},
                "g": {"h": {"f": 60}},
            },
            "a-b": {"f": 7},
            "a.txt": 8,
            "a0": {"x": {"f": 9}},
            b"odd\xff": {"f": 11, "deep": {"f": 12}},
            "huge": {},
            "empty": {},
            "links": {},
            "top": 13,
        }
    )
    with open(root / "huge" / "sparse", "wb") as handle:
        handle.truncate(HUGE)
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "file").write_bytes(b"x" * 500)
    (root / "links" / "in").symlink_to("../a/b/c/f")
    (root / "links" / "out").symlink_to(tmp_path / "outside" / "file")
    (root / "a" / "g" / "out").symlink_to("../../../outside/file")
    (root / "links" / "dangling").symlink_to("missing")
    (root / "links" / "to-a").symlink_to("../a")
    os.mkfifo(root / "a" / "fifo")
    return root


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_sums_and_the_table_are_the_models(mixed_tree, depth, capsys):
    assert liborvane.populate_data(os.fsencode(mixed_tree)) == 0
    sums = where.directory_sums(depth)
    expected = model_sums(mixed_tree, depth)
    assert sums == expected
    # The cases the tree is for are there, and the empty directory and the
    # one of links only are not.
    assert expected[where.OUTSIDE] == [1000, 2] and expected["huge"] == [HUGE, 1]
    assert "empty" not in sums and "links" not in sums

    # The table: the largest directories of each level, largest first (ties
    # by name), with their file counts.
    assert where.main([str(mixed_tree), "--depth", str(depth), "--top", "3"]) == 0
    printed = capsys.readouterr().out.split("\n\n")[1:]
    assert len(printed) == depth
    for level, block in enumerate(printed, 1):
        rows = [(k, v) for k, v in expected.items() if where.level_of(k) == level]
        rows.sort(key=lambda row: (-row[1][0], os.fsencode(row[0])))
        wanted = [(f"{files:,} files", where.label_of(key)) for key, (_, files) in rows[:3]]
        lines = block.strip("\n").split("\n")
        assert lines[0] == f"Largest directories at depth {level} ({len(wanted)} of {len(rows)}):"
        assert [tuple(re.split(r"  +", line.strip())[2:]) for line in lines[1:]] == wanted


def random_sums(seed: int) -> dict[str, list[int]]:
    """Directories three levels deep, their own files of no bytes to some
    megabytes, so that many of them are folded away and some left out."""
    rng = random.Random(seed)
    sums: dict[str, list[int]] = {}

    def add(path: str, level: int) -> list[int]:
        entry = [rng.choice([0, 1, 10**3, 10**6]) * rng.randrange(1, 9), rng.randrange(1, 5)]
        if level < 3:
            for i in range(rng.choice([12, 40] if level == 0 else [0, 1, 3, 12, 40])):
                size, files = add(f"{path}/d{i}" if path else f"d{i}", level + 1)
                entry[0] += size
                entry[1] += files
        if path:
            sums[path] = entry
        return entry

    add("", 0)
    if seed % 2:
        sums[where.OUTSIDE] = [10**6, 1]
    return sums


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("canvas", [(1600, 970), (300, 1200)], ids=["wide", "tall"])
def test_the_layout_tiles_each_rectangle_by_bytes(seed, canvas):
    sums = random_sums(seed)
    level_one = [entry for key, entry in sums.items() if where.level_of(key) == 1]
    totals = (sum(size for size, _ in level_one) + 12_345, sum(f for _, f in level_one) + 3)
    boxes = where.layout(where.treemap(sums, totals, 3, "root"), *canvas)
    assert len(boxes) > 20

    slack = 1e-6 * max(canvas)
    children: dict[int, list[where.Box]] = {}
    for box in boxes[1:]:
        parent = box.parent
        assert parent.x - slack <= box.x and box.x + box.dx <= parent.x + parent.dx + slack
        assert parent.y - slack <= box.y and box.y + box.dy <= parent.y + parent.dy + slack
        share = box.node.bytes / parent.node.bytes
        assert box.dx * box.dy == pytest.approx(share * parent.dx * parent.dy, rel=0.01)
        children.setdefault(id(parent), []).append(box)
    for siblings in children.values():
        for i, one in enumerate(siblings):
            for other in siblings[i + 1 :]:
                across = min(one.x + one.dx, other.x + other.dx) - max(one.x, other.x)
                down = min(one.y + one.dy, other.y + other.dy) - max(one.y, other.y)
                assert across <= slack or down <= slack, (one.node.key, other.node.key)
        # Two or more below the fold are folded into one "other".
        small = [box for box in siblings if box.node.bytes < where.FOLD * totals[0]]
        assert len([box for box in small if not box.node.key.endswith("//other")]) <= 1


def test_the_png_is_an_image_of_the_size_asked_for(mixed_tree, tmp_path):
    import matplotlib.image
    import numpy

    picture = tmp_path / "where.png"
    assert where.main([str(mixed_tree), "--png", str(picture), "--size", "641x479"]) == 0
    pixels = matplotlib.image.imread(picture)
    assert pixels.shape[:2] == (479, 641)
    assert len(numpy.unique(pixels.reshape(-1, pixels.shape[2]), axis=0)) > 20  # not blank


def chromium(*arguments: str, profile: Path) -> subprocess.CompletedProcess:
    """Runs headless chromium with an environment free of the sanitizers'
    variables, and cut off from any network: every request goes to a proxy
    that nothing answers, and no host name resolves. As root it cannot use
    its sandbox."""
    program = shutil.which("chromium")
    if program is None:
        message = "there is no chromium (make test installs Debian's when run as root)"
        if UNDER_CI:
            pytest.fail(message, pytrace=False)
        pytest.skip(message)
    environment = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}
    return subprocess.run(
        [
            program,
            "--headless",
            *(["--no-sandbox"] if os.geteuid() == 0 else []),
            "--disable-gpu",
            f"--user-data-dir={profile}",
            "--proxy-server=127.0.0.1:9",
            "--host-resolver-rules=MAP * ~NOTFOUND",
            "--virtual-time-budget=15000",
            *arguments,
        ],
        env=environment,
        capture_output=True,
        text=True,
        timeout=180,
        check=True,
    )


def test_the_page_draws_the_treemap_in_a_browser(tree, tmp_path):
    root = tree(
        {
            "the-largest-directory": {"one": 50_000, "two": {"f": 20_000}},
            "second": {"f": 20_000, "inner": {"g": 9_000}},
            "third": {"f": 6_000},
            "top": 3_000,
        }
    )
    page = tmp_path / "where.html"
    assert where.main([str(root), "--html", str(page)]) == 0

    with tempfile.TemporaryDirectory() as profile:
        dom = chromium("--dump-dom", page.as_uri(), profile=Path(profile)).stdout
        SCREENSHOT.parent.mkdir(parents=True, exist_ok=True)
        chromium(
            "--window-size=1280,800",
            "--hide-scrollbars",
            f"--screenshot={SCREENSHOT}",
            page.as_uri(),
            profile=Path(profile),
        )
    drawn = re.sub(r"<script\b.*?</script>", "", dom, flags=re.DOTALL)  # plotly and the data
    texts = [
        re.sub(r"<[^>]*>", " ", text)
        for text in re.findall(r'<text[^>]*class="slicetext"[^>]*>(.*?)</text>', drawn)
    ]
    assert 'class="treemaplayer"' in drawn
    # Nine rectangles: the root; its three directories and its own files;
    # the two parts of each of the first two, a subdirectory and own files.
    assert drawn.count('<path class="surface"') == 9, f"see {SCREENSHOT}"
    assert any("the-largest-directory" in text for text in texts), f"see {SCREENSHOT}"
    assert SCREENSHOT.stat().st_size > 10_000


def test_a_failed_scan_is_shown_partial(tree, tmp_path, capsys):
    """A link that loops fails the scan with -3; what came before it in the
    listing is shown, marked partial, and the exit status is 1."""
    root = tree({})
    loop = root / "loop"
    loop.symlink_to(loop.name)  # made first, as some file systems list the newest first
    make_tree(root, {f"f{i:02d}": 10 + i for i in range(20)})
    for other in ("loop-2", "loop-3", "loop-4"):  # and others by a hash of the name
        if os.listdir(root)[0] != loop.name:
            break
        loop.unlink()
        loop = root / other
        loop.symlink_to(loop.name)
    assert os.listdir(root)[0] != loop.name, "the loop comes first in every listing tried"
    page = tmp_path / "where.html"
    assert where.main([str(root), "--html", str(page)]) == 1
    out = capsys.readouterr().out
    assert "warning: the scan stopped early, the tree could not be read to the end" in out
    assert "(status -3)" in out
    assert "Largest directories at depth 1, partial" in out
    assert "(partial: the scan stopped early)" in page.read_text()
