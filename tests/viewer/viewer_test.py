#!/usr/bin/env python3
"""Tests of korviz view, the scene page: what the page holds (against models
of the cells computed here from the stream), and what a real browser shows.

Usage: viewer_test.py KORVIZ [unittest arguments, e.g. a class name]
       viewer_test.py --list      prints the test classes, one a line

The browser tests run headless Chromium (KORVIZ_CHROMIUM, else `chromium` on
PATH) on the page copied into a temporary folder, with every host name
unresolvable and a proxy that goes nowhere, and skip with a reason when it is
missing. Screenshots are read with Pillow (python3-pil).
"""

import base64
import itertools
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stream_cells import blocks, cells_of  # noqa: E402

KORVIZ = None
CHROMIUM = os.environ.get("KORVIZ_CHROMIUM") or shutil.which("chromium")
try:
    import PIL  # noqa: F401

    PILLOW = True
except ImportError:
    PILLOW = False

# A translation by (x, y, z), and the quarter turn about z followed by it.
def translation(x, y, z):
    return [1, 0, 0, 0, 1, 0, 0, 0, 1, x, y, z]


def quarter_turn(x, y, z):
    return [0, 1, 0, -1, 0, 0, 0, 0, 1, x, y, z]


def placement_text(p):
    return ",".join(repr(float(v)) for v in p)


def run(*args, cwd, env=None):
    return subprocess.run([KORVIZ, *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          env=env)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def boundary_faces(cells):
    """Every face between an occupied and an empty cell, as (its four lattice
    corners, its outward normal as (axis, sign))."""
    faces = set()
    for c in cells:
        for axis in range(3):
            for sign in (-1, 1):
                n = list(c)
                n[axis] += sign
                if tuple(n) in cells:
                    continue
                other = [a for a in range(3) if a != axis]
                corners = []
                for da, db in itertools.product((0, 1), repeat=2):
                    p = list(c)
                    p[axis] += 1 if sign > 0 else 0
                    p[other[0]] += da
                    p[other[1]] += db
                    corners.append(tuple(p))
                faces.add((frozenset(corners), (axis, sign)))
    return faces


def scene_of(html):
    m = re.search(r'<script type="application/json" id="korviz-scene">(.*?)</script>', html, re.S)
    assert m, "no scene in the page"
    return json.loads(m.group(1))


def array(text, kind):
    data = base64.b64decode(text, validate=True)
    size = struct.calcsize(kind)
    assert len(data) % size == 0
    return list(struct.unpack("<%d%s" % (len(data) // size, kind), data))


def page_faces(tree, levels, half=1.0):
    """The faces of a tree's surface in the page, on the lattice of `levels`
    levels of a root cube of half size `half` at the origin: (corners, normal
    from the winding)."""
    positions, quads = array(tree["positions"], "f"), array(tree["quads"], "I")
    n = 2 ** levels
    step = 2 * half / n
    points = []
    for k in range(0, len(positions), 3):
        p = [(positions[k + a] + half) / step for a in range(3)]
        q = tuple(round(v) for v in p)
        assert all(abs(v - r) < 1e-4 for v, r in zip(p, q)), p
        points.append(q)
    faces = []
    for k in range(0, len(quads), 4):
        c = [points[i] for i in quads[k : k + 4]]
        u = [c[1][a] - c[0][a] for a in range(3)]
        v = [c[2][a] - c[0][a] for a in range(3)]
        normal = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
        axis = max(range(3), key=lambda a: abs(normal[a]))
        faces.append((frozenset(c), (axis, 1 if normal[axis] > 0 else -1)))
    return faces


class Folder(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def make(self, name, shape, depth, *extra):
        r = run("make", shape, name, "--depth", depth, *extra, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        return read(os.path.join(self.dir, name))

    def view(self, *args, env=None):
        r = run("view", *args, cwd=self.dir, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = args[args.index("-o") + 1]
        with open(os.path.join(self.dir, out), encoding="utf-8") as f:
            return f.read()


class PageSurface(Folder):
    """The page's mesh of each tree is the boundary of its cells, wound to face
    out, at the finest level within --max-faces."""

    def test_surface_is_the_boundary_of_the_cells(self):
        # (shape, depth, --max-faces or None, the level drawn)
        cases = [
            ("sphere", 4, None, 4),
            ("shell", 4, None, 4),
            ("terrain", 5, None, 5),
            ("torus", 5, 1000, 4),  # 2264 faces at level 5, 520 at level 4
            ("torus", 5, 100, 2),   # down to the level whose surface fits
        ]
        for shape, depth, most, drawn in cases:
            with self.subTest(shape=shape, depth=depth, most=most):
                stream = self.make("t.voxtree", shape, depth)
                extra = [] if most is None else ["--max-faces", most]
                scene = scene_of(self.view("t.voxtree", "-o", "t.html", *extra))
                tree = scene["trees"][0]
                self.assertEqual((tree["levels"], tree["drawnLevels"]), (depth, drawn))
                expected = boundary_faces(cells_of(stream, drawn))
                faces = page_faces(tree, drawn)
                self.assertEqual(len(faces), len(set(faces)), "a face twice")
                self.assertEqual(set(faces), expected)
                self.assertEqual(tree["faces"], len(expected))
                if most is not None:
                    self.assertLessEqual(len(expected), most)
                    # The level below would not have fitted.
                    self.assertGreater(len(boundary_faces(cells_of(stream, drawn + 1))), most)


def cell_box(cell, levels, place):
    """The placed cube of a cell as (center, half size), for placements that
    keep the axes (translations and quarter turns)."""
    n = 2 ** levels
    c = [-1 + (2 * i + 1) / n for i in cell]
    p = place or translation(0, 0, 0)
    placed = [c[0] * p[a] + c[1] * p[3 + a] + c[2] * p[6 + a] + p[9 + a] for a in range(3)]
    return placed, 1 / n


def cube_distance(a, b):
    (ca, ha), (cb, hb) = a, b
    return math.sqrt(sum(max(0.0, abs(x - y) - (ha + hb)) ** 2 for x, y in zip(ca, cb)))


class PageContacts(Folder):
    """The contact cells the page draws are those of each tree within the
    clearance of a cell of the other, by brute force over every pair; the
    nearest pair's distance is the tool's."""

    def page_cells(self, tree, levels):
        values = array(tree["contactCells"], "f")
        n = 2 ** levels
        out = set()
        for k in range(0, len(values), 4):
            self.assertAlmostEqual(values[k + 3], 1 / n, places=7)
            out.add(tuple(round((values[k + a] + 1) * n / 2 - 0.5) for a in range(3)))
        self.assertEqual(len(out), len(values) // 4, "a cell twice")
        return out

    def test_contact_cells_are_those_within_the_clearance(self):
        sa = self.make("a.voxtree", "sphere", 3)
        sb = self.make("b.voxtree", "torus", 3)
        ca, cb = cells_of(sa, 3), cells_of(sb, 3)
        # (placement of B, clearance): overlapping, near, turned, clear.
        cases = [
            (translation(1.0, 0.0, 0.0), 0.0),
            (translation(1.7, 0.1, 0.0), 0.25),  # apart by 0.2
            (translation(1.7, 0.1, 0.0), 0.15),  # not within it
            (quarter_turn(1.8, 0.3, 0.2), 0.33),
            (translation(3.5, 0.0, 0.0), 0.2),
        ]
        for place, clearance in cases:
            with self.subTest(place=place, clearance=clearance):
                html = self.view("a.voxtree", "b.voxtree", "--place-b", placement_text(place),
                                 "--contacts", "--clearance", clearance, "-o", "s.html")
                scene = scene_of(html)
                boxes_b = {c: cell_box(c, 3, place) for c in cb}
                near_a, near_b = set(), set()
                for a in ca:
                    box_a = cell_box(a, 3, None)
                    for b, box_b in boxes_b.items():
                        if cube_distance(box_a, box_b) <= clearance:
                            near_a.add(a)
                            near_b.add(b)
                self.assertEqual(self.page_cells(scene["trees"][0], 3), near_a)
                self.assertEqual(self.page_cells(scene["trees"][1], 3), near_b)
                self.assertEqual(scene["pairs"][0]["complete"], True)

                d = run("distance", "a.voxtree", "b.voxtree", "--place-b", placement_text(place),
                        "--json", cwd=self.dir)
                self.assertEqual(d.returncode, 0, d.stderr)
                distance = json.loads(d.stdout)
                pair = scene["pairs"][0]
                self.assertEqual(pair["distance"], distance["distance"])
                self.assertEqual(pair["nearest"], [distance["nearest_a"]["center"],
                                                   distance["nearest_b"]["center"]])
                brute = min(cube_distance(cell_box(a, 3, None), boxes_b[b])
                            for a in ca for b in cb)
                self.assertAlmostEqual(pair["distance"], brute, places=6)
                self.assertEqual(bool(near_a), brute <= clearance)

    def test_counts_of_one_are_singular(self):
        # Two single cells 0.5 apart: one pair within 1, and a page of one tree.
        self.make("a.voxtree", "box", 0)
        self.make("b.voxtree", "box", 0, "--center", "2.5,0,0")
        for args, said in [
            (["a.voxtree"], " bytes, 1 tree\n"),
            (["a.voxtree", "b.voxtree", "--contacts", "--clearance", 1],
             ": distance 0.5, 1 pair of cells within 1\n"),
        ]:
            with self.subTest(args=args):
                r = run("view", *args, "-o", "s.html", cwd=self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(said, r.stdout)
                self.assertNotIn(" 1 trees", r.stdout)
                self.assertNotIn(" 1 pairs", r.stdout)


def write_path(folder, keyframes):
    with open(os.path.join(folder, "path.txt"), "w") as f:
        for k in keyframes:
            f.write(",".join(repr(float(v)) for v in k) + "\n")


class PagePath(Folder):
    """With --path the page carries the keyframes and, for each other tree,
    the first contact korviz path finds, with the cells there."""

    def test_first_contact_as_korviz_path_finds_it(self):
        self.make("a.voxtree", "box", 3, "--half-size", "0.3")
        self.make("b.voxtree", "sphere", 4)
        # (keyframes, clearance, status)
        cases = [
            ([translation(-3, 0.2, 0), translation(3, 0.2, 0)], "0.05", "contact"),
            ([translation(0.1, -3, 0), quarter_turn(0.1, 0, 0.1), translation(0, 3, 0)], "0",
             "contact"),
            ([translation(-3, 2, 0), translation(3, 2, 0)], "0.1", "clear"),
        ]
        for keys, clearance, status in cases:
            with self.subTest(keys=keys, clearance=clearance):
                write_path(self.dir, keys)
                scene = scene_of(self.view("a.voxtree", "b.voxtree", "--path", "path.txt",
                                           "--clearance", clearance, "-o", "s.html"))
                self.assertEqual(len(scene["path"]), 12 * len(keys))
                self.assertEqual(scene["path"][:12],
                                 [struct.unpack("<f", struct.pack("<f", v))[0] for v in keys[0]])
                r = run("path", "a.voxtree", "b.voxtree", "--path", "path.txt", "--clearance",
                        clearance, "--json", "--quiet", cwd=self.dir)
                self.assertEqual(r.returncode, 0, r.stderr)
                tool = json.loads(r.stdout)
                path = scene["pairs"][0]["path"]
                self.assertEqual(path["status"], status)
                self.assertEqual(tool["status"], status)
                cells = array(path["cellsA"], "f"), array(path["cellsB"], "f")
                if status == "clear":
                    self.assertIsNone(path["time"])
                    self.assertEqual(cells, ([], []))
                else:
                    self.assertEqual(path["time"], tool["first_contact"]["time"])
                    self.assertTrue(cells[0] and cells[1])
                    text = run("path", "a.voxtree", "b.voxtree", "--path", "path.txt",
                               "--clearance", clearance, "--quiet", cwd=self.dir).stdout
                    at = re.search(r"at time (\S+) \(keyframe", text).group(1)
                    self.assertEqual(path["summary"],
                                     "first within %s at time %s" % (clearance, at))
                # What the page measures is at the first keyframe.
                d = run("distance", "a.voxtree", "b.voxtree", "--place-a",
                        placement_text(keys[0]), "--json", cwd=self.dir)
                self.assertEqual(scene["pairs"][0]["distance"], json.loads(d.stdout)["distance"])


class Refusals(Folder):
    """A refused command writes no page and leaves no temporary file."""

    def test_refusals(self):
        self.make("a.voxtree", "sphere", 2)
        with open(os.path.join(self.dir, "bad.voxtree"), "wb") as f:
            f.write(b"KORVIZ\x00 not a stream")
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        write_path(self.dir, [translation(0, 0, 0), translation(1, 0, 0)])
        with open(os.path.join(self.dir, "bad.txt"), "w") as f:
            f.write("1,0,0,0,1,0,0,0,1,0,0,0\n2,0,0,0,1,0,0,0,1,0,0,0\n")
        env = dict(os.environ, KORVIZ_VIEWER_DIR=empty)
        scale = placement_text([2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0])
        one = placement_text(translation(1, 0, 0))
        # (arguments, environment, exit status, words of the message)
        cases = [
            (["a.voxtree", "a.voxtree", "--place-b", scale], None, 1, "not rigid"),
            (["a.voxtree", "a.voxtree", "--place-b", one + "," + one], None, 1, "2 placements"),
            (["a.voxtree", "a.voxtree", "--place-b", "1,0,0"], None, 1, "12 floats"),
            (["a.voxtree", "--place-a", "1,0,0,0,1,0,0,0,1,nan,0,0"], None, 1, "--place-a"),
            (["a.voxtree", "a.voxtree", "--clearance", "-1"], None, 1, "at least 0"),
            (["a.voxtree", "bad.voxtree"], None, 2, "bad.voxtree"),
            (["a.voxtree"], env, 1, "korviz_viewer"),
            (["a.voxtree", "a.voxtree", "--path", "path.txt", "--place-a", one], None, 1,
             "--place-a and --path"),
            (["a.voxtree", "a.voxtree", "--path", "bad.txt"], None, 1, "keyframe 2"),
            (["a.voxtree", "--path", "path.txt"], None, 1, "second tree"),
            (["a.voxtree", "--max-faces", "10000001"], None, 1, "--max-faces"),
            (["a.voxtree", "--max-faces", "5"], None, 1, "--max-faces"),
        ]
        for args, environment, status, words in cases:
            with self.subTest(args=args):
                r = run("view", *args, "-o", "s.html", cwd=self.dir, env=environment)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(words, r.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)),
                                 ["a.voxtree", "bad.txt", "bad.voxtree", "empty", "path.txt"])
        r = run("view", "a.voxtree", "-o", "s.htm", cwd=self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertIn(".html", r.stderr)


def chromium(folder, page, size=(900, 700)):
    """(the DOM after the first frame, the screenshot as a Pillow image) of
    `page` in `folder`, opened from the file system with no network."""
    from PIL import Image

    profile = os.path.join(folder, "profile")
    common = [CHROMIUM, "--headless", "--no-sandbox", "--use-angle=swiftshader",
              "--enable-unsafe-swiftshader", "--disable-extensions", "--no-first-run",
              "--user-data-dir=" + profile, "--proxy-server=http://127.0.0.1:9",
              "--host-resolver-rules=MAP * ~NOTFOUND", "--window-size=%d,%d" % size]
    url = "file://" + os.path.join(folder, page)
    shot = os.path.join(folder, "shot.png")

    def browse(budget, *what):
        # A browser that dies (a busy machine's GPU process, say) is tried once
        # more; what a page that loaded shows is never retried.
        for attempt in range(2):
            if os.path.exists(shot):
                os.remove(shot)
            r = subprocess.run(common + ["--virtual-time-budget=%d" % budget] + list(what) +
                               [url], capture_output=True, text=True, timeout=180)
            if r.returncode == 0 and (what[0] == "--dump-dom" or os.path.exists(shot)):
                return r
        raise AssertionError("chromium failed: " + r.stderr[-2000:])

    # Software WebGL on a loaded machine may not reach the first frame within
    # the virtual time budget: the page has then not set data-frame yet (the
    # DOM) or drawn nothing (the screenshot is blank). Only such a run is
    # repeated, with a longer budget; every check reads a run that drew.
    for budget in (8000, 30000, 90000):
        dom = browse(budget, "--dump-dom")
        if "data-frame=" in dom.stdout:
            break
    for budget in (8000, 30000, 90000):
        browse(budget, "--screenshot=" + shot)
        image = Image.open(shot).convert("RGB")
        image.load()
        if image.getextrema() != ((255, 255), (255, 255), (255, 255)):
            break
    return dom.stdout, image


def pixels(image, legend, kind):
    """Pixels outside the legend's rectangle for which kind(r, g, b) holds."""
    x0, y0, w, h = legend
    count = 0
    for y in range(image.height):
        for x in range(image.width):
            if x0 - 2 <= x <= x0 + w + 2 and y0 - 2 <= y <= y0 + h + 2:
                continue
            if kind(*image.getpixel((x, y))):
                count += 1
    return count


def contact_pixels(image, legend):
    """Pixels of the contact color's hue (red, whatever the light)."""
    return pixels(image, legend, lambda r, g, b: r > 90 and r > 1.8 * g and r > 1.8 * b)


def path_pixels(image, legend):
    """Pixels of the path's color (deep blue, unlit), which neither the trees
    nor the contacts take. Its red is below its green and blue, so no blend of
    it with another color is redder than that color: the path never adds to
    contact_pixels."""
    return pixels(image, legend, lambda r, g, b: b > 150 and b > 3 * g and b > 3 * r)


def float32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


@unittest.skipUnless(CHROMIUM, "headless Chromium is missing (Debian package chromium)")
@unittest.skipUnless(PILLOW, "Pillow is missing (Debian package python3-pil)")
class Browser(Folder):
    """Headless Chromium opens the page with no network, draws its first
    frame, shows the contact color exactly where contacts exist, loads
    nothing from outside, and says what korviz distance says."""

    def body(self, dom):
        m = re.search(r"<body([^>]*)>", dom)
        self.assertTrue(m, dom[:500])
        return dict(re.findall(r'data-([a-z-]+)="([^"]*)"', m.group(1)))

    def test_contacts_drawn_where_they_exist(self):
        self.make("a.voxtree", "sphere", 5)
        self.make("b.voxtree", "torus", 5)
        # (placement of B, --contacts, clearance, contact color expected)
        cases = [
            (translation(1.2, 0.0, 0.0), True, "0.05", True),
            (quarter_turn(0.0, 1.3, 0.4), True, "0", True),
            (translation(1.2, 0.0, 0.0), False, "0.05", False),  # not asked for
            (translation(3.2, 0.0, 0.0), True, "0.05", False),   # clear of each other
        ]
        for place, contacts, clearance, red in cases:
            with self.subTest(place=place, contacts=contacts):
                pages = os.path.join(self.dir, "pages")
                os.makedirs(pages, exist_ok=True)
                args = ["a.voxtree", "b.voxtree", "--place-b", placement_text(place),
                        "--clearance", clearance, "-o", "pages/s.html"]
                self.view(*args, *(["--contacts"] if contacts else []))
                dom, image = chromium(pages, "s.html")
                body = self.body(dom)
                self.assertEqual(body.get("frame"), "1", body)
                self.assertEqual(body.get("resources"), "0", body)
                self.assertNotIn("refused", body)
                legend = [float(v) for v in body["legend"].split(",")]
                count = contact_pixels(image, legend)
                if red:
                    self.assertGreater(count, 50)
                else:
                    self.assertEqual(count, 0)
                # No path, so nothing in the path's color.
                self.assertEqual(path_pixels(image, legend), 0)
                # Something of both trees is on the screen.
                colors = image.getcolors(image.width * image.height)
                self.assertGreater(sum(n for n, c in colors if c != (255, 255, 255)), 2000)

                d = run("distance", "a.voxtree", "b.voxtree", "--place-b", placement_text(place),
                        cwd=self.dir)
                self.assertEqual(d.returncode, 0, d.stderr)
                summary = re.search(r'<span class="summary" id="pair-0-1">([^<]*)</span>', dom)
                self.assertTrue(summary, "no summary in the page")
                self.assertEqual(summary.group(1).split(",")[0], d.stdout.splitlines()[0])
                if contacts:
                    c = run("check", "a.voxtree", "b.voxtree", "--place-b",
                            placement_text(place), "--clearance", clearance, "--report",
                            "r.ply", "--max-contacts", 100000, cwd=self.dir)
                    self.assertEqual(c.returncode, 0, c.stderr)
                    pairs = re.search(r"(\d+) pairs of cells in contact", c.stdout).group(1)
                    self.assertEqual(summary.group(1).split(",", 1)[1],
                                     " %s pairs of cells within %s" % (pairs, clearance))

    def test_path_first_contact_shown(self):
        self.make("a.voxtree", "box", 4, "--half-size", "0.3")
        self.make("b.voxtree", "sphere", 5)
        pages = os.path.join(self.dir, "pages")
        os.makedirs(pages)
        # (keyframes, contact color expected at the slider's first place)
        cases = [
            ([translation(0.2, -3, 0), translation(0.2, 3, 0)], True),
            ([translation(0.2, -3, 2), translation(0.2, 3, 2)], False),
            # A quarter turn, then the contact in the second segment.
            ([translation(0.2, -3, 0), quarter_turn(0.2, -2, 0.1), quarter_turn(0.2, 3, 0.1)],
             True),
        ]
        for keys, red in cases:
            with self.subTest(keys=keys):
                write_path(self.dir, keys)
                scene = scene_of(self.view("a.voxtree", "b.voxtree", "--path", "path.txt",
                                           "--clearance", "0.05", "-o", "pages/s.html"))
                dom, image = chromium(pages, "s.html")
                body = self.body(dom)
                self.assertEqual(body.get("frame"), "1", body)
                path = scene["pairs"][0]["path"]
                self.assertEqual(body.get("path-time"),
                                 str(path["time"]) if red else "0")
                legend = [float(v) for v in body["legend"].split(",")]
                count = contact_pixels(image, legend)
                if red:
                    self.assertGreater(count, 50)
                else:
                    self.assertEqual(count, 0)
                shown = re.search(r'<span class="path-summary" id="path-0-1">([^<]*)</span>', dom)
                self.assertTrue(shown, "no path summary on the page")
                self.assertEqual(shown.group(1), path["summary"])

                # The polyline of A's origin runs through the keyframes' origins,
                # and is on the screen.
                origins = [[float32(v) for v in k[9:12]] for k in keys]
                drawn = [[float(v) for v in p.split(",")]
                         for p in body.get("path-origins", "").split(";") if p]
                self.assertEqual(drawn, origins)
                self.assertGreater(path_pixels(image, legend), 800)
                # A large dot where A's origin is at the first contact: on the
                # segment the time falls in, as far along it as its fraction.
                marks = [[float(v) for v in p.split(",")]
                         for p in body.get("path-contacts", "").split(";") if p]
                if red:
                    k = int(path["time"])
                    f = path["time"] - k
                    at = [a + (b - a) * f for a, b in zip(origins[k], origins[k + 1])]
                    self.assertEqual(len(marks), 1, body)
                    for u, v in zip(marks[0], at):
                        self.assertAlmostEqual(u, v, places=5)
                else:
                    self.assertEqual(marks, [])

    def test_coarser_level_said_on_the_page(self):
        self.make("a.voxtree", "sphere", 5)
        pages = os.path.join(self.dir, "pages")
        os.makedirs(pages)
        drawn = scene_of(self.view("a.voxtree", "--max-faces", 2000, "-o", "pages/s.html"))
        levels = drawn["trees"][0]["drawnLevels"]
        self.assertLess(levels, 5)
        dom, _ = chromium(pages, "s.html")
        note = "a.voxtree is drawn from level %d of 5" % levels
        self.assertTrue(note in dom, "no note on the page: " + note)
        self.view("a.voxtree", "-o", "pages/s.html")
        dom, _ = chromium(pages, "s.html")
        self.assertFalse("a.voxtree is drawn from level" in dom, "a note on the full surface")


def main():
    global KORVIZ
    classes = [PageSurface, PageContacts, PagePath, Refusals, Browser]
    if sys.argv[1:] == ["--list"]:
        print("\n".join(c.__name__ for c in classes))
        return
    KORVIZ = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])


if __name__ == "__main__":
    main()
