"""korviz.view: the scene page from Python, the same page the korviz tool
writes (both go through tools/io), inline in Jupyter through an iframe whose
srcdoc is the page, and the arguments' refusals."""
import html.parser
import json
import os
import re
import subprocess

import numpy as np
import pytest

import korviz

SHIFT = [1, 0, 0, 0, 1, 0, 0, 0, 1, 1.2, 0, 0]
TURN = np.array([[0, -1, 0, 0], [1, 0, 0, 1.3], [0, 0, 1, 0.4], [0, 0, 0, 1]], dtype=float)


def scene_of(page):
    # A browser ends the script at the first "</script", whatever follows.
    m = re.search(r'<script type="application/json" id="korviz-scene">(.*?)</script',
                  page, re.S | re.I)
    assert m, "no scene in the page"
    return json.loads(m.group(1))


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    ball = korviz.Tree.from_cells(
        [(x, y, z) for x in range(8) for y in range(8) for z in range(8)
         if (x - 3.5) ** 2 + (y - 3.5) ** 2 + (z - 3.5) ** 2 < 12], 3, (0, 0, 0), 1.0)
    bar = korviz.Tree.from_cells([(x, 3, 4) for x in range(8)], 3, (0, 0, 0), 1.0)
    return ball, bar


def test_same_page_as_the_tool(trees, tmp_path):
    tool = os.environ.get("KORVIZ_TOOL")
    if not tool:
        pytest.skip("the korviz tool is not built")
    ball, bar = trees
    ball.save(tmp_path / "a.voxtree")
    bar.save(tmp_path / "b.voxtree")
    # (placement of the second tree as the tool takes it, as view() takes it)
    cases = [(SHIFT, SHIFT), ([0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 1.3, 0.4], TURN)]
    for text, place in cases:
        r = subprocess.run([tool, "view", "a.voxtree", "b.voxtree", "--place-b",
                            ",".join(map(str, text)), "--contacts", "--clearance", "0.1",
                            "-o", "t.html"], cwd=tmp_path, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        page = korviz.view([ball, bar], [None, place], names=["a.voxtree", "b.voxtree"],
                           contacts=True, clearance=0.1, path=tmp_path / "p.html")
        assert (tmp_path / "t.html").read_text(encoding="utf-8") == page.html
        assert (tmp_path / "p.html").read_text(encoding="utf-8") == page.html
        assert page.path == tmp_path / "p.html"


def test_what_the_page_shows(trees):
    ball, bar = trees
    for place, clearance in [(SHIFT, 0.0), (TURN, 0.3), ([1, 0, 0, 0, 1, 0, 0, 0, 1, 5, 0, 0], 0.2)]:
        page = korviz.view([ball, bar], [None, place], contacts=True, clearance=clearance)
        distance = ball.distance(None, bar, place)
        assert page.distances == [distance]
        first, _, _, complete = ball.contacts(None, bar, place, clearance)
        assert complete
        assert page.contact_pairs == [len(first)]
        scene = scene_of(page.html)
        assert scene["pairs"][0]["distance"] == distance
        assert page.summaries[0].startswith("distance %.9g" % distance)
        assert page.drawn_levels == [3, 3]


def test_keyframes_as_the_tool_takes_a_path(trees, tmp_path):
    tool = os.environ.get("KORVIZ_TOOL")
    if not tool:
        pytest.skip("the korviz tool is not built")
    ball, bar = trees
    ball.save(tmp_path / "a.voxtree")
    bar.save(tmp_path / "b.voxtree")
    keys = np.array([[1, 0, 0, 0, 1, 0, 0, 0, 1, 0, -3, 0], [0, 1, 0, -1, 0, 0, 0, 0, 1, 0, 3, 0.5]],
                    dtype=np.float32)
    np.save(tmp_path / "keys.npy", keys)
    r = subprocess.run([tool, "view", "b.voxtree", "a.voxtree", "--path", "keys.npy",
                        "--clearance", "0.1", "-o", "t.html"], cwd=tmp_path, capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    page = korviz.view([bar, ball], keyframes=keys, names=["b.voxtree", "a.voxtree"],
                       clearance=0.1)
    assert (tmp_path / "t.html").read_text(encoding="utf-8") == page.html
    path = scene_of(page.html)["pairs"][0]["path"]
    assert path["status"] == "contact"
    with pytest.raises(ValueError, match="both a placement and a path"):
        korviz.view([bar, ball], [SHIFT, None], keyframes=keys)


def test_names_cannot_end_the_script(trees):
    ball, bar = trees
    names = ["</script><script>alert(1)</script>", 'quote " and <\\/ & é', "<!--<script>"]
    page = korviz.view([ball, bar, bar], names=names)
    assert [t["name"] for t in scene_of(page.html)["trees"]] == names
    assert page.html.lower().count("</script") == 2  # the two script elements' own ends
    assert page.html.count("<!--") == 1  # the page's own comment, in its head


class _Frames(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.frames = []

    def handle_starttag(self, tag, attrs):
        if tag == "iframe":
            self.frames.append(dict(attrs))


def test_inline_in_jupyter_is_the_page(trees):
    ball, bar = trees
    page = korviz.view([ball, bar], [None, SHIFT], names=['a "&amp;" b', "b"], contacts=True)
    parser = _Frames()
    parser.feed(page._repr_html_())
    assert len(parser.frames) == 1
    assert parser.frames[0]["srcdoc"] == page.html
    assert "allow-scripts" in parser.frames[0]["sandbox"]


def test_refusals(trees, tmp_path):
    ball, bar = trees
    scale = [2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0]
    # (arguments, keyword arguments, exception, words of its message)
    cases = [
        (([],), {}, ValueError, "at least one tree"),
        (([ball, bar], [None]), {}, ValueError, "1 placement for 2 trees"),
        (([ball, bar], [None, scale]), {}, ValueError, "not rigid"),
        (([ball, bar], [None, np.array([SHIFT, SHIFT])]), {}, ValueError, "not a batch"),
        (([ball, bar], [None, [1, 0, 0]]), {}, ValueError, "placements[1]"),
        (([ball],), {"clearance": -1.0}, ValueError, "clearance"),
        (([ball],), {"clearance": float("nan")}, ValueError, "clearance"),
        (([ball],), {"max_faces": 5}, ValueError, "max_faces"),
        (([ball],), {"max_faces": 10**7 + 1}, ValueError, "max_faces"),
        (([ball],), {"names": ["a", "b"]}, ValueError, "2 names for 1 tree"),
        (([ball, b"not a tree"],), {}, TypeError, "trees[1]: expected a korviz.Tree"),
        (([ball],), {"path": tmp_path / "missing" / "s.html"}, OSError, "missing"),
    ]
    for args, kwargs, kind, words in cases:
        with pytest.raises(kind) as e:
            korviz.view(*args, **kwargs)
        assert words in str(e.value), (args, kwargs, str(e.value))
    assert os.listdir(tmp_path) == []
