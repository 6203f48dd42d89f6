#!/usr/bin/env python3
"""End-to-end tests of the korviz command-line tool, on small files it makes.

Usage: korviz_tool_test.py KORVIZ [unittest arguments, e.g. a class name]
       korviz_tool_test.py --list      prints the test classes, one a line

Every test works in a fresh temporary folder and checks, besides what the
command prints and its exit status, which files the folder holds afterwards:
a failing command must leave no output and no temporary file behind.
Only the Python standard library is used.
"""

import collections
import itertools
import json
import math
import os
import re
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stream_cells import blocks, cells_of  # noqa: E402

KORVIZ = None


def run(*args, cwd):
    return subprocess.run([KORVIZ, *map(str, args)], cwd=cwd, capture_output=True, text=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def pruned_leaves(keys, depth):
    """Leaves of an octree of `depth` levels whose occupied cells are `keys`,
    once every node whose eight children are all occupied leaves becomes one
    leaf."""
    full, leaves = set(keys), 0
    for _ in range(depth):
        children = {}
        for x, y, z in full:
            parent = (x >> 1, y >> 1, z >> 1)
            children[parent] = children.get(parent, 0) + 1
        merged = {p for p, n in children.items() if n == 8}
        leaves += sum(1 for x, y, z in full if (x >> 1, y >> 1, z >> 1) not in merged)
        full = merged
    return leaves + len(full)


def leaf_cells(stream):
    levels = blocks(stream)
    return 1 if not levels else sum(bin(m).count("1") for m in levels[-1][1])


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def parse_ply(data):
    """(vertices, faces) of a binary little-endian PLY with float x, y, z
    vertices and uchar/uint vertex_indices faces; fails on anything else."""
    end = data.index(b"end_header\n") + len(b"end_header\n")
    lines = data[:end].decode("ascii").splitlines()
    assert lines[0] == "ply", lines[0]
    assert lines[1] == "format binary_little_endian 1.0", lines[1]
    elements, current = [], None
    for line in lines[2:-1]:
        words = line.split()
        if words[0] == "comment":
            continue
        if words[0] == "element":
            current = [words[1], int(words[2]), []]
            elements.append(current)
        elif words[0] == "property":
            current[2].append(tuple(words[1:]))
        else:
            raise AssertionError("unexpected header line " + line)
    assert [(e[0], e[2]) for e in elements] == [
        ("vertex", [("float", "x"), ("float", "y"), ("float", "z")]),
        ("face", [("list", "uchar", "uint", "vertex_indices")]),
    ], elements
    nv, nf = elements[0][1], elements[1][1]
    vertices = [struct.unpack_from("<3f", data, end + 12 * i) for i in range(nv)]
    p = end + 12 * nv
    faces = []
    for _ in range(nf):
        count = data[p]
        faces.append(struct.unpack_from("<%dI" % count, data, p + 1))
        p += 1 + 4 * count
    assert p == len(data), "%d bytes after the faces" % (len(data) - p)
    return vertices, faces


def read_png(data):
    """(width, height, rows of (r, g, b) pixels) of an 8-bit RGB PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    p, idat, width = 8, b"", None
    while p < len(data):
        (n,) = struct.unpack_from(">I", data, p)
        kind, body = data[p + 4 : p + 8], data[p + 8 : p + 8 + n]
        if kind == b"IHDR":
            width, height, bits, color = struct.unpack_from(">IIBB", body)
            assert (bits, color) == (8, 2), (bits, color)
        elif kind == b"IDAT":
            idat += body
        p += 12 + n
    raw, rows, previous = zlib.decompress(idat), [], bytearray(3 * width)
    stride = 3 * width + 1
    for y in range(height):
        kind, line = raw[y * stride], bytearray(raw[y * stride + 1 : (y + 1) * stride])
        for i in range(len(line)):
            a = line[i - 3] if i >= 3 else 0
            b = previous[i]
            c = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[3 * x : 3 * x + 3]) for x in range(width)])
        previous = line
    return width, height, rows


WHITE = (255, 255, 255)


def drawn_box(rows):
    """(left, top, right, bottom) of the pixels that are not background, inclusive."""
    ys = [y for y, row in enumerate(rows) if any(p != WHITE for p in row)]
    xs = [x for x in range(len(rows[0])) if any(row[x] != WHITE for row in rows)]
    return min(xs), min(ys), max(xs), max(ys)


def repr_float(x):
    """The shortest text that reads back as the same float, as the tool prints it."""
    for digits in range(6, 10):
        text = "%.*g" % (digits, x)
        if f32(float(text)) == f32(x):
            return text
    return text


def parse_obj(text):
    """(vertices, faces) of an OBJ of v and f lines; negative indices resolved."""
    vertices, faces = [], []
    for line in text.splitlines():
        words = line.split()
        if not words or words[0] == "#":
            continue
        if words[0] == "v":
            vertices.append(tuple(f32(float(w)) for w in words[1:4]))
        elif words[0] == "f":
            idx = [int(w) for w in words[1:]]
            faces.append(tuple(i - 1 if i > 0 else len(vertices) + i for i in idx))
        else:
            raise AssertionError("unexpected OBJ line " + line)
    return vertices, faces


def parse_stl(data):
    """(normals, triangles) of a binary STL, each triangle three vertex tuples."""
    assert not data.startswith(b"solid"), "binary STL must not start with 'solid'"
    (n,) = struct.unpack_from("<I", data, 80)
    assert len(data) == 84 + 50 * n, (len(data), n)
    normals, triangles = [], []
    for t in range(n):
        values = struct.unpack_from("<12fH", data, 84 + 50 * t)
        normals.append(values[0:3])
        triangles.append((values[3:6], values[6:9], values[9:12]))
    return normals, triangles


# Octant o's offsets along x, y and z, from the library's table of child cubes:
# octants 0..7 go (-,-,-) (+,-,-) (+,+,-) (-,+,-) (-,-,+) (+,-,+) (+,+,+) (-,+,+).
OCTANT_SIDES = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]


def cell_grid(stream):
    """(levels, set of leaf cells as integer (x, y, z) from the low corner): an
    explicit recursion over the masks, apart from the tool's plane sweep."""
    levels = [m for _, m in blocks(stream)]
    if not levels:
        return 0, {(0, 0, 0)}
    nodes = [(0, 0, 0)]
    for masks in levels:
        children = []
        for (x, y, z), mask in zip(nodes, masks):
            for o in range(8):
                if mask >> o & 1:
                    dx, dy, dz = OCTANT_SIDES[o]
                    children.append((2 * x + dx, 2 * y + dy, 2 * z + dz))
        nodes = children
    return len(levels), set(nodes)


def boundary_faces(cells):
    """Every (cell, axis, side) whose neighbour across that face is empty."""
    out = set()
    for c in cells:
        for axis in range(3):
            for side in (-1, 1):
                n = list(c)
                n[axis] += side
                if tuple(n) not in cells:
                    out.add((c, axis, side))
    return out


def quads_of(vertices, faces):
    return [tuple(vertices[i] for i in f) for f in faces]


def signed_volume(polygons):
    """Volume enclosed by polygons (fans from their first corner); positive
    when they are wound counter-clockwise seen from outside."""
    total = 0.0
    for poly in polygons:
        a = poly[0]
        for b, c in zip(poly[1:-1], poly[2:]):
            total += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0])
                      + a[2] * (b[0] * c[1] - b[1] * c[0]))
    return total / 6.0


def unbalanced_edges(polygons):
    """Directed edges whose reverse is not used as often: 0 for a closed,
    consistently wound surface."""
    count = {}
    for poly in polygons:
        for a, b in zip(poly, poly[1:] + poly[:1]):
            count[(a, b)] = count.get((a, b), 0) + 1
    return sum(1 for (a, b), k in count.items() if count.get((b, a), 0) != k)


def manifold_problems(faces, vertex_count):
    """What keeps indexed faces from being a closed 2-manifold: edges (index
    pairs) not used once each way, vertices whose faces do not form one fan
    (following each face's corner before the vertex to the one after it), and
    vertices in no face."""
    problems = []
    directed, link = {}, {}
    for f in faces:
        n = len(f)
        for k in range(n):
            a, b = f[k], f[(k + 1) % n]
            directed[(a, b)] = directed.get((a, b), 0) + 1
            link.setdefault(b, []).append((a, f[(k + 2) % n]))
    for (a, b), k in directed.items():
        if k != 1 or directed.get((b, a), 0) != 1:
            problems.append(f"edge {a}-{b} used {k} and {directed.get((b, a), 0)} times")
    for v in range(vertex_count):
        pairs = link.get(v, [])
        after = dict(pairs)
        if not pairs:
            problems.append(f"vertex {v} in no face")
            continue
        if len(after) != len(pairs):
            problems.append(f"vertex {v}: two faces leave the same corner")
            continue
        start, at, steps = pairs[0][0], after[pairs[0][0]], 1
        while at != start and at in after and steps <= len(pairs):
            at, steps = after[at], steps + 1
        if at != start or steps != len(pairs):
            problems.append(f"vertex {v}: its faces form more than one fan")
    return problems


def pinched_points(cells):
    """Lattice points whose 2x2x2 block of cells does not keep its occupied
    cells, and its empty ones, face-connected within the block: the points
    where cells meet only along an edge or at a corner."""
    out = set()
    points = {(x + dx, y + dy, z + dz) for x, y, z in cells
              for dx in (0, 1) for dy in (0, 1) for dz in (0, 1)}
    for px, py, pz in points:
        block = [(px - 1 + (k & 1), py - 1 + (k >> 1 & 1), pz - 1 + (k >> 2 & 1)) in cells
                 for k in range(8)]
        for kind in (True, False):
            members = [k for k in range(8) if block[k] == kind]
            if not members:
                continue
            seen, todo = {members[0]}, [members[0]]
            while todo:
                k = todo.pop()
                for bit in (1, 2, 4):
                    if block[k ^ bit] == kind and k ^ bit not in seen:
                        seen.add(k ^ bit)
                        todo.append(k ^ bit)
            if len(seen) != len(members):
                out.add((px, py, pz))
    return out


class ToolTest(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="korviz-test-")
        self.dir = self._folder.name

    def tearDown(self):
        self._folder.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def files(self):
        return sorted(os.listdir(self.dir))

    def ok(self, *args):
        r = run(*args, cwd=self.dir)
        self.assertEqual(r.returncode, 0, "korviz %s: %s" % (" ".join(map(str, args)), r.stderr))
        self.assertEqual(r.stderr, "")
        return r.stdout

    def make(self, shape, name, depth, *extra):
        self.ok("make", shape, name, "--depth", depth, *extra)
        return read(self.path(name))

    def fails(self, code, *args):
        """Runs a command that must fail with `code`, write nothing and say why on one line."""
        before = self.files()
        r = run(*args, cwd=self.dir)
        self.assertEqual(r.returncode, code, "korviz %s: %s" % (" ".join(map(str, args)), r.stderr))
        self.assertEqual(self.files(), before, "files left behind by: %s" % " ".join(map(str, args)))
        self.assertNotEqual(r.stderr.strip(), "")
        return r


class Make(ToolTest):
    def test_every_shape_makes_a_stream_of_the_asked_cube_and_depth(self):
        for shape in ["sphere", "shell", "box", "torus", "terrain"]:
            with self.subTest(shape=shape):
                name = shape + ".voxtree"
                out = self.ok("make", shape, name, "--depth", 4, "--center=-1.5,2,0.25",
                              "--half-size", 3)
                stream = read(self.path(name))
                self.assertEqual(stream[:7], b"VOX\0\0\0\0")
                self.assertEqual(struct.unpack_from("<4f", stream, 7), (-1.5, 2.0, 0.25, 3.0))
                self.assertEqual(stream[23], 4)
                p, masks = blocks(stream)[-1]
                self.assertEqual(p + 4 + len(masks) + 1, len(stream))
                cells = leaf_cells(stream)
                self.assertGreater(cells, 0)
                self.assertIn("%d leaf cells" % cells, out)
                self.assertIn("%d bytes" % len(stream), out)
        self.assertEqual(self.files(), sorted(s + ".voxtree" for s in
                                              ["sphere", "shell", "box", "torus", "terrain"]))

    def test_shapes_differ_and_terrain_follows_its_seed(self):
        seen = {}
        for shape, seed in [("sphere", 1), ("shell", 1), ("box", 1), ("torus", 1),
                            ("terrain", 1), ("terrain", 2)]:
            seen[(shape, seed)] = self.make(shape, "x.voxtree", 5, "--seed", seed)
        self.assertEqual(len(set(seen.values())), len(seen))
        self.assertEqual(self.make("terrain", "y.voxtree", 5, "--seed", 2), seen[("terrain", 2)])

    def test_depth_zero_is_the_bare_root_cube(self):
        stream = self.make("sphere", "root.voxtree", 0)
        self.assertEqual(len(stream), 25)
        self.assertEqual(stream[23], 0)

    def test_replaces_an_existing_file(self):
        write(self.path("a.voxtree"), b"old contents")
        stream = self.make("box", "a.voxtree", 3)
        self.assertTrue(stream.startswith(b"VOX"))
        self.assertEqual(self.files(), ["a.voxtree"])


class Info(ToolTest):
    def test_reports_header_levels_and_cells(self):
        stream = self.make("sphere", "s.voxtree", 4, "--half-size", 2)
        out = self.ok("info", "s.voxtree")
        self.assertRegex(out, r"stream size +%d bytes" % len(stream))
        self.assertRegex(out, r"half size +2\n")
        self.assertRegex(out, r"levels +4\n")
        self.assertRegex(out, r"leaf cells +%d of half size 0\.125\n" % leaf_cells(stream))
        for level, (_, masks) in enumerate(blocks(stream)):
            bits = sum(bin(m).count("1") for m in masks)
            self.assertRegex(out, r"\n +%d +%d +%d\n" % (level, len(masks), bits))
        self.assertRegex(out, r"extents +corner -?[0-9.]+ -?[0-9.]+ -?[0-9.]+, edge [0-9.]+")

    def test_truncation_table_matches_what_truncate_writes(self):
        stream = self.make("torus", "t.voxtree", 5)
        out = self.ok("info", "t.voxtree")
        rows = re.findall(r"^ +(\d+) +(\d+) +(\d+) +([0-9.e-]+)$", out.split("levels kept")[1], re.M)
        self.assertEqual([int(r[0]) for r in rows], list(range(stream[23] + 1)))
        for kept, size, cells, _ in rows:
            with self.subTest(kept=kept):
                self.ok("truncate", "t.voxtree", "cut.voxtree", "--max-bytes", size)
                cut = read(self.path("cut.voxtree"))
                self.assertEqual(len(cut), int(size))
                self.assertEqual(cut[23], int(kept))
                self.assertEqual(leaf_cells(cut), int(cells))

    def test_extents_of_large_trees_without_asking(self):
        # One walk over the cells: no limit, and --extents is still accepted.
        stream = self.make("sphere", "big.voxtree", 8)
        self.assertGreater(leaf_cells(stream), 1000000)
        out = self.ok("info", "big.voxtree")
        self.assertRegex(out, r"extents +corner ")
        self.assertEqual(self.ok("info", "big.voxtree", "--extents"), out)

    def test_bounding_box_is_the_cells_tight_box(self):
        for shape, extra in [("torus", []), ("terrain", ["--center", "0.5,-2,8", "--half-size", 4]),
                             ("box", ["--half-size", 0.5])]:
            with self.subTest(shape=shape):
                stream = self.make(shape, "x.voxtree", 4, *extra)
                levels, cells = cell_grid(stream)
                cx, cy, cz, h = struct.unpack_from("<4f", stream, 7)
                edge = 2 * h / 2 ** levels
                low = [min(c[a] for c in cells) * edge - h + (cx, cy, cz)[a] for a in range(3)]
                high = [(max(c[a] for c in cells) + 1) * edge - h + (cx, cy, cz)[a] for a in range(3)]
                j = json.loads(self.ok("info", "x.voxtree", "--json"))
                self.assertEqual(j["bounding_box"], {"low": low, "high": high})
                text = self.ok("info", "x.voxtree")
                self.assertIn("bounding box %s to %s" % (" ".join("%g" % v for v in low),
                                                         " ".join("%g" % v for v in high)), text)

    def test_json_holds_what_the_text_says(self):
        stream = self.make("shell", "s.voxtree", 5, "--center", "1,2,3", "--half-size", 2)
        j = json.loads(self.ok("info", "s.voxtree", "--json"))
        self.assertEqual(j["file"], "s.voxtree")
        self.assertEqual(j["stream_bytes"], len(stream))
        self.assertEqual(j["center"], [1, 2, 3])
        self.assertEqual((j["half_size"], j["levels"], j["leaf_half_size"]), (2, 5, 0.0625))
        self.assertEqual(j["leaf_cells"], leaf_cells(stream))
        self.assertEqual([(r["level"], r["masks"]) for r in j["level_table"]],
                         [(d, len(m)) for d, (_, m) in enumerate(blocks(stream))])
        self.assertEqual([t["levels_kept"] for t in j["truncations"]], list(range(6)))
        self.assertEqual(j["truncations"][-1]["stream_bytes"], len(stream))
        text = self.ok("info", "s.voxtree")
        corner = " ".join(repr_float(v) for v in j["extents"]["corner"])
        self.assertIn("extents      corner %s, edge %s" % (corner, repr_float(j["extents"]["edge"])),
                      text)

    def test_columns_stay_aligned_for_large_counts(self):
        self.make("sphere", "big.voxtree", 9)
        out = self.ok("info", "big.voxtree")
        for table in out.split("\n\n")[1:]:
            lines = table.strip("\n").splitlines()
            # Right-aligned columns: every line ends at the same place, and
            # each column's last character sits under its header's.
            self.assertEqual(len(set(len(l) for l in lines)), 1, table)
            header = lines[0]
            ends = [m.end() for m in re.finditer(r"\S+(?: \S+)*", header)]
            for line in lines[1:]:
                self.assertEqual([m.end() for m in re.finditer(r"\S+", line)], ends, table)

    def test_empty_root_mask_has_no_extents(self):
        stream = b"VOX\0\0\0\0" + struct.pack("<4f", 0, 0, 0, 1) + b"\x01" + struct.pack("<I", 1) + b"\0\0"
        write(self.path("empty.voxtree"), stream)
        out = self.ok("info", "empty.voxtree")
        self.assertRegex(out, r"leaf cells +0 ")
        self.assertIn("extents      none", out)
        self.assertIn("bounding box none", out)
        j = json.loads(self.ok("info", "empty.voxtree", "--json"))
        self.assertEqual((j["leaf_cells"], j["extents"], j["bounding_box"]), (0, None, None))


class Truncate(ToolTest):
    def test_keeps_the_first_levels_that_fit(self):
        stream = self.make("shell", "s.voxtree", 5)
        levels = blocks(stream)
        for budget in [len(stream) + 1000, len(stream), len(stream) - 1, 60, 30, 25, 24, 0]:
            with self.subTest(budget=budget):
                out = self.ok("truncate", "s.voxtree", "cut.voxtree", "--max-bytes", budget)
                cut = read(self.path("cut.voxtree"))
                kept = max([k for k in range(len(levels) + 1)
                            if 25 + sum(4 + len(m) for _, m in levels[:k]) <= budget] or [0])
                self.assertEqual(cut[23], kept)
                self.assertEqual(cut[:-1], stream[:23] + bytes([kept]) +
                                 stream[24:24 + sum(4 + len(m) for _, m in levels[:kept])])
                self.assertIn("kept %d of 5 levels, %d -> %d bytes" % (kept, len(stream), len(cut)),
                              out)
                self.assertEqual("no stream is smaller" in out, budget < 25)

    def test_output_may_replace_its_input(self):
        self.make("box", "b.voxtree", 4)
        self.ok("truncate", "b.voxtree", "b.voxtree", "--max-bytes", 30)
        self.assertEqual(len(read(self.path("b.voxtree"))), 30)
        self.assertEqual(self.files(), ["b.voxtree"])


class Check(ToolTest):
    def setUp(self):
        super().setUp()
        self.make("sphere", "a.voxtree", 4)
        self.make("box", "b.voxtree", 4)

    def answer(self, *args):
        out = self.ok("check", "a.voxtree", "b.voxtree", *args)
        self.assertIn(out, ["1\n", "0\n"])
        return int(out)

    def test_answers_by_placement_and_clearance(self):
        def along_x(d):
            return "1,0,0,0,1,0,0,0,1,%s,0,0" % d

        cases = [
            ("both at the origin", [], 1),
            ("B far along x", ["--place-b", along_x(10)], 0),
            ("B far along -x", ["--place-b", along_x(-10)], 0),
            ("B far, clearance wider than the gap", ["--place-b", along_x(10), "--clearance", 9.5], 1),
            # The entry point takes a negative clearance as its absolute value;
            # the sound test refuses it (SoundCheck).
            (
                "B far, negative clearance as wide, entry point",
                ["--place-b", along_x(10), "--clearance", -9.5, "--entry-point"],
                1,
            ),
            ("both moved alike", ["--place-a", along_x(10), "--place-b", along_x(10)], 1),
            ("A moved instead", ["--place-a", along_x(10)], 0),
            ("space-separated floats", ["--place-b", *along_x(10).split(",")], 0),
            ("a clearance with a leading plus", ["--place-b", along_x(10), "--clearance", "+9.5"], 1),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.answer(*args), expected)
        self.assertEqual(self.files(), ["a.voxtree", "b.voxtree"])


def translation(x, y, z):
    return "1,0,0,0,1,0,0,0,1,%s,%s,%s" % (x, y, z)


class SoundCheck(ToolTest):
    """check's default, the sound test, against the entry point on two bare
    root cubes (trees of no levels), where the answers are known exactly."""

    def setUp(self):
        super().setUp()
        self.make("box", "unit.voxtree", 0, "--half-size", 1)
        self.make("box", "small.voxtree", 0, "--half-size", 0.75)

    def answer(self, a, b, *args):
        out = self.ok("check", a, b, *args)
        self.assertIn(out, ["1\n", "0\n"])
        return int(out)

    def test_sound_where_the_entry_point_is_not(self):
        # Corners 0.05 sqrt 3 = 0.087 apart: within 0.1, which the entry point misses.
        corners = ["--place-b", translation(2.05, 2.05, 2.05), "--clearance", 0.1]
        self.assertEqual(self.answer("unit.voxtree", "unit.voxtree", *corners, "--entry-point"), 0)
        self.assertEqual(self.answer("unit.voxtree", "unit.voxtree", *corners), 1)
        # Faces 0.7 apart: not within 0.5, which the entry point answers 1 for.
        faces = ["--place-b", translation(2.2, 0, 0), "--clearance", 0.5]
        self.assertEqual(self.answer("small.voxtree", "small.voxtree", *faces, "--entry-point"), 1)
        self.assertEqual(self.answer("small.voxtree", "small.voxtree", *faces), 0)
        # Faces 0.125 apart: the spheres overlap at clearance 0, the cubes do not.
        near = ["--place-b", translation(2.125, 0, 0)]
        self.assertEqual(self.answer("unit.voxtree", "unit.voxtree", *near, "--sphere-bound"), 1)
        self.assertEqual(self.answer("unit.voxtree", "unit.voxtree", *near), 0)
        self.assertEqual(self.answer("unit.voxtree", "unit.voxtree", *near, "--clearance", 0.125), 1)

    def test_touching_cubes_are_in_contact_at_clearance_0(self):
        for name, place in [
            ("faces", translation(2, 0, 0)),
            ("edges", translation(2, 2, 0)),
            ("corners", translation(-2, 2, -2)),
            ("turned 90 degrees about z", "0,1,0,-1,0,0,0,0,1,0,2,0"),
        ]:
            with self.subTest(name):
                self.assertEqual(self.answer("unit.voxtree", "unit.voxtree", "--place-b", place), 1)

    def test_json_as_the_entry_point_gives_it(self):
        corners = ["--place-b", translation(2.05, 2.05, 2.05), "--clearance", 0.1]
        j = json.loads(self.ok("check", "unit.voxtree", "unit.voxtree", *corners, "--json"))
        self.assertEqual(j, {"a": "unit.voxtree", "b": "unit.voxtree", "clearance": 0.1, "answer": 1})
        j = json.loads(self.ok("check", "unit.voxtree", "unit.voxtree", *corners, "--json",
                               "--entry-point"))
        self.assertEqual(j, {"a": "unit.voxtree", "b": "unit.voxtree", "clearance": 0.1, "answer": 0})
        j = json.loads(self.ok("check", "unit.voxtree", "unit.voxtree", *corners, "--json",
                               "--report", "r.ply"))
        self.assertEqual(j["report"], {"file": "r.ply", "pairs": 1, "complete": True,
                                       "cells_a": 1, "cells_b": 1})

    def test_help_says_the_sound_test_is_the_default(self):
        out = self.ok("check", "--help")
        self.assertIn("By default check answers with the sound test", out)
        self.assertIn("--entry-point", out)

    def test_report_holds_the_cells_in_contact(self):
        self.make("sphere", "ball.voxtree", 3)
        # B moved along x until the balls just overlap at one side.
        args = ["ball.voxtree", "ball.voxtree", "--place-b", translation(1.5, 0, 0)]
        out = self.ok("check", *args, "--report", "contact.ply")
        lines = out.splitlines()
        self.assertEqual(lines[0], "1")
        m = re.match(r"contact\.ply: (\d+) pairs of cells in contact, (\d+) cells of A and (\d+) of B", lines[1])
        self.assertIsNotNone(m, lines[1])
        pairs, cells_a, cells_b = map(int, m.groups())
        self.assertGreater(pairs, 0)
        vertices, faces = parse_ply(read(self.path("contact.ply")))
        self.assertEqual(len(vertices), 8 * (cells_a + cells_b))
        self.assertEqual(len(faces), 6 * (cells_a + cells_b))
        # A's cells come first: all of them on B's side of A, B's on A's side.
        xs_a = [v[0] for v in vertices[: 8 * cells_a]]
        xs_b = [v[0] for v in vertices[8 * cells_a :]]
        self.assertGreater(min(xs_a), 0.0)
        self.assertLess(max(xs_b), 1.5)
        # Clear: an empty report, and 0.
        out = self.ok("check", "ball.voxtree", "ball.voxtree", "--place-b", translation(5, 0, 0),
                      "--report", "none.ply")
        self.assertTrue(out.startswith("0\n"))
        self.assertEqual(parse_ply(read(self.path("none.ply"))), ([], []))

    def test_refused_arguments_leave_no_file(self):
        cases = [
            ("negative clearance", ["--clearance", -0.5, "--report", "r.ply"]),
            ("scaling placement", ["--place-b", "2,0,0,0,2,0,0,0,2,0,0,0", "--report", "r.ply"]),
            ("sheared placement", ["--place-a", "1,0,0,0.1,1,0,0,0,1,0,0,0", "--report", "r.ply"]),
            ("report not .ply", ["--report", "contact.txt"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                r = self.fails(1, "check", "unit.voxtree", "unit.voxtree", *args)
                self.assertIn("korviz:", r.stderr)
        r = self.fails(1, "check", "unit.voxtree", "unit.voxtree", "--place-b", "2,0,0,0,2,0,0,0,2,0,0,0")
        self.assertIn("--place-b", r.stderr)
        self.assertIn("rigid", r.stderr)
        # The entry point takes any placement, as the library's entry point does.
        self.assertEqual(self.answer("unit.voxtree", "unit.voxtree", "--place-b",
                                     "2,0,0,0,2,0,0,0,2,0,0,0", "--entry-point"), 1)


class Distance(ToolTest):
    def setUp(self):
        super().setUp()
        self.make("box", "small.voxtree", 0, "--half-size", 0.75)

    def parse(self, out):
        lines = out.splitlines()
        m = re.fullmatch(r"distance (\S+)", lines[0])
        self.assertIsNotNone(m, lines[0])
        centers = []
        for name, line in zip("AB", lines[1:]):
            m2 = re.fullmatch(r"nearest cell of %s: center (\S+) (\S+) (\S+), half size (\S+)" % name, line)
            self.assertIsNotNone(m2, line)
            centers.append(tuple(float(x) for x in m2.groups()))
        return float(m.group(1)), centers

    def test_two_cubes(self):
        d, centers = self.parse(self.ok("distance", "small.voxtree", "small.voxtree",
                                        "--place-b", translation(2.2, 0, 0)))
        self.assertAlmostEqual(d, f32(2.2) - 1.5, places=7)
        self.assertEqual(centers[0], (0.0, 0.0, 0.0, 0.75))
        for got, expected in zip(centers[1], (f32(2.2), 0.0, 0.0, 0.75)):
            self.assertAlmostEqual(got, expected, places=7)
        # Overlapping: 0.
        d, _ = self.parse(self.ok("distance", "small.voxtree", "small.voxtree"))
        self.assertEqual(d, 0.0)

    def test_agrees_with_check_on_two_balls(self):
        self.make("sphere", "ball.voxtree", 4)
        place = ["--place-b", "0.8,0.6,0,-0.6,0.8,0,0,0,1,2.1,0.3,-0.2"]
        d, centers = self.parse(self.ok("distance", "ball.voxtree", "ball.voxtree", *place))
        self.assertGreater(d, 0.0)
        # The nearest cells lie on the facing sides.
        self.assertGreater(centers[0][0], 0.3)
        self.assertLess(centers[1][0], 1.8)
        def check(c):
            return int(self.ok("check", "ball.voxtree", "ball.voxtree", *place, "--clearance", c))
        self.assertEqual(check(d * 1.001), 1)
        self.assertEqual(check(d * 0.999), 0)
        # A tolerance gives a distance no lower and at most that much above.
        loose, _ = self.parse(self.ok("distance", "ball.voxtree", "ball.voxtree", *place, "--tolerance", 0.05))
        self.assertGreaterEqual(loose, d - 1e-6)
        self.assertLessEqual(loose, d + 0.05 + 1e-6)

    def test_limit_and_json(self):
        place = ["--place-b", translation(2.2, 0, 0)]
        out = self.ok("distance", "small.voxtree", "small.voxtree", *place, "--limit", 0.5)
        self.assertRegex(out, r"^distance above 0\.5 \(at least 0\.[5-7]")
        out = self.ok("distance", "small.voxtree", "small.voxtree", *place, "--limit", 1)
        self.assertAlmostEqual(self.parse(out)[0], f32(2.2) - 1.5, places=7)
        j = json.loads(self.ok("distance", "small.voxtree", "small.voxtree", *place, "--json"))
        self.assertAlmostEqual(j["distance"], f32(2.2) - 1.5, places=7)
        self.assertEqual(j["nearest_b"]["center"], [f32(2.2), 0.0, 0.0])
        self.assertFalse(j["exceeded"])
        j = json.loads(self.ok("distance", "small.voxtree", "small.voxtree", *place, "--json", "--limit", 0.5))
        self.assertTrue(j["exceeded"])
        self.assertIsNone(j["distance"])

    def test_refused_arguments(self):
        for name, args in [
            ("negative tolerance", ["--tolerance", -1]),
            ("negative limit", ["--limit", -1]),
            ("NaN tolerance", ["--tolerance", "nan"]),
            ("scaling placement", ["--place-a", "1,0,0,0,1,0,0,0,3,0,0,0"]),
        ]:
            with self.subTest(name):
                self.fails(1, "distance", "small.voxtree", "small.voxtree", *args)


def npy_file(descr, shape, values, fortran=False, header=None):
    """An .npy file (version 1.0) of `values` (row after row, C order) with
    the given NumPy type ('<f4', '<f8') and shape; written in Fortran order
    on request. `header` replaces the header dict's text."""
    if fortran:
        # Column-major: the first index runs fastest.
        strides = [math.prod(shape[k + 1:]) for k in range(len(shape))]
        order = itertools.product(*(range(d) for d in reversed(shape)))
        values = [values[sum(i * st for i, st in zip(reversed(index), strides))] for index in order]
    if header is None:
        dims = ", ".join(str(d) for d in shape) + ("," if len(shape) == 1 else "")
        header = "{'descr': '%s', 'fortran_order': %s, 'shape': (%s), }" % (
            descr, "True" if fortran else "False", dims)
    text = header.encode("ascii")
    text += b" " * ((64 - (10 + len(text) + 1) % 64) % 64) + b"\n"
    order = ">" if descr[0] == ">" else "<"
    body = struct.pack(order + "%d%s" % (len(values), descr[-2:].replace("f4", "f").replace("f8", "d")),
                       *values)
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text + body


def read_npy(data):
    """(descr, shape, values) of a version 1.0 .npy file of a C-order array."""
    assert data[:8] == b"\x93NUMPY\x01\x00", data[:8]
    (length,) = struct.unpack_from("<H", data, 8)
    header = data[10:10 + length].decode("ascii")
    assert (10 + length) % 64 == 0 and header.endswith("\n"), header
    m = re.fullmatch(r"\{'descr': '(.+?)', 'fortran_order': False, 'shape': \((\d+),\), \} *\n",
                     header)
    assert m, header
    count = int(m.group(2))
    code = {"|i1": "b", "<f8": "d"}[m.group(1)]
    body = data[10 + length:]
    assert len(body) == count * struct.calcsize(code), (len(body), count)
    return m.group(1), count, list(struct.unpack("<%d%s" % (count, code), body))


# Rigid rotations whose floats are exact (Pythagorean triples, axis swaps,
# a mirror), as the 9 axis images.
ROTATIONS = [
    (1, 0, 0, 0, 1, 0, 0, 0, 1),
    (0.8, 0.6, 0, -0.6, 0.8, 0, 0, 0, 1),
    (0, 0, 1, 1, 0, 0, 0, 1, 0),
    (0.6, 0, -0.8, 0, 1, 0, 0.8, 0, 0.6),
    (-1, 0, 0, 0, 1, 0, 0, 0, 1),
]


def random_poses(seed, count, width):
    """`count` rows of `width` (12 or 24) floats: rigid placements whose
    translations bring the trees near one another, into contact and apart."""
    rng = __import__("random").Random(seed)
    rows = []
    for _ in range(count):
        row = []
        for k in range(width // 12):
            # A (the first of 24) stays near the origin, B roams around it.
            reach = 0.3 if width == 24 and k == 0 else 1.6
            t = [f32(rng.uniform(-reach, reach)) for _ in range(3)]
            row += list(rng.choice(ROTATIONS)) + t
        rows.append(row)
    return rows


class PoseBatches(ToolTest):
    """check and distance over a file of poses: each row's answer is the one
    the single command gives for that row's placements, in the rows' order,
    in every input and output format and on any number of threads."""

    def setUp(self):
        super().setUp()
        self.make("sphere", "ball.voxtree", 4)
        self.make("torus", "ring.voxtree", 4, "--half-size", 0.7)

    @staticmethod
    def csv(rows):
        return "".join(",".join("%.9g" % v for v in row) + "\n" for row in rows)

    def single(self, command, row, extra):
        text = lambda vs: ",".join("%.9g" % v for v in vs)  # noqa: E731
        place = ["--place-b", text(row[-12:])]
        if len(row) == 24:
            place += ["--place-a", text(row[:12])]
        out = self.ok(command, "ball.voxtree", "ring.voxtree", *place, *extra, "--json")
        j = json.loads(out)
        return j["answer"] if command == "check" else j

    def test_each_row_answers_as_the_single_command(self):
        for command, extra in [("check", []), ("check", ["--clearance", "0.3"]),
                               ("check", ["--sphere-bound"]), ("distance", []),
                               ("distance", ["--limit", "0.5", "--tolerance", "0.01"])]:
            for width in (12, 24):
                with self.subTest(command=command, extra=extra, width=width):
                    rows = random_poses(len(extra) * 31 + width, 14, width)
                    write(self.path("poses.csv"), self.csv(rows).encode())
                    expected = [self.single(command, row, extra) for row in rows]
                    out = self.ok(command, "ball.voxtree", "ring.voxtree", "--poses", "poses.csv",
                                  *extra, "--json", "--threads", 3)
                    got = [json.loads(line) for line in out.splitlines()]
                    if command == "check":
                        self.assertEqual([g["answer"] for g in got], expected)
                        self.assertIn(0, expected)
                        self.assertIn(1, expected)
                    else:
                        for g, e in zip(got, expected, strict=True):
                            for key in ("exceeded", "distance", "lower_bound", "nearest_a",
                                        "nearest_b"):
                                self.assertEqual(g.get(key), e.get(key), key)
                        self.assertTrue(any(e["distance"] == 0 for e in expected))
                        self.assertTrue(any((e["distance"] or 0) > 0 for e in expected))
                    # CSV to standard output and .npy files say the same.
                    plain = self.ok(command, "ball.voxtree", "ring.voxtree", "--poses",
                                    "poses.csv", *extra).splitlines()
                    summary = self.ok(command, "ball.voxtree", "ring.voxtree", "--poses",
                                      "poses.csv", *extra, "--output", "answers.npy")
                    self.assertTrue(summary.startswith("answers.npy: 14 "), summary)
                    descr, count, values = read_npy(read(self.path("answers.npy")))
                    os.remove(self.path("answers.npy"))
                    self.assertEqual(count, len(rows))
                    if command == "check":
                        self.assertEqual(descr, "|i1")
                        self.assertEqual(values, expected)
                        self.assertEqual([int(v) for v in plain], expected)
                    else:
                        self.assertEqual(descr, "<f8")
                        want = [math.inf if e["exceeded"] else e["distance"] for e in expected]
                        self.assertEqual(values, want)
                        self.assertEqual([float(v) for v in plain],
                                         [float("%.9g" % w) for w in want])
        self.assertEqual(self.files(), ["ball.voxtree", "poses.csv", "ring.voxtree"])

    def test_npy_layouts_and_place_a_give_the_csv_answers(self):
        rows = random_poses(5, 20, 12)
        fixed_a = "0.8,0.6,0,-0.6,0.8,0,0,0,1,0.25,0,0"
        write(self.path("poses.csv"), self.csv(rows).encode())
        flat = [v for row in rows for v in row]
        matrices = []
        for row in rows:
            for r in range(3):
                matrices += [row[r], row[3 + r], row[6 + r], row[9 + r]]
            matrices += [0, 0, 0, 1]
        layouts = {
            "c4.npy": npy_file("<f4", (20, 12), flat),
            "f8.npy": npy_file("<f8", (20, 12), flat),
            "fortran.npy": npy_file("<f4", (20, 12), flat, fortran=True),
            "matrices.npy": npy_file("<f8", (20, 4, 4), matrices),
            "matrices-fortran.npy": npy_file("<f4", (20, 4, 4), matrices, fortran=True),
            "big-endian.npy": npy_file(">f8", (20, 12), flat),
            "matrices-big-endian.npy": npy_file(">f4", (20, 4, 4), matrices),
        }
        for command in ("check", "distance"):
            want = self.ok(command, "ball.voxtree", "ring.voxtree", "--place-a", fixed_a,
                           "--poses", "poses.csv")
            # A's placement matters: without it the answers differ.
            self.assertNotEqual(want, self.ok(command, "ball.voxtree", "ring.voxtree", "--poses",
                                              "poses.csv"))
            for name, data in layouts.items():
                with self.subTest(command=command, layout=name):
                    write(self.path(name), data)
                    got = self.ok(command, "ball.voxtree", "ring.voxtree", "--place-a", fixed_a,
                                  "--poses", name)
                    self.assertEqual(got, want)

    def test_threads_do_not_change_the_answers_or_their_order(self):
        rows = random_poses(9, 300, 24)
        write(self.path("poses.csv"), self.csv(rows).encode())
        outputs = {self.ok("distance", "ball.voxtree", "ring.voxtree", "--poses", "poses.csv",
                           *threads) for threads in ([], ["--threads", 1], ["--threads", 7])}
        self.assertEqual(len(outputs), 1)
        self.assertEqual(len(outputs.pop().splitlines()), 300)

    def test_bad_pose_files_are_refused_naming_the_row(self):
        good = self.csv(random_poses(3, 3, 12))
        g = good.splitlines()
        identity = [1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0]
        cases = [
            ("a word", "poses.csv", g[0] + "\n1,0,0,zero,1,0,0,0,1,0,0,0\n",
             r"line 2, number 4: 'zero' is not a number"),
            ("NaN", "poses.csv", g[0] + "\n# comment\n" + g[1] + "\n" +
             g[2].rsplit(",", 1)[0] + ",nan\n", r"line 4, number 12: 'nan'"),
            ("infinity", "poses.csv", "1,0,0,0,1,0,0,0,1,0,0,inf\n", r"line 1, number 12: 'inf'"),
            ("too wide for a float", "poses.csv", "1,0,0,0,1,0,0,0,1,0,0,1e39\n",
             r"line 1, number 12: '1e39'"),
            ("13 numbers", "poses.csv", g[0] + ",1\n", r"line 1: 13 numbers; a row holds 12"),
            ("11 numbers", "poses.csv", g[0].rsplit(",", 1)[0] + "\n", r"line 1: 11 numbers"),
            ("an empty field", "poses.csv", g[0].replace(",", ",,", 1) + "\n",
             r"line 1, number 2: an empty field is not a number"),
            ("widths differ", "poses.csv", g[0] + "\n\n" + g[1] + "," + g[2] + "\n",
             r"line 3: 24 numbers where line 1 has 12"),
            ("not rigid", "poses.csv", g[0] + "\n" + "2,0,0,0,1,0,0,0,1,0,0,0\n",
             r"line 2: the placement of B is not rigid"),
            ("A not rigid", "poses.csv", "1,0,0,0,1,0,0,0,0.5,0,0,0," + g[0] + "\n",
             r"line 1: the placement of A is not rigid"),
            ("no rows", "poses.csv", "# only a comment\n\n", r"no poses"),
            ("npy of 0 rows", "p.npy", npy_file("<f4", (0, 12), []), r"no poses"),
            ("npy NaN", "p.npy", npy_file("<f4", (2, 12), identity + identity[:5] + [math.nan] +
                                     identity[6:]), r"row 1: value 5 is not a finite"),
            ("npy f8 beyond a float", "p.npy", npy_file("<f8", (1, 12), identity[:11] + [1e39]),
             r"row 0: value 11 is not a finite"),
            ("npy not rigid", "p.npy", npy_file("<f4", (2, 12), identity + [0] * 12),
             r"row 1: the placement of B is not rigid"),
            ("npy width 13", "p.npy", npy_file("<f4", (1, 13), [0] * 13),
             r"an array of shape \(1, 13\); poses are \(N, 12\), \(N, 24\) or \(N, 4, 4\)"),
            ("npy one dimension", "p.npy", npy_file("<f4", (13,), [0] * 13),
             r"an array of shape \(13,\)"),
            ("npy integers", "p.npy", npy_file("<f4", (1, 12), identity,
                                          header="{'descr': '<i4', 'fortran_order': False, "
                                                 "'shape': (1, 12), }"), r"values of type '<i4'"),
            ("npy float16", "p.npy", npy_file("<f4", (1, 12), identity,
                                         header="{'descr': '<f2', 'fortran_order': False, "
                                                "'shape': (1, 12), }"), r"values of type '<f2'"),
            ("npy big-endian not rigid", "p.npy", npy_file(">f8", (2, 12), identity + [0] * 12),
             r"row 1: the placement of B is not rigid"),
            ("npy cut short", "p.npy", npy_file("<f4", (2, 12), identity * 2)[:-4],
             r"holds 92 bytes of values where shape \(2, 12\) of '<f4' needs 96"),
            ("npy with bytes to spare", "p.npy", npy_file("<f4", (1, 12), identity) + b"\0" * 4,
             r"holds 52 bytes"),
            ("npy rows past any size", "p.npy",
             npy_file("<f4", (1, 12), identity, header="{'descr': '<f4', 'fortran_order': False, "
                                                  "'shape': (4611686018427387904, 12), }"),
             r"holds 48 bytes of values where shape \(4611686018427387904, 12\) of '<f4' needs more"),
            ("npy matrix last row", "p.npy",
             npy_file("<f4", (1, 4, 4), [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1]),
             r"row 0: the last row of the matrix is not \(0, 0, 0, 1\)"),
            ("npy unknown key", "p.npy", npy_file("<f4", (1, 12), identity,
                                             header="{'descr': '<f4', 'fortran_order': False, "
                                                    "'shape': (1, 12), 'x': 1}"),
             r"not a NumPy array file this reads: header: unknown key 'x'"),
            ("npy no shape", "p.npy", npy_file("<f4", (1, 12), identity,
                                          header="{'descr': '<f4', 'fortran_order': False}"),
             r"not a NumPy array file this reads: header: it needs the keys"),
            ("npy header past the end", "p.npy", b"\x93NUMPY\x01\x00\xff\x00{'descr'",
             r"header length 255 runs past the end of the file"),
            ("npy bad magic", "p.npy", b"\x93NUMPX\x01\x00" + npy_file("<f4", (1, 12), identity)[8:],
             r"not a NumPy array file"),
            ("npy version 4", "p.npy", b"\x93NUMPY\x04\x00" + npy_file("<f4", (1, 12), identity)[8:],
             r"NumPy array file of version 4"),
        ]
        for what, name, data, message in cases:
            for command in ("check", "distance"):
                with self.subTest(what=what, command=command):
                    write(self.path(name), data if isinstance(data, bytes) else data.encode())
                    r = self.fails(2, command, "ball.voxtree", "ring.voxtree", "--poses", name,
                                   "--output", "answers.csv")
                    self.assertRegex(r.stderr, "^korviz: " + re.escape(name) + ": " + message)
                    self.assertEqual(r.stdout, "")
                    os.remove(self.path(name))

    def test_options_that_do_not_go_with_poses_are_refused(self):
        write(self.path("p12.csv"), self.csv(random_poses(1, 2, 12)).encode())
        write(self.path("p24.csv"), self.csv(random_poses(1, 2, 24)).encode())
        cases = [
            (["check", "--place-b", translation(1, 0, 0), "--poses", "p12.csv"], "--place-b"),
            (["check", "--poses", "p12.csv", "--entry-point"], "--entry-point"),
            (["check", "--poses", "p12.csv", "--report", "r.ply"], "--report"),
            (["distance", "--place-a", translation(1, 0, 0), "--poses", "p24.csv"],
             "--place-a: p24.csv gives A's placement too"),
            (["distance", "--place-a", "2,0,0,0,1,0,0,0,1,0,0,0", "--poses", "p12.csv"],
             "--place-a: not a rigid placement"),
            (["check", "--poses", "p12.csv", "--output", "answers.txt.gz"], "--output"),
            (["distance", "--output", "answers.csv"], "--output"),
            (["check", "--threads", 2], "--threads"),
            (["check", "--poses", "missing.csv"], "missing.csv"),
            (["check", "--poses", "-"], "standard input"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.fails(1, args[0], "ball.voxtree", "ring.voxtree", *args[1:])
                self.assertIn(message, r.stderr)


def npy(rows, dtype="<f8", shape=None):
    """A .npy file (format 1.0) of float rows, laid out as NumPy writes it."""
    shape = shape if shape is not None else (len(rows), len(rows[0]) if rows else 12)
    header = "{'descr': '%s', 'fortran_order': False, 'shape': (%s), }" % (
        dtype, ", ".join(map(str, shape)) + ("," if len(shape) == 1 else ""))
    while (10 + len(header) + 1) % 64:
        header += " "
    header += "\n"
    code = ("<" if dtype[0] == "<" else ">") + ("d" if dtype[2] == "8" else "f")
    data = b"".join(struct.pack(code, x) for row in rows for x in row)
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(header)) + header.encode() + data


def frame(x, y, z, turn=0.0):
    """A placement turned by `turn` radians about z, its origin at (x, y, z)."""
    c, s = math.cos(turn), math.sin(turn)
    return [c, s, 0, -s, c, 0, 0, 0, 1, x, y, z]


class Path(ToolTest):
    def setUp(self):
        super().setUp()
        # A wall of edge 1 one cell thick (a box at depth 0 is one cube) and a
        # small ball that passes through it or beside it.
        self.make("box", "cell.voxtree", 0, "--half-size", 0.5)
        self.make("sphere", "ball.voxtree", 3, "--half-size", 0.25)

    def write_csv(self, name, rows):
        with open(self.path(name), "w") as f:
            f.write("# keyframes of the ball\n")
            for row in rows:
                f.write(",".join(repr(float(x)) for x in row) + "\n")

    def result(self, *args):
        return json.loads(self.ok("path", "ball.voxtree", "cell.voxtree", *args, "--json"))

    def test_crossing_the_cell_between_two_keyframes(self):
        # Both keyframes are clear of the cell; the motion between is not.
        rows = [frame(-2, 0, 0), frame(2, 0, 0.1, 1.0)]
        self.write_csv("p.csv", rows)
        for row in rows:
            self.assertEqual(self.ok("check", "ball.voxtree", "cell.voxtree", "--place-a",
                                     ",".join(map(repr, map(f32, row)))).strip(), "0")
        j = self.result("--path", "p.csv", "--clearance", 0.1, "--tolerance", 0.01,
                        "--report", "c.ply")
        self.assertEqual(j["status"], "contact")
        self.assertFalse(j["clear"])
        t = j["first_contact"]["time"]
        # The ball's cells reach x = -0.6 (within 0.1 of the cell) when its
        # center has moved at most 2 - 0.6 + 0.25 of the 4.
        self.assertGreater(t, 0.25)
        self.assertLess(t, (2 - 0.6 + 0.25) / 4 + 1e-6)
        self.assertGreaterEqual(j["contact_proved_at"]["time"], t)
        self.assertGreater(j["contacts"]["pairs"], 0)
        # The placement reported is where the sound test sees the contact.
        place = ",".join(repr(x) for x in j["placement"])
        self.assertEqual(self.ok("check", "ball.voxtree", "cell.voxtree", "--place-a", place,
                                 "--clearance", 0.11).strip(), "1")
        vertices, faces = parse_ply(read(self.path("c.ply")))
        cubes = j["report"]["cells_a"] + j["report"]["cells_b"]
        self.assertEqual(len(faces), 6 * cubes)
        self.assertEqual(j["report"]["cells_b"], 1)
        # A's cubes come first, placed where the ball was then: outside the
        # cell, as near as the clearance and tolerance allow.
        per_cube = len(vertices) // cubes
        for v in vertices[:per_cube * j["report"]["cells_a"]]:
            self.assertGreater(max(abs(x) for x in v), 0.5 + 0.1 - 0.02, v)
        text = self.ok("path", "ball.voxtree", "cell.voxtree", "--path", "p.csv",
                       "--clearance", 0.1, "--tolerance", 0.01)
        self.assertRegex(text, r"^contact: the trees come within 0\.1\d* at time ")

    def test_passing_beside_is_clear_with_its_least_distance(self):
        self.write_csv("p.csv", [frame(-2, 1.2, 0), frame(0, 1.2, 0), frame(2, 1.2, 0)])
        j = self.result("--path", "p.csv", "--tolerance", 0.01)
        self.assertEqual(j["status"], "clear")
        self.assertIsNone(j["first_contact"])
        # The least distance is the distance at its time, and within the
        # tolerance of the distance where the ball passes over the cell.
        least = j["least_distance"]
        self.assertLessEqual(least["lower_bound"], least["distance"])

        def distance_at(x):
            out = self.ok("distance", "ball.voxtree", "cell.voxtree", "--place-a",
                          ",".join(map(repr, frame(x, 1.2, 0))))
            return float(out.splitlines()[0].split()[1])

        self.assertAlmostEqual(distance_at(-2 + 2 * least["at"]["time"]), least["distance"],
                               delta=1e-6)
        self.assertLessEqual(least["distance"], distance_at(0.0) + 0.01)
        self.assertGreaterEqual(least["lower_bound"], distance_at(0.0) - 0.01)
        # A clearance above it is not kept; one a little below it is.
        above = self.result("--path", "p.csv", "--tolerance", 0.01,
                            "--clearance", least["distance"] + 0.02)
        self.assertEqual(above["status"], "contact")
        below = self.result("--path", "p.csv", "--tolerance", 0.01,
                            "--clearance", least["distance"] - 0.02)
        self.assertEqual(below["status"], "clear")

    def test_npy_and_csv_give_one_answer(self):
        rows = [frame(-2, 0.3, 0), frame(0, 0.6, 0, 2.0), frame(2, 0.3, 0, 3.0)]
        self.write_csv("p.csv", rows)
        matrices = [[[r[0], r[3], r[6], r[9]], [r[1], r[4], r[7], r[10]],
                     [r[2], r[5], r[8], r[11]], [0, 0, 0, 1]] for r in rows]
        write(self.path("p12.npy"), npy(rows, "<f4"))
        write(self.path("p44.npy"), npy([x for m in matrices for x in m], ">f8", (3, 4, 4)))
        answers = []
        for name in ("p.csv", "p12.npy", "p44.npy"):
            j = self.result("--path", name, "--clearance", 0.05)
            del j["path"]
            answers.append(j)
        self.assertEqual(answers[0], answers[1])
        self.assertEqual(answers[0], answers[2])
        self.assertEqual(answers[0]["keyframes"], 3)

    def test_step_budget_leaves_it_undecided(self):
        self.write_csv("p.csv", [frame(-2, 0.3, 0), frame(2, 0.3, 0)])
        j = self.result("--path", "p.csv", "--max-steps", 1)
        self.assertEqual(j["status"], "undecided")
        self.assertEqual(j["steps"], 1)
        # Clear up to no later than the ball's cells (0.1875 from its center)
        # reach the cell's face at x = -0.5.
        self.assertGreater(j["first_contact"]["time"], 0.0)
        self.assertLessEqual(j["first_contact"]["time"], (2 - 0.5 - 0.1875) / 4 + 1e-6)

    def test_refused_paths(self):
        self.write_csv("good.csv", [frame(-2, 0, 0), frame(2, 0, 0)])
        with open(self.path("eleven.csv"), "w") as f:
            f.write("1,0,0,0,1,0,0,0,1,0,0\n")
        with open(self.path("empty.csv"), "w") as f:
            f.write("# nothing\n")
        self.write_csv("sheared.csv", [frame(0, 0, 0), [1, 0, 0, 0.2, 1, 0, 0, 0, 1, 1, 0, 0]])
        self.write_csv("mixed.csv", [frame(0, 0, 0), [-1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0]])
        write(self.path("short.npy"), npy([frame(0, 0, 0)], "<f8")[:-1])
        write(self.path("ints.npy"), npy([frame(0, 0, 0)], "<i8"))
        # A path file's contents that are unusable are bad input (exit 2), as a
        # pose file's are; a wrong option or a missing file is exit 1.
        for name, args, words, status in [
            ("eleven numbers", ["--path", "eleven.csv"], "line 1: 11 numbers", 2),
            ("no keyframe", ["--path", "empty.csv"], "no placement", 2),
            ("sheared keyframe", ["--path", "sheared.csv"], "keyframe 2", 2),
            # Refused by the library's path check, which also weighs --place-b.
            ("mirrored next to proper", ["--path", "mixed.csv"], "mirrored", 1),
            ("truncated .npy", ["--path", "short.npy"], "where shape (1, 12)", 2),
            ("integer .npy", ["--path", "ints.npy"], "values of type '<i8'", 2),
            ("missing file", ["--path", "none.csv"], "none.csv", 1),
            ("report not .ply", ["--path", "good.csv", "--report", "c.obj"], ".ply", 1),
            ("zero tolerance", ["--path", "good.csv", "--tolerance", 0], "above 0", 1),
            ("negative clearance", ["--path", "good.csv", "--clearance", -1], "at least 0", 1),
            ("scaled B", ["--path", "good.csv", "--place-b", "2,0,0,0,2,0,0,0,2,0,0,0"], "rigid",
             1),
        ]:
            with self.subTest(name):
                r = self.fails(status, "path", "ball.voxtree", "cell.voxtree", *args)
                self.assertIn(words, r.stderr)


class Export(ToolTest):
    def test_ply_holds_one_cube_per_leaf_cell(self):
        stream = self.make("torus", "t.voxtree", 3, "--center", "1,2,3", "--half-size", 4)
        out = self.ok("export", "t.voxtree", "t.ply", "--all-cubes", "--quads")
        vertices, faces = parse_ply(read(self.path("t.ply")))
        cells = leaf_cells(stream)
        self.assertEqual((len(vertices), len(faces)), (8 * cells, 6 * cells))
        self.assertIn("%d cubes" % cells, out)
        self.assertTrue(all(len(f) == 4 and max(f) < len(vertices) for f in faces))
        for axis, center in enumerate([1, 2, 3]):
            self.assertGreaterEqual(min(v[axis] for v in vertices), center - 4)
            self.assertLessEqual(max(v[axis] for v in vertices), center + 4)
        # Each cube has the edge of a cell at depth 3: 2 * 4 / 8.
        for c in range(cells):
            cube = vertices[8 * c : 8 * c + 8]
            for axis in range(3):
                self.assertEqual(max(v[axis] for v in cube) - min(v[axis] for v in cube), 1.0)

    def test_placement_moves_every_corner(self):
        self.make("shell", "s.voxtree", 3)
        self.ok("export", "s.voxtree", "plain.ply")
        self.ok("export", "s.voxtree", "moved.ply", "--place", "0,1,0,-1,0,0,0,0,1,5,0,-2")
        plain, faces = parse_ply(read(self.path("plain.ply")))
        moved, moved_faces = parse_ply(read(self.path("moved.ply")))
        self.assertEqual(faces, moved_faces)
        # x axis to +y, y axis to -x, then moved by (5, 0, -2).
        expected = [(f32(-y + 5), f32(x), f32(z - 2)) for x, y, z in plain]
        self.assertEqual(moved, expected)

    def test_obj_by_extension(self):
        stream = self.make("box", "b.voxtree", 2)
        self.ok("export", "b.voxtree", "b.OBJ", "--all-cubes", "--quads")
        lines = read(self.path("b.OBJ")).decode("ascii").splitlines()
        cells = leaf_cells(stream)
        vertices = [l for l in lines if l.startswith("v ")]
        faces = [l for l in lines if l.startswith("f ")]
        self.assertEqual((len(vertices), len(faces)), (8 * cells, 6 * cells))
        indices = [int(i) for f in faces for i in f.split()[1:]]
        self.assertEqual((min(indices), max(indices)), (1, 8 * cells))


class ExportImportRoundTrip(ToolTest):
    """`export` then `import --solid` on the same grid gives back the cells,
    byte for byte, in every format: cells meeting only along an edge or at a
    corner included (their boundary is a 2-manifold with coincident vertices,
    whose welded edges are used twice each way), and faces lying on cell
    faces do not occupy the empty cell beyond them."""

    GRID = ["--center", "0,0,0", "--half-size", 1, "--depth", 4]

    def cells_file(self, name, cells):
        """A depth-4 tree of the cells (root [-1, 1]^3), from their centers."""
        write(self.path(name + ".xyz"),
              "".join("%r %r %r\n" % tuple(-1 + (c + 0.5) / 8 for c in cell)
                      for cell in sorted(cells)).encode())
        self.ok("import", name + ".xyz", name + ".voxtree", *self.GRID, "-q")
        stream = read(self.path(name + ".voxtree"))
        self.assertEqual(cell_grid(stream)[1], set(cells))
        return stream

    def test_cells_come_back_in_every_format(self):
        ring = [(3, 3, 4), (4, 4, 4), (3, 3, 3), (4, 3, 3), (4, 4, 3), (3, 3, 5), (4, 3, 5),
                (4, 4, 5)]
        cases = {
            "edge": [(3, 3, 3), (4, 4, 3)],
            "corner": [(3, 3, 3), (4, 4, 4)],
            "checkerboard": [(x, y, z) for x in range(2, 6) for y in range(2, 6)
                             for z in range(2, 6) if (x + y + z) % 2 == 0],
            "ring meeting itself along an edge": ring,
        }
        sources = {name: self.cells_file("c%d" % i, cells)
                   for i, (name, cells) in enumerate(cases.items())}
        for shape in ["shell", "terrain", "torus", "box"]:
            sources[shape] = self.make(shape, shape + ".voxtree", 4)
        for i, (name, stream) in enumerate(sources.items()):
            source = ("c%d" % i if name in cases else name) + ".voxtree"
            for fmt, extra in [("stl", []), ("ply", []), ("obj", []), ("ply", ["--quads"]),
                               ("obj", ["--quads"])]:
                with self.subTest(case=name, format=fmt, extra=extra):
                    self.ok("export", source, "m." + fmt, *extra)
                    out = self.ok("import", "m." + fmt, "back.voxtree", "--solid", *self.GRID,
                                  "-q")
                    self.assertIn("closed", out)
                    self.assertEqual(cell_grid(read(self.path("back.voxtree")))[1],
                                     cell_grid(stream)[1])
                    self.assertEqual(read(self.path("back.voxtree")), stream)

    def test_rings_closing_along_an_edge_give_manifold_triangles(self):
        # The ring in each of its 48 orientations (axes permuted, each one
        # mirrored or not): the edge it closes on gets a midpoint vertex in
        # one passage, its faces then have five corners, written as triangles
        # fanned from the midpoint. Every triangle has an area, every edge
        # (by vertex indices) is used once each way, and the reported
        # triangle count is the file's.
        ring = [(3, 3, 4), (4, 4, 4), (3, 3, 3), (4, 3, 3), (4, 4, 3), (3, 3, 5), (4, 3, 5),
                (4, 4, 5)]
        midpoints = 0
        for axes, mirror in itertools.product(itertools.permutations(range(3)),
                                              itertools.product([0, 1], repeat=3)):
            cells = [tuple(7 - c[a] if mirror[k] else c[a] for k, a in enumerate(axes))
                     for c in ring]
            self.cells_file("r", cells)
            for fmt, extra in [("ply", []), ("obj", []), ("ply", ["--quads"])]:
                with self.subTest(axes=axes, mirror=mirror, format=fmt, extra=extra):
                    out = self.ok("export", "r.voxtree", "r." + fmt, *extra)
                    data = read(self.path("r." + fmt))
                    vertices, faces = (parse_ply(data) if fmt == "ply"
                                       else parse_obj(data.decode("ascii")))
                    if not extra:
                        self.assertIn("as %d triangles" % len(faces), out)
                        self.assertTrue(all(len(f) == 3 for f in faces))
                    # On the half lattice of the depth-4 grid (cells of 1/8).
                    doubled = [tuple(round((v + 1) * 16) for v in p) for p in vertices]
                    halves = [p for p in doubled if any(c % 2 for c in p)]
                    self.assertEqual(len(halves), 1)
                    midpoints += len(halves)
                    directed = collections.Counter()
                    for f in faces:
                        corners = [doubled[i] for i in f]
                        u, w = ([corners[k][a] - corners[0][a] for a in range(3)] for k in (1, 2))
                        if not extra:
                            self.assertNotEqual(
                                [u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                                 u[0] * w[1] - u[1] * w[0]], [0, 0, 0], "a triangle of no area")
                        for k in range(len(f)):
                            directed[f[k], f[(k + 1) % len(f)]] += 1
                    self.assertEqual({c for c in directed.values()}, {1})
                    self.assertTrue(all((b, a) in directed for a, b in directed))
        self.assertEqual(midpoints, 48 * 3)

    def test_exported_meshes_name_their_grid(self):
        # Grids whose float recursion rounds (neighbouring cells' float cubes
        # overlap or leave gaps) included: no grid option needed.
        for shape, grid in [("shell", ["--center", "0.1,0.2,0.3", "--half-size", 0.7]),
                            ("terrain", ["--center", "1234.567,-0.001,3.3", "--half-size", 0.37]),
                            ("sphere", ["--center", "-3.3,7.1,0.01", "--half-size", 5.3])]:
            stream = self.make(shape, "t.voxtree", 5, *grid)
            for fmt in ["stl", "ply", "obj"]:
                with self.subTest(shape=shape, format=fmt):
                    self.ok("export", "t.voxtree", "t." + fmt)
                    out = self.ok("import", "t." + fmt, "back.voxtree", "--solid", "-q")
                    self.assertIn("(the grid it was exported on)", out)
                    self.assertEqual(read(self.path("back.voxtree")), stream)
                    # A depth of the user's: the exported cube, at that depth.
                    # (Not for the terrain: it reaches the root's faces, which
                    # the rounded corners of its cells pass by a float spacing,
                    # and a deeper grid's cells do not: that import warns.)
                    if shape == "terrain":
                        continue
                    out = self.ok("import", "t." + fmt, "deeper.voxtree", "--depth", 6, "-q")
                    self.assertRegex(out, r"depth 6, root center %s .*\(the grid it was exported on\)"
                                     % re.escape(" ".join(grid[1].split(","))))
        # Cells placed: the file's frame is not the tree's, no grid is named,
        # and the import fits its own.
        self.ok("export", "t.voxtree", "moved.ply", "--place", "1,0,0,0,1,0,0,0,1,0.5,0,0")
        self.assertNotIn(b"korviz grid", read(self.path("moved.ply"))[:4096])
        out = self.ok("import", "moved.ply", "m.voxtree", "-q")
        self.assertNotIn("exported on", out)
        self.assertIn("depth 8", out)
        # A cube of the user's wins over the file's.
        out = self.ok("import", "t.ply", "c.voxtree", "--center", "0,5,0", "--half-size", 9, "-q")
        self.assertIn("depth 8, root center 0 5 0 half size 9,", out)
        # A mark that names no usable grid is not followed.
        for bad in ["nan 0 0 1 4", "0 0 0 -1 4", "0 0 0 1 99", "0 0 0 1", "0 0 zero 1 4",
                    "0 0 0 1 4 5", "0 0 0 1e999 4", "0 0 0 1 4.5"]:
            with self.subTest(mark=bad):
                write(self.path("bad.obj"), ("# korviz grid %s\nv 0 0 0\nv 1 0 0\nv 0 1 0\n"
                                             "f 1 2 3\n" % bad).encode())
                out = self.ok("import", "bad.obj", "b.voxtree", "-q")
                self.assertNotIn("exported on", out)
                self.assertIn("depth 8", out)

    def test_the_surface_alone_still_takes_both_sides(self):
        # Without --solid the surface occupies every cell whose closed cube it
        # touches: the cells around a single cell's faces, edges and corners.
        self.cells_file("one", [(3, 3, 3)])
        self.ok("export", "one.voxtree", "one.stl")
        self.ok("import", "one.stl", "surface.voxtree", *self.GRID, "-q")
        self.assertEqual(cell_grid(read(self.path("surface.voxtree")))[1],
                         {(x, y, z) for x in (2, 3, 4) for y in (2, 3, 4) for z in (2, 3, 4)})
        self.ok("import", "one.stl", "solid.voxtree", "--solid", *self.GRID, "-q")
        self.assertEqual(cell_grid(read(self.path("solid.voxtree")))[1], {(3, 3, 3)})


class BoundaryExport(ToolTest):
    """The default export is the closed, outward-wound surface of the cells."""

    MIRROR_X = "-1,0,0,0,1,0,0,0,1,3,0,0"
    TURN_ABOUT_X = "1,0,0,0,0,1,0,-1,0,0,2,0"  # y to z, z to -y
    MIRROR_AND_TURN = "0,1,0,1,0,0,0,0,1,0,0,-1"  # x and y swapped

    def test_faces_are_those_between_occupied_and_empty_cells(self):
        for shape in ["sphere", "shell", "torus", "terrain", "box"]:
            with self.subTest(shape=shape):
                stream = self.make(shape, shape + ".voxtree", 4)
                levels, cells = cell_grid(stream)
                expected = boundary_faces(cells)
                self.ok("export", shape + ".voxtree", shape + ".ply", "--quads")
                vertices, faces = parse_ply(read(self.path(shape + ".ply")))
                self.assertEqual(len(faces), len(expected))
                self.assertEqual(manifold_problems(faces, len(vertices)), [])
                # With root cube (0, 0, 0) and half size 1, the lattice is exact.
                edge = 2.0 / 2 ** levels
                # Vertices are shared, once each, but where cells meet only
                # along an edge or at a corner (one vertex per fan there).
                repeated = {tuple(round((v[a] + 1) / edge) for a in range(3))
                            for v in vertices if vertices.count(v) > 1}
                self.assertLessEqual(repeated, pinched_points(cells))
                if shape in ("sphere", "box"):
                    self.assertEqual(repeated, set())
                got = set()
                for quad in quads_of(vertices, faces):
                    lo = [min(v[a] for v in quad) for a in range(3)]
                    hi = [max(v[a] for v in quad) for a in range(3)]
                    axis = [a for a in range(3) if lo[a] == hi[a]]
                    self.assertEqual(len(axis), 1, quad)
                    axis = axis[0]
                    cell = [round((lo[a] + 1) / edge) for a in range(3)]
                    normal = quad_normal(quad)
                    side = 1 if normal[axis] > 0 else -1
                    if side == 1:
                        cell[axis] -= 1
                    got.add((tuple(cell), axis, side))
                self.assertEqual(got, expected)

    def test_closed_and_outward_under_every_placement_in_every_format(self):
        stream = self.make("torus", "t.voxtree", 4, "--center", "0.5,-1,2", "--half-size", 2)
        levels, cells = cell_grid(stream)
        volume = len(cells) * (4.0 / 2 ** levels) ** 3
        for place in [None, self.MIRROR_X, self.TURN_ABOUT_X, self.MIRROR_AND_TURN]:
            extra = [] if place is None else ["--place", place]
            for fmt in ["ply", "obj", "stl"]:
                with self.subTest(place=place, format=fmt):
                    out = self.ok("export", "t.voxtree", "t." + fmt, *extra)
                    data = read(self.path("t." + fmt))
                    if fmt == "ply":
                        polygons = quads_of(*parse_ply(data))
                    elif fmt == "obj":
                        polygons = quads_of(*parse_obj(data.decode("ascii")))
                    else:
                        normals, polygons = parse_stl(data)
                        for n, t in zip(normals, polygons):
                            w = quad_normal(t)
                            self.assertGreater(sum(a * b for a, b in zip(n, w)), 0)
                    self.assertEqual(unbalanced_edges(polygons), 0)
                    self.assertAlmostEqual(signed_volume(polygons), volume, delta=1e-4 * volume)
                    self.assertNotIn("no longer touch", out)

    def test_scaling_placement_moves_centers_and_keeps_cell_size(self):
        stream = self.make("box", "b.voxtree", 3)
        levels, cells = cell_grid(stream)
        h = 1.0 / 2 ** levels
        out = self.ok("export", "b.voxtree", "b.ply", "--place", "2,0,0,0,2,0,0,0,2,1,0,0", "--quads")
        self.assertIn("cells keep their size", out)
        vertices, faces = parse_ply(read(self.path("b.ply")))
        self.assertEqual(len(faces), len(boundary_faces(cells)))
        self.assertEqual(len(vertices), 4 * len(faces))
        centers = {(2 * (-1 + (2 * x + 1) * h) + 1, 2 * (-1 + (2 * y + 1) * h), 2 * (-1 + (2 * z + 1) * h))
                   for x, y, z in cells}
        for quad in quads_of(vertices, faces):
            lo = [min(v[a] for v in quad) for a in range(3)]
            hi = [max(v[a] for v in quad) for a in range(3)]
            self.assertEqual(sorted(hi[a] - lo[a] for a in range(3)), [0.0, 2 * h, 2 * h])
            # The face lies h from a placed center, on the side its normal points to.
            n = quad_normal(quad)
            mid = [(lo[a] + hi[a]) / 2 for a in range(3)]
            center = tuple(mid[a] - h * (1 if n[a] > 0 else -1 if n[a] < 0 else 0) for a in range(3))
            self.assertIn(center, centers)

    def test_all_cubes_are_outward_under_a_mirror(self):
        stream = self.make("box", "b.voxtree", 2)
        self.ok("export", "b.voxtree", "b.ply", "--all-cubes", "--place", self.MIRROR_X, "--quads")
        vertices, faces = parse_ply(read(self.path("b.ply")))
        cube = (2.0 / 4) ** 3
        for c in range(len(faces) // 6):
            polygons = quads_of(vertices, faces[6 * c : 6 * c + 6])
            self.assertAlmostEqual(signed_volume(polygons), cube)

    def test_standard_output_and_input(self):
        stream = self.make("shell", "s.voxtree", 4)
        self.ok("export", "s.voxtree", "s.stl")
        r = subprocess.run([KORVIZ, "export", "-", "-", "--format", "stl"], input=stream,
                           capture_output=True, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(r.stdout, read(self.path("s.stl")))

    def test_bare_root_cube_and_empty_tree(self):
        write(self.path("root.voxtree"), self.make("sphere", "root.voxtree", 0))
        self.ok("export", "root.voxtree", "root.ply", "--quads")
        vertices, faces = parse_ply(read(self.path("root.ply")))
        self.assertEqual((len(vertices), len(faces)), (8, 6))
        self.assertAlmostEqual(signed_volume(quads_of(vertices, faces)), 8.0)
        empty = b"VOX\0\0\0\0" + struct.pack("<4f", 0, 0, 0, 1) + b"\x01" + struct.pack("<I", 1) + b"\0\0"
        write(self.path("empty.voxtree"), empty)
        for fmt in ["ply", "obj", "stl"]:
            self.ok("export", "empty.voxtree", "empty." + fmt)
        self.assertEqual(parse_ply(read(self.path("empty.ply"))), ([], []))
        self.assertEqual(parse_stl(read(self.path("empty.stl"))), ([], []))

    def test_memory_stays_far_below_the_mesh(self):
        # Depth 10 has four times the surface of depth 9: the mesh grows by
        # some 130 MB, the memory by what a plane of cells takes. Comparing
        # the two cancels what the process holds anyway (and a sanitizer's own).
        probe = ("import resource, subprocess, sys\n"
                 "subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)\n"
                 "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
        peak, size = {}, {}
        for depth in [9, 10]:
            self.make("shell", "s%d.voxtree" % depth, depth)
            r = subprocess.run([sys.executable, "-c", probe, KORVIZ, "export", "s%d.voxtree" % depth,
                                "s%d.ply" % depth], cwd=self.dir, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            peak[depth] = int(r.stdout) * 1024
            size[depth] = os.path.getsize(self.path("s%d.ply" % depth))
            print("export of a depth-%d shell: %d bytes of PLY, peak memory %d bytes"
                  % (depth, size[depth], peak[depth]), file=sys.stderr)
        self.assertGreater(size[10] - size[9], 100 * 2**20)
        self.assertLess(peak[10] - peak[9], (size[10] - size[9]) // 20)


def quad_normal(poly):
    """Newell's normal of a polygon: its direction follows the winding."""
    n = [0.0, 0.0, 0.0]
    for a, b in zip(poly, poly[1:] + poly[:1]):
        n[0] += (a[1] - b[1]) * (a[2] + b[2])
        n[1] += (a[2] - b[2]) * (a[0] + b[0])
        n[2] += (a[0] - b[0]) * (a[1] + b[1])
    return n


class Render(ToolTest):
    def picture(self, *args):
        out = self.ok("render", *args)
        self.assertRegex(out, r"\d+ x \d+ pixels")
        return read_png(read(self.path(args[1])))

    def test_box_seen_along_each_axis_has_its_proportions(self):
        levels, cells = cell_grid(self.make("box", "b.voxtree", 5))
        extent = [max(c[a] for c in cells) - min(c[a] for c in cells) + 1 for a in range(3)]
        for view, (across, up) in [("z", (extent[0], extent[1])), ("x", (extent[1], extent[2])),
                                   ("y", (extent[0], extent[2]))]:
            with self.subTest(view=view):
                width, height, rows = self.picture("b.voxtree", "b.png", "--view", view,
                                                   "--size", 200)
                self.assertEqual((width, height), (200, 200))
                left, top, right, bottom = drawn_box(rows)
                self.assertAlmostEqual((right - left + 1) / (bottom - top + 1), across / up,
                                       delta=0.03 * across / up)
                # One face, square to the view: one shade, and it fills its box.
                colours = {p for row in rows[top : bottom + 1] for p in row[left : right + 1]}
                self.assertEqual(len(colours), 1, colours)

    def test_corner_view_shows_three_faces_shaded_apart(self):
        self.make("box", "b.voxtree", 4)
        _, _, rows = self.picture("b.voxtree", "b.png", "--view", "iso", "--size", 128)
        colours = {}
        for row in rows:
            for p in row:
                if p != WHITE:
                    colours[p] = colours.get(p, 0) + 1
        # Three faces, each flat but shaded by depth along the view: more
        # than three colours, and the three largest families of pixels
        # (top, front, side) differ in brightness.
        self.assertGreater(len(colours), 6)
        light = sorted({sum(p) for p in colours})
        self.assertGreater(light[-1] - light[0], 60, light)

    def test_nearer_is_brighter(self):
        # A sphere seen from above: its top is nearer than its rim and,
        # on faces of the same direction, brighter.
        self.make("sphere", "s.voxtree", 5)
        _, _, rows = self.picture("s.voxtree", "s.png", "--view", "z", "--size", 101)
        middle, edge = rows[50][50], rows[50][drawn_box(rows)[0] + 1]
        self.assertGreater(sum(middle), sum(edge))

    def test_placement_moves_and_mirrors_the_picture(self):
        self.make("terrain", "t.voxtree", 5, "--seed", 3)
        _, _, plain = self.picture("t.voxtree", "plain.png", "--view", "z", "--size", 64)
        _, _, moved = self.picture("t.voxtree", "moved.png", "--view", "z", "--size", 64,
                                   "--place", "1,0,0,0,1,0,0,0,1,5,-3,2")
        self.assertEqual(moved, plain, "framing follows the cells: a translation changes nothing")
        _, _, mirrored = self.picture("t.voxtree", "mirror.png", "--view", "z", "--size", 64,
                                      "--place", "-1,0,0,0,1,0,0,0,1,0,0,0")
        self.assertNotEqual(mirrored, plain)
        self.assertEqual(mirrored, [row[::-1] for row in plain])

    def test_scaling_placement_keeps_cells_small(self):
        # Doubling the centers' spread leaves each cell its size: cells stand
        # apart, so the picture holds background between them.
        self.make("box", "b.voxtree", 3)
        _, _, rows = self.picture("b.voxtree", "b.png", "--view", "z", "--size", 128,
                                  "--place", "2,0,0,0,2,0,0,0,2,0,0,0")
        left, top, right, bottom = drawn_box(rows)
        inside = [p for row in rows[top : bottom + 1] for p in row[left : right + 1]]
        white = inside.count(WHITE) / len(inside)
        self.assertGreater(white, 0.5)
        self.assertLess(white, 0.9)

    def test_empty_tree_gives_a_blank_picture_and_stdout_works(self):
        empty = b"VOX\0\0\0\0" + struct.pack("<4f", 0, 0, 0, 1) + b"\x01" + struct.pack("<I", 1) + b"\0\0"
        write(self.path("empty.voxtree"), empty)
        _, _, rows = self.picture("empty.voxtree", "e.png", "--size", 16)
        self.assertEqual({p for row in rows for p in row}, {WHITE})
        stream = self.make("torus", "t.voxtree", 4)
        self.ok("render", "t.voxtree", "t.png", "--size", 32)
        r = subprocess.run([KORVIZ, "render", "-", "-", "--size", "32"], input=stream,
                           capture_output=True, cwd=self.dir)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout, read(self.path("t.png")))

    def test_several_trees_in_their_colours_and_their_contacts(self):
        # Two boxes side by side along x, seen from above: the box of make
        # spans 1.4 along x, so moved by 1.4 they touch, by 2 they stand 0.6
        # apart.
        self.make("box", "b.voxtree", 4)
        red = lambda p: p[0] > 2 * p[1] and p[0] > 2 * p[2]
        for dx, contacts in [("1.4", True), ("2", False)]:
            with self.subTest(dx=dx):
                place = "1,0,0,0,1,0,0,0,1,%s,0,0" % dx
                out = self.ok("render", "b.voxtree", "b.voxtree", "pair.png", "--view", "z",
                              "--size", 120, "--place-b", place, "--contacts", "--clearance",
                              "0.05")
                pairs, pixels = map(int, re.search(
                    r"2 trees \(\d+, \d+ leaf cells\), \d+ pixels drawn, (\d+) pairs of cells "
                    r"within 0.05 \((\d+) pixels in the contact color\)", out).groups())
                _, _, rows = read_png(read(self.path("pair.png")))
                coloured = sum(1 for row in rows for p in row if red(p))
                self.assertEqual(coloured, pixels)
                self.assertEqual(pairs > 0, contacts)
                self.assertEqual(pixels > 0, contacts)
                # Without --contacts nothing takes the contact colour; the
                # trees' own colours differ (blue, then orange).
                self.ok("render", "b.voxtree", "b.voxtree", "plain.png", "--view", "z",
                        "--size", 120, "--place-b", place)
                _, _, plain = read_png(read(self.path("plain.png")))
                self.assertFalse(any(red(p) for row in plain for p in row))
                middle = plain[60]
                drawn = [p for p in middle if p != WHITE]
                self.assertGreater(drawn[0][2], drawn[0][0])
                self.assertGreater(drawn[-1][0], drawn[-1][2])

    def test_bad_arguments_of_several_trees(self):
        self.make("box", "b.voxtree", 2)
        for args in [["b.voxtree", "b.voxtree", "b.png", "--place-b", "1,0,0,0,1,0,0,0,1,0,0,0",
                      "1,0,0,0,1,0,0,0,1,0,0,0"],
                     ["b.voxtree", "b.voxtree", "b.png", "--place-b", "1,0,0,0,1,0,0,0,1,0,0"],
                     ["-", "-", "b.png"],
                     ["b.voxtree", "b.voxtree", "b.png", "--contacts", "--place-b",
                      "2,0,0,0,2,0,0,0,2,0,0,0"],
                     ["b.voxtree", "b.voxtree", "b.png", "--contacts", "--clearance", "-1"],
                     ["b.png"]]:
            with self.subTest(args=args):
                self.fails(1, "render", *args)

    def test_bad_arguments(self):
        self.make("box", "b.voxtree", 2)
        for args in [["b.voxtree", "b.jpg"], ["b.voxtree", "b.png", "--view", "top"],
                     ["b.voxtree", "b.png", "--size", 8], ["b.voxtree", "b.png", "--size", 9000],
                     ["b.voxtree", "b.png", "--place", "1,0,0,0,1,0,0,0,1,nan,0,0"]]:
            with self.subTest(args=args):
                self.fails(1, "render", *args)


class Demo(ToolTest):
    def test_runs_without_files(self):
        out = self.ok("demo")
        self.assertIn("korviz demo", out)
        self.assertRegex(out, r"B' +B truncated to \d+ bytes: kept \d of 5 levels")
        rows = re.findall(r"^  B .*?((?: +[01]  [01]){3})$", out, re.M)
        self.assertEqual(len(rows), 4, out)
        self.assertEqual(self.files(), [])


class BadFiles(ToolTest):
    """Each kind of bad input, at each place a command reads one."""

    def setUp(self):
        super().setUp()
        good = self.make("sphere", "good.voxtree", 3)
        (p1, _), (p2, masks2) = blocks(good)[:2]
        self.bad = {
            "wrong magic": (b"VOY" + good[3:], "bad magic", 2),
            "empty file": (b"", "too short for the header", 0),
            "cut in the header": (good[:20], "too short for the header", 20),
            "cut in a level's masks": (good[: p2 + 6], "level block cut short", p2 + 4),
            "cut before the trailing byte": (good[:-1], "missing trailing byte", len(good) - 1),
            "inconsistent counts": (good[:p2] + struct.pack("<I", len(masks2) + 1) + good[p2 + 4 :],
                                    "mask count mismatch", p2),
            "root count of 2": (good[:p1] + struct.pack("<I", 2) + good[p1 + 4 :],
                                "root level not one mask", p1),
            "trailing garbage": (good + b"garbage", "trailing bytes", len(good)),
            # The library's reader takes any floats; the tool refuses cubes
            # that place nothing anywhere.
            "NaN center": (good[:11] + struct.pack("<f", float("nan")) + good[15:],
                           "center not finite", 11),
            "infinite center": (good[:7] + struct.pack("<f", float("-inf")) + good[11:],
                                "center not finite", 7),
            "half size 0": (good[:19] + struct.pack("<f", 0.0) + good[23:],
                            "half size not positive and finite", 19),
            "negative half size": (good[:19] + struct.pack("<f", -1.0) + good[23:],
                                   "half size not positive and finite", 19),
            "NaN half size": (good[:19] + struct.pack("<f", float("nan")) + good[23:],
                              "half size not positive and finite", 19),
        }
        write(self.path("existing.voxtree"), b"keep me")
        write(self.path("existing.ply"), b"keep me too")

    def commands(self, bad):
        return [
            ["info", bad],
            ["truncate", bad, "out.voxtree", "--max-bytes", 100],
            ["truncate", bad, "existing.voxtree", "--max-bytes", 100],
            ["check", bad, "good.voxtree"],
            ["check", "good.voxtree", bad],
            ["export", bad, "out.ply"],
            ["export", bad, "existing.ply"],
            ["render", bad, "out.png"],
        ]

    def test_each_bad_file_is_named_with_its_fault_and_offset(self):
        for kind, (data, fault, offset) in self.bad.items():
            name = kind.replace(" ", "-") + ".voxtree"
            write(self.path(name), data)
            for command in self.commands(name):
                with self.subTest(kind=kind, command=command[0]):
                    r = self.fails(2, *command)
                    self.assertEqual(r.stderr, "korviz: %s: not a voxel tree stream: %s at offset %d\n"
                                     % (name, fault, offset))
                    self.assertEqual(r.stdout, "")
        self.assertEqual(read(self.path("existing.voxtree")), b"keep me")
        self.assertEqual(read(self.path("existing.ply")), b"keep me too")

    def test_missing_input(self):
        r = self.fails(1, "info", "absent.voxtree")
        self.assertIn("absent.voxtree", r.stderr)

    def test_folder_and_unreadable_inputs_are_named(self):
        os.mkdir(self.path("folder.voxtree"))
        for command in [["info", "folder.voxtree"], ["check", "good.voxtree", "folder.voxtree"],
                        ["export", "folder.voxtree", "out.ply"]]:
            with self.subTest(command=command):
                r = self.fails(1, *command)
                self.assertEqual(r.stderr, "korviz: folder.voxtree: is a directory, not a file\n")
        # A file that opens but fails to read, whoever runs the test.
        if os.path.exists("/proc/self/mem"):
            r = self.fails(1, "info", "/proc/self/mem")
            self.assertEqual(r.stderr, "korviz: /proc/self/mem: read error: Input/output error\n")
        if os.geteuid() == 0:
            self.skipTest("root reads files without read permission")
        os.chmod(self.path("good.voxtree"), 0)
        r = self.fails(1, "info", "good.voxtree")
        self.assertEqual(r.stderr, "korviz: good.voxtree: cannot open: Permission denied\n")


class UnwritableOutputs(ToolTest):
    def setUp(self):
        super().setUp()
        self.make("box", "b.voxtree", 3)
        os.mkdir(self.path("folder.voxtree"))
        os.mkdir(self.path("folder.ply"))

    def test_nothing_is_written_where_an_output_cannot_go(self):
        targets = {
            "missing folder": "absent/out",
            "parent is a file": "b.voxtree/out",
            "target is a folder": "folder",
        }
        for name, target in targets.items():
            for command in [["make", "sphere", target + ".voxtree", "--depth", 2],
                            ["truncate", "b.voxtree", target + ".voxtree", "--max-bytes", 30],
                            ["export", "b.voxtree", target + ".ply"]]:
                with self.subTest(name, command=command[0]):
                    r = self.fails(1, *command)
                    self.assertIn(target, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertEqual(os.listdir(self.path("folder.voxtree")), [])

    def test_read_only_folder(self):
        if os.geteuid() == 0:
            self.skipTest("root writes into read-only folders")
        locked = self.path("locked")
        os.mkdir(locked)
        os.chmod(locked, 0o500)
        try:
            self.fails(1, "make", "box", "locked/x.voxtree", "--depth", 2)
            self.assertEqual(os.listdir(locked), [])
        finally:
            os.chmod(locked, 0o700)


class FailedWritesLeaveNoTrace(ToolTest):
    """Every command that writes a file, made to fail partway through writing
    it (a file-size limit turns its writes into EFBIG errors), exits non-zero
    and leaves its folder as it was: no temporary file, no partial output, an
    existing target's bytes untouched."""

    WUSON = "/usr/share/assimp/models/OBJ/WusonOBJ.obj"

    def setUp(self):
        super().setUp()
        self.make("sphere", "ball.voxtree", 5)
        self.make("box", "cell.voxtree", 0, "--half-size", 0.5)
        self.make("sphere", "small.voxtree", 3, "--half-size", 0.25)
        with open(self.path("poses.csv"), "w") as f:
            for i in range(200):
                f.write(translation(0.01 * i, 0, 0) + "\n")
        with open(self.path("keys.csv"), "w") as f:
            for row in [frame(-2, 0, 0), frame(2, 0, 0.1, 1.0)]:
                f.write(",".join(repr(float(x)) for x in row) + "\n")
        if os.path.exists(self.WUSON):
            self.mesh = self.WUSON
        else:
            self.mesh = self.path("tetra.obj")
            with open(self.mesh, "w") as f:
                f.write("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\n"
                        "f 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n")

    def limited(self, limit, args):
        def preexec():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        return subprocess.run([KORVIZ, *map(str, args)], cwd=self.dir, capture_output=True,
                              text=True, preexec_fn=preexec)

    def test_a_write_failing_partway_leaves_the_folder_as_it_was(self):
        cases = [
            ("make", "out.voxtree", ["make", "torus", "out.voxtree", "--depth", 6]),
            ("truncate", "out.voxtree", ["truncate", "ball.voxtree", "out.voxtree",
                                         "--max-bytes", 100000]),
            ("export ply", "out.ply", ["export", "ball.voxtree", "out.ply"]),
            ("export obj", "out.obj", ["export", "ball.voxtree", "out.obj"]),
            ("export stl", "out.stl", ["export", "ball.voxtree", "out.stl"]),
            ("export bt", "out.bt", ["export", "ball.voxtree", "out.bt"]),
            ("export ot", "out.ot", ["export", "ball.voxtree", "out.ot"]),
            ("import", "out.voxtree", ["import", self.mesh, "out.voxtree", "--depth", 6]),
            ("render", "out.png", ["render", "ball.voxtree", "out.png", "--size", 256]),
            ("view", "page.html", ["view", "ball.voxtree", "small.voxtree", "-o", "page.html"]),
            ("check report", "out.ply", ["check", "ball.voxtree", "ball.voxtree", "--place-b",
                                         translation(1.5, 0, 0), "--report", "out.ply"]),
            ("path report", "out.ply", ["path", "small.voxtree", "cell.voxtree", "--path",
                                        "keys.csv", "--clearance", 0.1, "--report", "out.ply"]),
        ]
        for command in ["check", "distance"]:
            for ending in ["csv", "npy", "jsonl"]:
                cases.append(("%s poses %s" % (command, ending), "out." + ending,
                              [command, "ball.voxtree", "ball.voxtree", "--poses", "poses.csv",
                               "--output", "out." + ending, "--quiet", "--threads", 1]))
        old = b"the previous contents\n" * 3
        for name, target, args in cases:
            with self.subTest(name):
                # The whole output's size, from a run with no limit.
                r = run(*args, cwd=self.dir)
                if name == "view" and r.returncode != 0:
                    self.skipTest("view cannot write its page here: " + r.stderr.strip())
                self.assertEqual(r.returncode, 0, "%s: %s" % (name, r.stderr))
                size = os.path.getsize(self.path(target))
                os.remove(self.path(target))
                # Half of it: the output is opened and written to before a write fails.
                limit = size // 2
                self.assertGreater(limit, len(old), name)
                for existing in [False, True]:
                    if existing:
                        write(self.path(target), old)
                    before = self.files()
                    r = self.limited(limit, args)
                    self.assertNotEqual(r.returncode, 0, "%s wrote %d bytes under a limit of %d"
                                        % (name, size, limit))
                    self.assertNotEqual(r.stderr.strip(), "", name)
                    self.assertEqual(self.files(), before, "%s left files behind" % name)
                    if existing:
                        self.assertEqual(read(self.path(target)), old, name)
                        os.remove(self.path(target))


class NumericOptions(ToolTest):
    """Every numeric option refuses what is not one finite float, naming itself."""

    def setUp(self):
        super().setUp()
        self.make("box", "b.voxtree", 3)

    def test_each_fault_is_refused_with_the_option_named(self):
        place = "1,0,0,0,1,0,0,0,1,%s,0,0"
        check = ["check", "b.voxtree", "b.voxtree"]
        make = ["make", "sphere", "x.voxtree", "--depth", 2]
        cases = [
            # (name, arguments, option named, words the message holds)
            ("NaN in a placement", check + ["--place-b", place % "nan"], "--place-b",
             "field 10 of 12, 'nan' is not a finite number"),
            ("infinity in a placement", check + ["--place-a", place % "-inf"], "--place-a",
             "'-inf' is not a finite number"),
            ("overflow in a placement", check + ["--place-b", place % "1e39"], "--place-b",
             "outside the range of a float"),
            ("clearance NaN", check + ["--clearance", "nan"], "--clearance", "not a finite number"),
            ("clearance infinity", check + ["--clearance", "inf"], "--clearance", "not a finite"),
            ("clearance 1e400", check + ["--clearance", "1e400"], "--clearance", "outside the range"),
            ("clearance underflowing to 0", check + ["--clearance", "1e-50"], "--clearance",
             "outside the range"),
            ("clearance with text after", check + ["--clearance", "1.5m"], "--clearance",
             "'1.5m' is not a number"),
            ("clearance hexadecimal", check + ["--clearance", "0x10"], "--clearance", "not a number"),
            ("half size NaN", make + ["--half-size", "nan"], "--half-size", "not a finite number"),
            ("half size 1e39", make + ["--half-size", "1e39"], "--half-size", "outside the range"),
            ("half size negative", make + ["--half-size", "-1"], "--half-size", "not positive"),
            ("center NaN", make + ["--center", "nan,0,0"], "--center",
             "field 1 of 3, 'nan' is not a finite number"),
            ("center of two", make + ["--center", "1,2"], "--center", "expected 3 numbers"),
            ("placement NaN on export", ["export", "b.voxtree", "x.ply", "--place", place % "NaN"],
             "--place", "not a finite number"),
            ("placement of 11", check + ["--place-b", "1,0,0,0,1,0,0,0,1,0,0"], "--place-b",
             "expected 12 numbers separated by commas, got 11 fields"),
            ("placement of 13", check + ["--place-b", place % "0" + ",0"], "--place-b",
             "got 13 fields"),
            ("empty field", check + ["--place-b", "1,,0,0,1,0,0,0,1,0,0,0"], "--place-b",
             "field 2 of 12, an empty field is not a number"),
            ("trailing comma", check + ["--place-b", place % "0" + ","], "--place-b",
             "a trailing comma starts an empty field"),
            ("spaces after commas", check + ["--place-b", (place % "0").replace(",", ", ")],
             "--place-b", "no spaces"),
            ("separate arguments, one NaN",
             check + ["--place-b", *(place % "nan").split(",")], "--place-b",
             "field 10 of 12, 'nan' is not a finite number"),
            ("five separate arguments", check + ["--place-b", "1", "0", "0", "0", "1"], "--place-b",
             "got 5 arguments"),
        ]
        for name, args, option, words in cases:
            with self.subTest(name):
                r = self.fails(1, *args)
                self.assertTrue(r.stderr.startswith("korviz: %s: " % option), r.stderr)
                self.assertIn(words, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_extremes_that_are_floats_are_taken(self):
        self.ok("make", "box", "x.voxtree", "--depth", 1, "--half-size", "3.4028235e38")
        self.assertEqual(struct.unpack_from("<f", read(self.path("x.voxtree")), 19)[0],
                         f32(3.4028235e38))
        self.ok("make", "box", "y.voxtree", "--depth", 1, "--half-size", "1e-45",
                "--center=-0,+2,1e-3")
        self.assertEqual(struct.unpack_from("<4f", read(self.path("y.voxtree")), 7),
                         (0.0, 2.0, f32(1e-3), f32(1e-45)))


class CommandLine(ToolTest):
    """What a new user meets first: versions, unknown words, '-', full disks, links."""

    def test_version_and_unknown_subcommand(self):
        self.assertRegex(self.ok("--version"), r"^korviz \d+\.\d+\.\d+\n$")
        r = self.fails(1, "frobnicate", "x")
        self.assertIn("unknown subcommand 'frobnicate'", r.stderr)
        self.assertIn("info, make, truncate, check, distance, path, export, import, render, view, demo", r.stderr)

    def test_standard_input_and_output(self):
        stream = self.make("torus", "t.voxtree", 4)
        def pipe(args, data):
            r = subprocess.run([KORVIZ, *map(str, args)], input=data, capture_output=True,
                               cwd=self.dir)
            self.assertEqual((r.returncode, r.stderr), (0, b""), args)
            return r.stdout
        self.assertEqual(pipe(["make", "torus", "-", "--depth", 4], b""), stream)
        out = pipe(["info", "-"], stream).decode()
        self.assertIn("file         standard input\n", out)
        self.assertEqual(out.replace("standard input", "t.voxtree"), self.ok("info", "t.voxtree"))
        cut = pipe(["truncate", "-", "-", "--max-bytes", 60], stream)
        self.ok("truncate", "t.voxtree", "cut.voxtree", "--max-bytes", 60)
        self.assertEqual(cut, read(self.path("cut.voxtree")))
        self.assertEqual(pipe(["check", "-", "t.voxtree"], stream), b"1\n")
        self.fails(1, "check", "-", "-")
        self.assertEqual(sorted(self.files()), ["cut.voxtree", "t.voxtree"])

    def test_write_errors_on_standard_output_are_reported(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        self.make("box", "b.voxtree", 5)
        for args in [["info", "b.voxtree"], ["export", "b.voxtree", "-", "--format", "ply"],
                     ["make", "box", "-", "--depth", 3], ["demo"], ["check", "b.voxtree", "b.voxtree"]]:
            with self.subTest(args=args[0]):
                with open("/dev/full", "w") as full:
                    r = subprocess.run([KORVIZ, *map(str, args)], stdout=full,
                                       stderr=subprocess.PIPE, text=True, cwd=self.dir)
                self.assertEqual(r.returncode, 1)
                self.assertIn("standard output: write failed: No space left on device", r.stderr)

    def test_check_json(self):
        self.make("sphere", "a.voxtree", 3)
        j = json.loads(self.ok("check", "a.voxtree", "a.voxtree", "--json", "--clearance", "0.5"))
        self.assertEqual(j, {"a": "a.voxtree", "b": "a.voxtree", "clearance": 0.5, "answer": 1})
        j = json.loads(self.ok("check", "a.voxtree", "a.voxtree", "--json",
                               "--place-b", "1,0,0,0,1,0,0,0,1,10,0,0"))
        self.assertEqual(j["answer"], 0)

    def test_symbolic_link_is_written_through(self):
        os.mkdir(self.path("store"))
        write(self.path("store/real.voxtree"), b"old")
        os.symlink("store/real.voxtree", self.path("link.voxtree"))
        os.chmod(self.path("store/real.voxtree"), 0o640)
        self.ok("make", "box", "link.voxtree", "--depth", 2)
        self.assertTrue(os.path.islink(self.path("link.voxtree")))
        self.assertTrue(read(self.path("store/real.voxtree")).startswith(b"VOX"))
        self.assertEqual(os.stat(self.path("store/real.voxtree")).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(self.path("store"))), ["real.voxtree"])
        # A dangling link gets its file.
        os.symlink("store/new.ply", self.path("mesh.ply"))
        self.ok("export", "link.voxtree", "mesh.ply")
        self.assertTrue(os.path.islink(self.path("mesh.ply")))
        self.assertTrue(read(self.path("store/new.ply")).startswith(b"ply"))

    def test_depth_limit_is_explained(self):
        out = self.ok("make", "--help")
        self.assertIn("0 to 10", out)
        self.assertIn("288 million", out)
        self.assertIn("keeps its own size", self.ok("export", "--help").replace("\n", " "))


class Signals(ToolTest):
    """Ctrl-C or a kill during a long export leaves no temporary file."""

    def test_interrupted_export_removes_its_temporary_file(self):
        import signal
        import time
        self.make("shell", "s.voxtree", 10)
        for sig in [signal.SIGINT, signal.SIGTERM]:
            with self.subTest(signal=sig.name):
                p = subprocess.Popen([KORVIZ, "export", "s.voxtree", "s.obj"], cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.time() + 30
                while not any(f.endswith(".tmp") for f in self.files()):
                    self.assertIsNone(p.poll(), "export ended before its temporary file was seen")
                    self.assertLess(time.time(), deadline)
                    time.sleep(0.005)
                time.sleep(0.1)  # well into the writing
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=30), -sig)
                self.assertEqual(self.files(), ["s.voxtree"])


class DemoScript(ToolTest):
    """tools/demo runs korviz from the caller's folder."""

    def test_relative_paths_are_the_callers(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "demo")
        env = dict(os.environ, KORVIZ=KORVIZ)
        r = subprocess.run([script, "make", "sphere", "ball.voxtree", "--depth", "2"], cwd=self.dir,
                           env=env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.files(), ["ball.voxtree"])

    def test_install_links_korviz_into_local_bin_and_says_how_to_reach_it(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "demo")
        home = os.path.join(self.dir, "home")
        bin_dir = os.path.join(home, ".local", "bin")
        for on_path in (False, True):
            with self.subTest(on_path=on_path):
                path = os.environ["PATH"] + (os.pathsep + bin_dir if on_path else "")
                env = dict(os.environ, KORVIZ=KORVIZ, HOME=home, PATH=path)
                r = subprocess.run([script, "--install", "make", "box", "b.voxtree", "--depth", "1"],
                                   cwd=self.dir, env=env, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                link = os.path.join(bin_dir, "korviz")
                self.assertEqual(os.path.realpath(link), os.path.realpath(KORVIZ))
                self.assertEqual(subprocess.run([link, "info", "b.voxtree"], cwd=self.dir,
                                                capture_output=True).returncode, 0)
                hint = f'export PATH="{bin_dir}:$PATH"'
                self.assertEqual(hint in r.stderr, not on_path, r.stderr)

    def test_python_note_names_paths_that_work_from_the_callers_folder(self):
        """The note on the Python module: relative to the source folder when
        called from there, whole paths from anywhere else."""
        tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
        root = os.path.realpath(self.path("root"))
        build = os.path.join(root, "build", "default")
        os.makedirs(os.path.join(root, "tools"))
        os.makedirs(os.path.join(build, "python"))
        os.makedirs(self.path("elsewhere"))
        note = os.path.join(root, "tools", "python-module-note.sh")
        write(note, read(os.path.join(tools, "python-module-note.sh")))
        os.chmod(note, 0o755)
        wrapper = os.path.join(build, "python", "korviz-python")
        write(wrapper, b"#!/bin/sh\n")
        os.chmod(wrapper, 0o755)
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("Python3_EXECUTABLE:FILEPATH=%s\n" % sys.executable)
        for cwd, module, source in [
            (root, "build/default/python", "./python"),
            (self.path("elsewhere"), build + "/python", root + "/python"),
        ]:
            with self.subTest(cwd=cwd):
                r = subprocess.run([note, "tools/demo", build], cwd=cwd, capture_output=True,
                                   text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("tools/demo: use it with %s/korviz-python (PYTHONPATH=%s %s)\n"
                              % (module, module, sys.executable), r.stdout)
                self.assertIn("pip install --no-build-isolation %s\n" % source, r.stdout)

    def test_korviz_status_is_the_scripts(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "demo")
        write(os.path.join(self.dir, "cut.voxtree"), b"\x00" * 5)
        for args in (["info", "missing.voxtree"], ["info", "cut.voxtree"]):
            with self.subTest(args=args):
                direct = run(*args, cwd=self.dir)
                self.assertNotEqual(direct.returncode, 0)
                r = subprocess.run([script, *args], cwd=self.dir,
                                   env=dict(os.environ, KORVIZ=KORVIZ), capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stderr), (direct.returncode, direct.stderr))


class ExportFaces(ToolTest):
    """Triangles by default in every format, each quad split as (0 1 2),
    (0 2 3) over the same vertices; quads on request for PLY and OBJ; Assimp
    (through korviz import) reads each file's triangles."""

    def parse(self, fmt, name):
        data = read(self.path(name))
        return parse_ply(data) if fmt == "ply" else parse_obj(data.decode("ascii"))

    def test_triangles_are_the_quads_split(self):
        self.make("torus", "t.voxtree", 3)
        for fmt in ("ply", "obj"):
            for extra in ([], ["--all-cubes"], ["--place", "2,0,0,0,2,0,0,0,2,1,0,0"]):
                with self.subTest(fmt=fmt, extra=extra):
                    quads_out = self.ok("export", "t.voxtree", "q." + fmt, "--quads", *extra)
                    out = self.ok("export", "t.voxtree", "t." + fmt, *extra)
                    qv, quads = self.parse(fmt, "q." + fmt)
                    tv, triangles = self.parse(fmt, "t." + fmt)
                    self.assertEqual(tv, qv)
                    self.assertTrue(quads and all(len(q) == 4 for q in quads))
                    self.assertEqual(triangles, [t for q in quads
                                                 for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3]))])
                    self.assertIn("as %d triangles" % len(triangles), out)
                    self.assertNotIn("triangles", quads_out)
                    # STL's triangles are the same ones, corner for corner.
                    if fmt == "ply":
                        self.ok("export", "t.voxtree", "t.stl", *extra)
                        _, stl = parse_stl(read(self.path("t.stl")))
                        self.assertEqual([tuple(tv[i] for i in t) for t in triangles], stl)

    def test_quads_are_refused_for_stl(self):
        self.make("box", "b.voxtree", 2)
        r = self.fails(1, "export", "b.voxtree", "b.stl", "--quads")
        self.assertIn("--quads: binary STL holds triangles only", r.stderr)

    def test_assimp_reads_each_format(self):
        self.make("torus", "t.voxtree", 3)
        for fmt in ("ply", "obj", "stl"):
            for extra in ([], ["--all-cubes"]):
                with self.subTest(fmt=fmt, extra=extra):
                    out = self.ok("export", "t.voxtree", "t." + fmt, *extra)
                    triangles = int(re.search(r"as (\d+) triangles", out).group(1))
                    back = self.ok("import", "t." + fmt, "back.voxtree", "--depth", 3)
                    self.assertIn(", %d triangles -> " % triangles, back)


class MessageStyle(ToolTest):
    """Counts read as words do (one of a thing is singular) and numbers as
    %g prints them, whatever their size."""

    def test_counts_of_one_are_singular(self):
        write(self.path("tri.stl"), b"solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n"
              b"vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n")
        self.make("box", "one.voxtree", 0)
        self.make("box", "box.voxtree", 2)
        # One cell 0.5 beyond the other along x: one pair within 1 of each other.
        self.make("box", "far.voxtree", 0, "--center", "2.5,0,0")
        with open(self.path("two.csv"), "w") as f:
            f.write("1,0,0,0,1,0,0,0,1,0,0,0\n1,0,0,0,1,0,0,0,1,-0.2,0,0\n")
        with open(self.path("one.csv"), "w") as f:
            f.write("1,0,0,0,1,0,0,0,1,0,0,0\n")
        pair = ["one.voxtree", "far.voxtree"]
        for args, singular, plural in [
            (["make", "box", "m.voxtree", "--depth", 0], ", 1 leaf cell of half size 1,", "cells"),
            (["check", *pair, "--clearance", 1, "--report", "c.ply"],
             "c.ply: 1 pair of cells in contact, 1 cell of A and 1 of B", "pairs"),
            (["path", *pair, "--path", "two.csv", "--clearance", 0.6, "--report", "p.ply"],
             "\n1 pair of cells within ", "pairs"),
            (["path", *pair, "--path", "two.csv", "--clearance", 0.6, "--report", "p.ply"],
             "\np.ply: 1 cell of A and 1 of B as cubes", "cells"),
            (["path", *pair, "--path", "two.csv", "--clearance", 0.6],
             "\n1 distance query over 2 keyframes\n", "queries"),
            (["path", *pair, "--path", "one.csv"], " over 1 keyframe\n", "keyframes"),
            (["render", "one.voxtree", "o.png", "--size", 16], ", view iso, 1 leaf cell, ", "cells"),
            (["render", *pair, "o.png", "--size", 16, "--contacts", "--clearance", 1],
             " drawn, 1 pair of cells within 1 (", "pairs"),
            (["import", "tri.stl", "t.voxtree", "--depth", 2], "1 triangle ->", "triangles"),
            (["export", "one.voxtree", "one.stl"], "boundary of 1 leaf cell (", "cells"),
            (["export", "one.voxtree", "one.ply", "--all-cubes"], ": 1 cube (", "cubes"),
            (["export", "box.voxtree", "box.ply", "--all-cubes"], ": 8 cubes (", None),
            (["export", "one.voxtree", "one.bt"], ": 1 cell as 1 occupied OctoMap leaf of",
             "leaves"),
            (["import", "one.bt", "back.voxtree"], "1 occupied leaf -> 1 cell,", "cells"),
        ]:
            with self.subTest(args=args):
                out = self.ok(*args)
                self.assertIn(singular, out)
                if plural:
                    self.assertNotIn(" 1 " + plural, out)

    def test_refusals_count_in_words(self):
        self.make("box", "box.voxtree", 2)
        # Three triangles on one edge: a fin, its six other edges open.
        write(self.path("fin.stl"), b"solid f\n" + b"".join(
            b"facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex %s\n"
            b"endloop\nendfacet\n" % corner for corner in [b"0 1 0", b"0 0 1", b"0 -1 0"])
            + b"endsolid f\n")
        for code, args, said in [
            (1, ["check", "box.voxtree", "box.voxtree", "--place-b", "5"],
             "korviz: --place-b: expected 12 numbers separated by commas, got 1 field in '5'\n"),
            (2, ["import", "fin.stl", "f.voxtree", "--solid", "--depth", 2],
             ", and this one has 6 open edges and 1 edge shared by more than two triangles ("),
        ]:
            with self.subTest(args=args):
                self.assertIn(said, self.fails(code, *args).stderr)

    def test_options_read_back_as_given(self):
        """A float option is echoed as the shortest text that reads back as
        it (0.6, not 0.600000024)."""
        self.make("box", "one.voxtree", 0)
        self.make("box", "far.voxtree", 0, "--center", "2.5,0,0")
        with open(self.path("two.csv"), "w") as f:
            f.write("1,0,0,0,1,0,0,0,1,0,0,0\n1,0,0,0,1,0,0,0,1,-0.2,0,0\n")
        pair = ["one.voxtree", "far.voxtree"]
        for args, said in [
            (["check", *pair, "--poses", "two.csv", "--clearance", 0.6, "--output", "a.csv"],
             "a.csv: 2 answers, 2 within the clearance 0.6\n"),
            (["distance", *pair, "--limit", 0.3], "distance above 0.3 (at least "),
            (["distance", *pair, "--poses", "two.csv", "--limit", 0.3, "--output", "d.csv"],
             ", 1 above the limit 0.3\n"),
            (["path", *pair, "--path", "two.csv", "--clearance", 0.6, "--tolerance", 0.2],
             "come within 0.6 at time 0 (keyframe 0 + 0), clear before it (to within the "
             "tolerance 0.2)\na pair of cells within 0.6 at time"),
            (["path", *pair, "--path", "two.csv", "--clearance", 0.6, "--tolerance", 0.2],
             "\n1 pair of cells within 0.8 there\n"),
            (["path", *pair, "--path", "two.csv", "--clearance", 0.3],
             "clear: every pair of cells stays farther apart than 0.3 along the path\n"),
        ]:
            with self.subTest(args=args):
                self.assertIn(said, self.ok(*args))

    def test_export_names_every_kind_of_output(self):
        self.make("box", "b.voxtree", 2)
        r = self.fails(1, "export", "b.voxtree", "x.off")
        self.assertEqual(r.stderr, "korviz: x.off: the mesh file must end in .ply, .obj or .stl "
                         "(or .bt or .ot for an OctoMap tree)\n")

    def test_sizes_print_in_g_format(self):
        write(self.path("tri.stl"), b"solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n"
              b"vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n")
        for size in ["1e-30", "2.5e-09", "1.25e-07"]:
            with self.subTest(size=size):
                r = self.fails(1, "import", "tri.stl", "t.voxtree", "--cell-size", size)
                self.assertIn("cells no larger than %s need a depth above 21" % size, r.stderr)


class BadArguments(ToolTest):
    def test_each_is_refused_before_anything_is_written(self):
        self.make("box", "b.voxtree", 3)
        cases = [
            ("no subcommand", []),
            ("unknown subcommand", ["frobnicate"]),
            ("unknown shape", ["make", "cube", "x.voxtree", "--depth", 2]),
            ("missing depth", ["make", "sphere", "x.voxtree"]),
            ("depth too large", ["make", "sphere", "x.voxtree", "--depth", 11]),
            ("depth not a number", ["make", "sphere", "x.voxtree", "--depth", "two"]),
            ("center of two values", ["make", "sphere", "x.voxtree", "--depth", 2, "--center", "1,2"]),
            ("half size of 0", ["make", "sphere", "x.voxtree", "--depth", 2, "--half-size", 0]),
            ("output not .voxtree", ["make", "sphere", "x.vox", "--depth", 2]),
            ("missing budget", ["truncate", "b.voxtree", "x.voxtree"]),
            ("negative budget", ["truncate", "b.voxtree", "x.voxtree", "--max-bytes", -1]),
            ("budget above 32 bits", ["truncate", "b.voxtree", "x.voxtree", "--max-bytes", 2**32]),
            ("truncate to a mesh name", ["truncate", "b.voxtree", "x.ply", "--max-bytes", 40]),
            ("placement of 11 floats", ["check", "b.voxtree", "b.voxtree", "--place-b", "1,0,0,0,1,0,0,0,1,0,0"]),
            ("placement not numbers", ["check", "b.voxtree", "b.voxtree", "--place-a", ",".join("x" * 12)]),
            ("clearance not a number", ["check", "b.voxtree", "b.voxtree", "--clearance", "far"]),
            ("missing second tree", ["check", "b.voxtree"]),
            ("mesh of unknown kind", ["export", "b.voxtree", "x.off"]),
            ("mesh to standard output without a format", ["export", "b.voxtree", "-"]),
            ("unknown mesh format", ["export", "b.voxtree", "x.ply", "--format", "off"]),
            ("extra argument", ["info", "b.voxtree", "more"]),
            ("unknown option", ["demo", "--fast"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                r = self.fails(1, *args)
                # In one voice: every line of the message is the tool's.
                for line in r.stderr.splitlines():
                    self.assertTrue(line.startswith("korviz: "), r.stderr)

    def test_command_line_parser_texts_are_wrapped_in_ours(self):
        """The parser's own words are kept, prefixed, and followed by where to
        read more for the subcommand at hand."""
        for args, text, command in [
            (["make", "sphere", "x.voxtree", "--depth", 11], "--depth: Value 11 not in range 0 to 10",
             "korviz make"),
            (["make", "sphere", "x.voxtree", "--depth", 2, "--frob"],
             "The following argument was not expected: --frob", "korviz make"),
            (["check", "x.voxtree"], "B is required", "korviz check"),
            (["make", "cube", "x.voxtree", "--depth", 2],
             "SHAPE: cube not in {sphere,shell,box,torus,terrain}", "korviz make"),
            (["truncate", "a.voxtree", "b.voxtree", "--max-bytes", -1],
             "Could not convert: --max-bytes = -1", "korviz truncate"),
            (["--frob"], "A subcommand is required", "korviz"),
        ]:
            with self.subTest(args=args):
                r = self.fails(1, *args)
                self.assertEqual(r.stderr, "korviz: %s\nkorviz: %s --help tells more\n"
                                 % (text, command))

    def test_counts_take_digits_only(self):
        """A sign or a fraction in a count is refused in our words, not wrapped
        round to 2^64 - 1 (--seed -1 made a terrain of seed 18446744073709551615)
        nor called out of range."""
        self.make("box", "b.voxtree", 2)
        with open(self.path("p.csv"), "w") as f:
            f.write("1,0,0,0,1,0,0,0,1,0,0,0\n1,0,0,0,1,0,0,0,1,0.1,0,0\n")
        pair = ["b.voxtree", "b.voxtree"]
        for option, value, args in [
            ("--seed", "-1", ["make", "terrain", "t.voxtree", "--depth", 2]),
            ("--depth", "abc", ["make", "sphere", "t.voxtree"]),
            ("--depth", "1.5", ["make", "sphere", "t.voxtree"]),
            ("--max-contacts", "-1", ["check", *pair, "--report", "c.ply"]),
            ("--max-contacts", "-1", ["path", *pair, "--path", "p.csv", "--report", "c.ply"]),
            ("--max-steps", "-1", ["path", *pair, "--path", "p.csv"]),
            ("--max-contacts", "-1", ["render", *pair, "o.png", "--contacts"]),
            ("--size", "1.5", ["render", "b.voxtree", "o.png"]),
            ("--threads", "-2", ["render", "b.voxtree", "o.png"]),
            ("--threads", "-2", ["check", *pair, "--poses", "p.csv"]),
            ("--max-contacts", "-1", ["view", *pair, "--contacts", "-o", "s.html"]),
            ("--max-faces", "+7", ["view", "b.voxtree", "-o", "s.html"]),
        ]:
            with self.subTest(option=option, value=value, command=args[0]):
                r = self.fails(1, *args, option, value)
                self.assertEqual(r.stderr, "korviz: %s: '%s' is not a whole number (0 or more, "
                                 "digits only)\nkorviz: korviz %s --help tells more\n"
                                 % (option, value, args[0]))

    def test_help_on_every_subcommand(self):
        for sub in [[], ["info"], ["make"], ["truncate"], ["check"], ["export"], ["import"], ["render"],
                    ["demo"]]:
            with self.subTest(sub=sub):
                out = self.ok(*sub, "--help")
                self.assertIn("Usage: korviz", out)
                self.assertIn("Exit status: 0 when the command ran", out)
        self.assertEqual(self.files(), [])

# Import: real files from Debian's assimp-testmodels, and OctoMap trees made
# by liboctomap (the make_octomap helper next to this script).
MODELS = "/usr/share/assimp/models"


def model(relative):
    path = os.path.join(MODELS, relative)
    if not os.path.isfile(path):
        raise unittest.SkipTest("%s is missing (Debian package assimp-testmodels)" % path)
    return path


class Import(ToolTest):
    def summary(self, out):
        m = re.search(r"-> (\d+) (?:solid )?cells, depth (\d+), .* (\d+) bytes", out)
        self.assertIsNotNone(m, out)
        return int(m.group(1)), int(m.group(2)), int(m.group(3))

    def test_meshes_in_every_format_import_with_their_triangles(self):
        # (file, triangles): small models nobody here wrote.
        cases = [("STL/Spider_binary.stl", 1368), ("STL/Spider_ascii.stl", 1368),
                 ("STL/Wuson.stl", 3732), ("OBJ/box.obj", 12), ("PLY/cube.ply", 12),
                 ("OFF/Cube.off", 12), ("glTF2/BoxTextured-glTF/BoxTextured.gltf", 12)]
        for relative, triangles in cases:
            with self.subTest(model=relative):
                out = self.ok("import", model(relative), "m.voxtree", "--depth", 5)
                stream = read(self.path("m.voxtree"))
                self.assertIn("mesh", out)
                self.assertIn("%d triangles" % triangles, out)
                cells, depth, size = self.summary(out)
                self.assertEqual((depth, size, stream[23]), (5, len(stream), 5))
                self.assertEqual(cells, leaf_cells(stream))
                self.assertGreater(cells, 0)
                self.ok("info", "m.voxtree")

    def test_one_model_in_two_formats_gives_one_tree(self):
        # The same spider as binary and ASCII STL, and the same unit cube as
        # OBJ, OFF and glTF: the same cells on the same fitted grid.
        spiders = [read(self.path(n)) for n in ("a.voxtree", "b.voxtree")
                   if self.ok("import", model("STL/Spider_%s.stl" % n[0].replace("a", "ascii")
                                              .replace("b", "binary")), n, "--depth", 6)]
        self.assertEqual(spiders[0], spiders[1])
        cubes = []
        for relative in ["OBJ/box.obj", "OFF/Cube.off", "glTF2/BoxTextured-glTF/BoxTextured.gltf"]:
            self.ok("import", model(relative), "c.voxtree", "--depth", 4)
            cubes.append(read(self.path("c.voxtree")))
        self.assertEqual(len(set(cubes)), 1)

    def test_a_surface_on_a_fixed_grid_touches_the_expected_cells(self):
        # The unit cube [-0.5, 0.5]^3 on the root of half size 1 at depth 2:
        # its faces lie on the planes between cells, so every cell touches it
        # (closed cubes) - all 64; at depth 3 the outer shell of cells
        # touches nothing.
        self.ok("import", model("OBJ/box.obj"), "c.voxtree", "--depth", 2, "--center", "0,0,0",
                "--half-size", 1)
        self.assertEqual(leaf_cells(read(self.path("c.voxtree"))), 64)
        self.ok("import", model("OBJ/box.obj"), "c.voxtree", "--depth", 3, "--center", "0,0,0",
                "--half-size", 1)
        cells = cells_of(read(self.path("c.voxtree")))
        expected = {(x, y, z) for x in range(1, 7) for y in range(1, 7) for z in range(1, 7)
                    if min(x, y, z) in (1, 2) or max(x, y, z) in (5, 6)}
        self.assertEqual(cells, expected)
        # Moved by a quarter cell along x, the faces at x = -0.5, 0.5 move
        # into cells 2 and 6 only.
        self.ok("import", model("OBJ/box.obj"), "c.voxtree", "--depth", 3, "--center", "0,0,0",
                "--half-size", 1, "--place", "1,0,0,0,1,0,0,0,1,0.0625,0,0")
        moved = cells_of(read(self.path("c.voxtree")))
        self.assertEqual({x for x, y, z in moved}, {2, 3, 4, 5, 6})

    def test_solid_fills_closed_meshes_and_refuses_open_ones(self):
        out = self.ok("import", model("OBJ/box.obj"), "s.voxtree", "--depth", 3, "--solid")
        self.assertIn("closed", out)
        self.assertEqual(leaf_cells(read(self.path("s.voxtree"))), 512)
        r = self.fails(2, "import", model("STL/sphereWithHole.stl"), "s.voxtree", "--solid")
        self.assertIn("9 open edges", r.stderr)
        self.ok("import", model("STL/sphereWithHole.stl"), "s.voxtree", "--solid", "--force",
                "--depth", 5)
        surface = self.ok("import", model("STL/sphereWithHole.stl"), "t.voxtree", "--depth", 5)
        self.assertGreater(leaf_cells(read(self.path("s.voxtree"))),
                           leaf_cells(read(self.path("t.voxtree"))))

    def test_refusals_name_the_flags_to_change(self):
        # The library's words for parameters become the tool's flags.
        write(self.path("p.xyz"), b"0.1 0.2 0.3\n")
        self.ok("import", "p.xyz", "deep.voxtree", "--depth", 14)
        self.ok("make", "sphere", "a.voxtree", "--depth", 3)
        self.ok("export", "a.voxtree", "a.bt")
        hole = model("STL/sphereWithHole.stl")
        for code, args, message in [
            (2, [hole, "s.voxtree", "--solid"],
             hole + ": --solid needs a closed mesh, and this one has 9 open edges and 0 edges "
             "shared by more than two triangles (after welding equal vertices); --force fills it "
             "anyway, by ray parity"),
            (1, ["p.xyz", "s.voxtree", "--solid"],
             "p.xyz: --solid needs a mesh; this file has points only"),
            (1, ["a.bt", "s.voxtree", "--solid"], "--solid applies to meshes"),
            (1, ["a.bt", "s.voxtree", "--place", "1,0,0,0,1,0,0,0,1,0,0,0"],
             "--place applies to meshes and point clouds, not OctoMap trees"),
            (1, ["p.xyz", "s.voxtree", "--depth", 3, "--cell-size", 0.1],
             "give --depth or --cell-size, not both"),
            (1, ["p.xyz", "s.voxtree", "--center", "0,0,0"],
             "give --center and --half-size together (or neither, to fit)"),
            (1, ["p.xyz", "s.voxtree", "--depth", 22], "--depth: at most 21"),
            (1, ["p.xyz", "s.voxtree", "--center", "0,0,0", "--half-size", 0],
             "--half-size: must be positive"),
        ]:
            with self.subTest(args=args):
                r = self.fails(code, "import", *args)
                self.assertEqual(r.stderr, "korviz: " + message + "\n")
        r = self.fails(1, "export", "deep.voxtree", "deep.ply")
        self.assertEqual(r.stderr, "korviz: the boundary of a tree of 14 levels is not exported: "
                         "the sweep holds planes of 2^L x 2^L cells, up to 13 levels "
                         "(--all-cubes has no such limit)\n")

    def test_point_clouds_occupy_the_cells_whose_closed_cubes_hold_them(self):
        out = self.ok("import", model("PLY/points.ply"), "p.voxtree", "--depth", 3)
        self.assertIn("point cloud", out)
        self.assertIn("4 points", out)
        # Points in cell middles, on a face, on an edge and on a corner of
        # the grid of half size 1 at depth 2 (cell edge 0.5).
        write(self.path("p.xyz"), b"# x y z\n-0.75 -0.75 -0.75\n0.25,0.25,0.25 200 10 10\n"
              b"\n0.5 -0.25 -0.25\n0 0.75 0.5\n-0.5 -0.5 -0.5\n")
        self.ok("import", "p.xyz", "p.voxtree", "--depth", 2, "--center", "0,0,0",
                "--half-size", 1)
        got = cells_of(read(self.path("p.voxtree")))

        def holding(p):
            spans = [[c for c in range(4) if -1 + 0.5 * c <= v <= -1 + 0.5 * (c + 1)] for v in p]
            return {(x, y, z) for x in spans[0] for y in spans[1] for z in spans[2]}
        expected = set()
        for p in [(-0.75, -0.75, -0.75), (0.25, 0.25, 0.25), (0.5, -0.25, -0.25), (0, 0.75, 0.5),
                  (-0.5, -0.5, -0.5)]:
            expected |= holding(p)
        self.assertEqual(got, expected)
        write(self.path("bad.xyz"), b"1 2 3\n1 nan 3\n")
        r = self.fails(2, "import", "bad.xyz", "b.voxtree")
        self.assertIn("line 2", r.stderr)

    def test_grid_options(self):
        out = self.ok("import", model("OBJ/box.obj"), "g.voxtree", "--cell-size", 0.1)
        stream = read(self.path("g.voxtree"))
        half = struct.unpack_from("<f", stream, 19)[0]
        depth = stream[23]
        self.assertLessEqual(2 * half / 2 ** depth, 0.1)
        self.assertGreater(2 * half / 2 ** (depth - 1), 0.1)
        # Fitted: the smallest cube around the box, a little larger.
        self.assertGreater(half, 0.5)
        self.assertLess(half, 0.501)
        r = run("import", model("OBJ/box.obj"), "w.voxtree", "--depth", 8, "--center",
                "1234.5678,0,0", "--half-size", 0.01, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("below the spacing of floats", r.stderr)
        for args in [["--depth", 3, "--cell-size", 0.1], ["--center", "0,0,0"],
                     ["--half-size", "nan", "--center", "0,0,0"], ["--cell-size", "0"],
                     ["--depth", 22], ["--force"]]:
            with self.subTest(args=args):
                self.fails(1, "import", model("OBJ/box.obj"), "x.voxtree", *args)

    def test_standard_output_holds_the_stream_and_the_summary_goes_to_standard_error(self):
        self.ok("import", model("OBJ/box.obj"), "f.voxtree", "--depth", 4)
        r = subprocess.run([KORVIZ, "import", model("OBJ/box.obj"), "-", "--depth", "4"],
                           cwd=self.dir, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, read(self.path("f.voxtree")))
        self.assertIn(b"triangles", r.stderr)

    def test_bad_inputs_name_the_file_and_write_nothing(self):
        r = self.fails(2, "import",
                       model("glTF2/BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb"),
                       "x.voxtree")
        self.assertIn("not finite", r.stderr)
        write(self.path("junk.stl"), b"this is no mesh at all\n")
        r = self.fails(2, "import", "junk.stl", "x.voxtree")
        self.assertIn("junk.stl", r.stderr)
        self.fails(1, "import", "missing.obj", "x.voxtree")
        self.fails(1, "import", self.dir, "x.voxtree")
        self.fails(1, "import", model("OBJ/box.obj"), "x.ply")


def ply_text(vertices, faces, declared=None, header_faces=None):
    """An ASCII PLY of float vertices and int face lists; `declared` and
    `header_faces` override the counts its header states."""
    head = ["ply", "format ascii 1.0",
            "element vertex %d" % (len(vertices) if declared is None else declared),
            "property float x", "property float y", "property float z",
            "element face %d" % (len(faces) if header_faces is None else header_faces),
            "property list uchar int vertex_indices", "end_header"]
    body = ["%r %r %r" % v for v in vertices] + [" ".join(map(str, [len(f), *f])) for f in faces]
    return ("\n".join(head + body) + "\n").encode()


def ply_binary(vertices, faces, declared=None, big=False):
    order = ">" if big else "<"
    head = ("ply\nformat binary_%s_endian 1.0\nelement vertex %d\nproperty float x\n"
            "property float y\nproperty float z\nelement face %d\n"
            "property list uchar int vertex_indices\nend_header\n"
            % ("big" if big else "little", len(vertices) if declared is None else declared,
               len(faces))).encode()
    body = b"".join(struct.pack(order + "3f", *v) for v in vertices)
    body += b"".join(struct.pack(order + "B%di" % len(f), len(f), *f) for f in faces)
    return head + body


def off_text(vertices, faces, counts=None):
    nv, nf = (len(vertices), len(faces)) if counts is None else counts
    lines = ["OFF", "%d %d 0" % (nv, nf)] + ["%r %r %r" % v for v in vertices]
    lines += [" ".join(map(str, [len(f), *f])) for f in faces]
    return ("\n".join(lines) + "\n").encode()


def glb(json_text, declared=None):
    chunk = json_text.encode()
    chunk += b" " * (-len(chunk) % 4)
    length = 12 + 8 + len(chunk)
    return (struct.pack("<4sII", b"glTF", 2, length if declared is None else declared)
            + struct.pack("<II", len(chunk), 0x4E4F534A) + chunk)


def stl_binary(triangles, declared=None):
    body = b"".join(struct.pack("<12fH", 0, 0, 0, *[c for v in t for c in v], 0) for t in triangles)
    return b"\0" * 80 + struct.pack("<I", len(triangles) if declared is None else declared) + body


TRIANGLE = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]


class MalformedImports(ToolTest):
    """Files whose contents disagree with what they declare: each is refused
    with exit status 2, its name, what is wrong and where, and no output;
    the same file made consistent is accepted (so the refusal is the fault's)."""

    CASES = [
        # (file name, good bytes, bad bytes, what the message says)
        ("index-99.ply", ply_text(TRIANGLE, [(0, 1, 2)]), ply_text(TRIANGLE, [(0, 1, 99)]),
         r"face 0 uses vertex 99, but the file has 3 vertices \(line 13\)"),
        ("index-negative.ply", ply_text(TRIANGLE, [(0, 1, 2)]), ply_text(TRIANGLE, [(0, 1, -5)]),
         r"face 0 uses vertex -5, but the file has 3 vertices \(line 13\)"),
        ("index-3.ply", ply_text(TRIANGLE, [(2, 1, 0)]), ply_text(TRIANGLE, [(3, 1, 0)]),
         r"face 0 uses vertex 3, but the file has 3 vertices \(line 13\)"),
        ("index-one-vertex.ply", ply_text([(0.0, 0.0, 0.0)], [(0, 0, 0)]),
         ply_text([(0.0, 0.0, 0.0)], [(0, 0, 1)]),
         r"face 0 uses vertex 1, but the file has 1 vertex \(line 11\)"),
        ("index-one-vertex.off", off_text([(0.0, 0.0, 0.0)], [(0, 0, 0)]),
         off_text([(0.0, 0.0, 0.0)], [(0, 0, 1)]),
         r"face 0 uses vertex 1, but the file has 1 vertex \(line 4\)"),
        ("counts-ascii.ply", ply_text(TRIANGLE, [(0, 1, 2)]),
         ply_text(TRIANGLE, [(0, 1, 2)], declared=100),
         r"element vertex declares 100 items, but the file ends after 4 items"),
        ("faces-ascii.ply", ply_text(TRIANGLE, [(0, 1, 2)]),
         ply_text(TRIANGLE, [(0, 1, 2)], header_faces=2),
         r"element face declares 2 items, but the file ends after 1 item\b"),
        ("counts-binary.ply", ply_binary(TRIANGLE, [(0, 1, 2)]),
         ply_binary(TRIANGLE, [(0, 1, 2)], declared=100),
         r"element vertex declares 100 items, but the file ends in item 4 \(byte \d+\)"),
        ("index-binary.ply", ply_binary(TRIANGLE, [(0, 1, 2)], big=True),
         ply_binary(TRIANGLE, [(0, 1, 7)], big=True),
         r"face 0 uses vertex 7, but the file has 3 vertices \(byte \d+\)"),
        ("count-beyond-size.ply", ply_binary(TRIANGLE, [(0, 1, 2)]),
         ply_binary(TRIANGLE, [(0, 1, 2)], declared=4000000000),
         r"element vertex declares 4000000000 items, more than the file's \d+ bytes \(header line 3\)"),
        ("counts.off", off_text(TRIANGLE, [(0, 1, 2)]),
         off_text(TRIANGLE, [(0, 1, 2)], counts=(3, 5)),
         r"declares 5 faces, but the file ends after 1\b"),
        ("vertices.off", off_text(TRIANGLE, [(0, 1, 2)]),
         off_text(TRIANGLE, [(0, 1, 2)], counts=(7, 1)),
         r"declares 7 vertices, but the file ends after 4\b"),
        ("index-7.off", off_text(TRIANGLE, [(0, 1, 2)]), off_text(TRIANGLE, [(0, 1, 7)]),
         r"face 0 uses vertex 7, but the file has 3 vertices \(line 6\)"),
        # Assimp's text readers end at a NUL byte, the check would read on.
        ("nul.off", off_text(TRIANGLE, [(0, 1, 2)]),
         off_text(TRIANGLE, [(0, 1, 2)]).replace(b"1.0 0.0 0.0", b"1.0 0.0 0.0\0\0"),
         r"a NUL byte in a text file \(byte 33\)"),
        ("short-face.off", off_text(TRIANGLE, [(0, 1, 2)]),
         off_text(TRIANGLE, [(0, 1, 2)]).replace(b"3 0 1 2", b"4 0 1 2"),
         r"face 0 declares 4 vertices, and its line holds fewer \(line 6\)"),
        ("length.glb", None, glb('{"asset":{"version":"2.0"}}', declared=0xFFFFFFFF),
         r"the binary glTF header declares 4294967295 bytes, and the file holds 48 \(byte 8\)"),
        ("chunk.glb", None,
         struct.pack("<4sII", b"glTF", 2, 24) + struct.pack("<II", 1000, 0x4E4F534A) + b"{}  ",
         r"a binary glTF chunk declares 1000 bytes, beyond the file's end \(byte 12\)"),
        ("triangles.stl", stl_binary([TRIANGLE]), stl_binary([TRIANGLE], declared=1000),
         r"the binary STL header declares 1000 triangles, 50084 bytes, and the file holds 134 \(byte 80\)"),
    ]

    def test_each_inconsistent_file_is_refused_naming_the_fault_and_where(self):
        for name, good, bad, message in self.CASES:
            with self.subTest(file=name):
                if good is not None:
                    write(self.path(name), good)
                    self.ok("import", name, "good.voxtree", "--depth", 2)
                    os.remove(self.path("good.voxtree"))
                write(self.path(name), bad)
                r = self.fails(2, "import", name, "x.voxtree", "--depth", 2)
                self.assertRegex(r.stderr, "^korviz: " + re.escape(name) + ": " + message + "\n$")
                os.remove(self.path(name))

    def test_a_number_beyond_floats_is_the_same_refusal_in_every_format(self):
        big = [(0.0, 0.0, 0.0), (1e39, 0.0, 0.0), (0.0, 1.0, 0.0)]
        files = {
            "big.xyz": "".join("%r %r %r\n" % v for v in big).encode(),
            "big.obj": ("".join("v %r %r %r\n" % v for v in big) + "f 1 2 3\n").encode(),
            "big.off": off_text(big, [(0, 1, 2)]),
            "big.ply": ply_text(big, [(0, 1, 2)]),
            "big.stl": ("solid t\nfacet normal 0 0 1\nouter loop\n"
                        + "".join("vertex %r %r %r\n" % v for v in big)
                        + "endloop\nendfacet\nendsolid t\n").encode(),
        }
        for name, data in files.items():
            with self.subTest(file=name):
                write(self.path(name), data)
                r = self.fails(2, "import", name, "x.voxtree", "--depth", 2)
                self.assertRegex(r.stderr, r"^korviz: %s: (line 2: expected three finite numbers"
                                 r"|vertex 1 of mesh 0 is not finite)" % re.escape(name))
                os.remove(self.path(name))

    def test_devices_and_endless_inputs_are_refused_from_their_first_bytes(self):
        if not os.path.exists("/dev/zero"):
            self.skipTest("no /dev/zero")
        for name, message in [("zero.xyz", "not a text file: a NUL byte at offset 0"),
                              ("zero.bt", "not an OctoMap file"),
                              ("zero.stl", "not a mesh: its first 65536 bytes are all zero"),
                              ("zero.ply", "not a mesh: its first 65536 bytes are all zero")]:
            with self.subTest(file=name):
                os.symlink("/dev/zero", self.path(name))
                r = subprocess.run([KORVIZ, "import", name, "x.voxtree"], cwd=self.dir,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(name + ": " + message, r.stderr)
                self.assertFalse(os.path.exists(self.path("x.voxtree")))
        r = subprocess.run([KORVIZ, "info", "/dev/zero"], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr, "korviz: /dev/zero: not a voxel tree stream: bad magic at offset 0\n")

    def test_repeated_points_give_the_cells_of_one_and_do_not_run_away(self):
        write(self.path("one.xyz"), b"1.5 2.5 3.5\n")
        write(self.path("many.xyz"), b"1.5 2.5 3.5\n" * 1000)
        grid = ["--center", "1.5,2.5,3.5", "--half-size", "0.004", "--depth", "21"]
        r = subprocess.run([KORVIZ, "import", "many.xyz", "many.voxtree", *grid], cwd=self.dir,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        subprocess.run([KORVIZ, "import", "one.xyz", "one.voxtree", *grid], cwd=self.dir,
                       check=True, capture_output=True, timeout=60)
        self.assertEqual(read(self.path("many.voxtree")), read(self.path("one.voxtree")))
        self.assertIn("1000 points", r.stdout)


class ImportBudget(ToolTest):
    """An import that may occupy more cells than --max-cells is refused before
    it runs, naming its estimate and the option; within budget it runs."""

    def test_refused_before_voxelising_with_the_estimate_and_the_option(self):
        write(self.path("t.ply"), ply_text(TRIANGLE, [(0, 1, 2)]))
        write(self.path("p.xyz"), b"0 0 0\n1 1 1\n0.5 0.25 0\n")
        self.make("sphere", "s.voxtree", 4)
        self.ok("export", "s.voxtree", "s.bt")
        grid = ["--center", "0.5,0.5,0.5", "--half-size", "1"]
        for name, extra, budget in [("t.ply", grid + ["--depth", "6"], 1000),
                                    ("t.ply", grid + ["--depth", "4", "--solid", "--force"], 100),
                                    ("p.xyz", grid + ["--depth", "5"], 20),
                                    ("s.bt", [], 100),
                                    ("s.bt", ["--center", "0,0,0", "--half-size", "1.5",
                                              "--depth", "6"], 100)]:
            with self.subTest(file=name, options=extra):
                r = self.fails(1, "import", name, "x.voxtree", "--max-cells", budget, *extra)
                m = re.fullmatch(r"korviz: %s: this import may occupy up to about ([0-9.e+]+) "
                                 r"cells \(a stream of up to about [0-9.e+]+ bytes\), beyond the "
                                 r"budget of [0-9.e+]+ cells; a coarser grid costs less, or raise "
                                 r"the budget with --max-cells\n" % re.escape(name), r.stderr)
                self.assertIsNotNone(m, r.stderr)
                estimate = float(m.group(1))
                # Raised to the estimate, the same import runs, and occupies
                # no more cells than estimated.
                out = self.ok("import", name, "x.voxtree", "--max-cells", int(estimate * 1.01) + 1,
                              *extra)
                cells = int(re.search(r"-> (\d+) (?:solid )?cells", out).group(1))
                self.assertLessEqual(cells, estimate * 1.01)
                self.assertGreater(cells, budget)
                os.remove(self.path("x.voxtree"))
        for bad in ["-3", "0", "1e9", "12x"]:
            r = self.fails(1, "import", "t.ply", "x.voxtree", "--max-cells", bad)
            self.assertIn("--max-cells: %s is not a positive whole number" % bad, r.stderr)

    def test_a_deep_import_is_refused_at_once(self):
        r = subprocess.run([KORVIZ, "import", model("STL/Wuson.stl"), "w21.voxtree", "--depth", "21"],
                           cwd=self.dir, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("beyond the budget of 1.07e+09 cells", r.stderr)
        self.assertEqual(self.files(), [])


class ImportOctoMap(ToolTest):
    def helper(self):
        path = os.environ.get("KORVIZ_OCTOMAP_HELPER", "")
        if not path or not os.path.isfile(path):
            self.skipTest("no make_octomap helper (liboctomap missing at build time)")
        return path

    def test_trees_made_by_liboctomap_import_leaf_for_leaf(self):
        for name in ["map.bt", "map.ot"]:
            with self.subTest(file=name):
                r = subprocess.run([self.helper(), self.path(name)], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                keys = {tuple(map(int, line.split())) for line in r.stdout.splitlines()}
                self.assertEqual(len(keys), 515)
                out = self.ok("import", name, "m.voxtree")
                stream = read(self.path("m.voxtree"))
                # The key grid: centered at the origin, half size 2^15 cells.
                self.assertEqual(struct.unpack_from("<4f", stream, 7),
                                 (0.0, 0.0, 0.0, f32(0.05 * 32768)))
                self.assertEqual(stream[23], 16)
                self.assertEqual(cells_of(stream), keys)
                # The pruned block counts as one leaf read.
                self.assertIn("4 occupied leaves", out)

    def test_export_then_import_gives_back_the_same_stream(self):
        for shape, extra in [("sphere", []), ("terrain", ["--center", "1.3,-2,0.7",
                                                          "--half-size", 3]),
                             ("torus", ["--half-size", "0.37"])]:
            for ext in ["bt", "ot"]:
                with self.subTest(shape=shape, format=ext):
                    original = self.make(shape, "a.voxtree", 6, *extra)
                    out = self.ok("export", "a.voxtree", "a." + ext)
                    self.assertIn("%d cells as " % leaf_cells(original), out)
                    # Export and import count the file's leaves alike, as a
                    # pruning of the cells on the key grid (named in the
                    # file's comment line) counts them.
                    key = re.search(rb"# korviz root .* key (\d+) (\d+) (\d+)\n",
                                    read(self.path("a." + ext)))
                    offset = [int(k) for k in key.groups()]
                    leaves = pruned_leaves({tuple(o + c for o, c in zip(offset, cell))
                                            for cell in cells_of(original)}, 16)
                    if shape == "sphere":  # solid: pruned into far fewer leaves
                        self.assertLess(2 * leaves, leaf_cells(original))
                    self.assertIn(" as %d occupied OctoMap leaves of edge" % leaves, out)
                    back = self.ok("import", "a." + ext, "b.voxtree")
                    self.assertIn(", %d occupied leaves -> %d cells," % (leaves, leaf_cells(original)),
                                  back)
                    self.assertEqual(read(self.path("b.voxtree")), original)
        self.fails(1, "export", "a.voxtree", "p.bt", "--place", "1,0,0,0,1,0,0,0,1,0,0,0")

    def test_inconsistent_trees_are_refused_before_liboctomap_reads_them(self):
        for ext in ["bt", "ot"]:
            r = subprocess.run([self.helper(), self.path("good." + ext)], capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr)
        good = {ext: read(self.path("good." + ext)) for ext in ["bt", "ot"]}
        data = {ext: good[ext].index(b"\ndata\n") + 6 for ext in good}

        def body(ext):
            return good[ext][data[ext]:]

        def head(ext):
            return good[ext][:data[ext]]

        cases = []
        for ext in ["bt", "ot"]:
            nodes = int(re.search(rb"\nsize (\d+)\n", good[ext]).group(1))
            cases += [
                (ext, "cut after data", head(ext), "the OctoMap data ends before the last of its %d nodes: the "
                 "file is cut short \\(byte %d\\)" % (nodes, data[ext])),
                (ext, "cut midway", good[ext][:data[ext] + len(body(ext)) // 2],
                 "the OctoMap data ends before the last of its %d nodes: the file is cut short"
                 % nodes),
                (ext, "a byte more", good[ext] + b"\0",
                 "1 byte after the OctoMap tree's last node \\(byte %d\\)" % len(good[ext])),
                (ext, "size one less", good[ext].replace(b"\nsize %d\n" % nodes,
                                                         b"\nsize %d\n" % (nodes - 1)),
                 "the OctoMap header declares %d nodes, and the data holds %d"
                 % (nodes - 1, nodes)),
                (ext, "another tree type", good[ext].replace(b"\nid OcTree\n",
                                                             b"\nid ColorOcTree\n"),
                 "an OctoMap tree of type ColorOcTree, not OcTree"),
                (ext, "resolution 0", re.sub(rb"\nres [^\n]*\n", b"\nres 0\n", good[ext]),
                 "the OctoMap resolution \"0\" is not a positive finite number"),
                (ext, "no data line", head(ext).replace(b"\ndata\n", b"\n"),
                 "the OctoMap header has no \"data\" line"),
            ]
        cases += [
            # Every child with children of its own: nesting without end.
            ("bt", "0xFF after the header", head("bt") + b"\xff" * 4000,
             "OctoMap nodes nested deeper than 16 levels \\(byte %d\\)" % (data["bt"] + 30)),
            ("ot", "0xFF after the header", head("ot") + b"\xff" * 4000,
             "an OctoMap node's value is not finite \\(byte %d\\)" % data["ot"]),
            ("ot", "finite values, every child present", head("ot") + b"\0\0\0\0\xff" * 4000,
             "OctoMap nodes nested deeper than 16 levels \\(byte %d\\)" % (data["ot"] + 80)),
            ("ot", "another first line", b"# Octomap OcTree fil\n" + good["ot"][22:],
             "not an OctoMap file \\(.bt or .ot\\): it begins with neither"),
        ]
        for ext, kind, bad, message in cases:
            with self.subTest(format=ext, fault=kind):
                name = kind.replace(" ", "-") + "." + ext
                write(self.path(name), bad)
                r = self.fails(2, "import", name, "x.voxtree")
                self.assertRegex(r.stderr, "^korviz: " + re.escape(name) + ": " + message)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                os.remove(self.path(name))

    def test_export_off_the_key_lattice_reads_back_through_liboctomap(self):
        # Roots whose low corner lies a fraction of a cell off the key lattice
        # (below and above half a cell, negative and positive): each cell's
        # key is the corner rounded to the nearest multiple of the edge, plus
        # the cell's index.
        for center, half, depth in [(("0.032375", "-0.0111", "0.2"), "0.37", 4),
                                    (("-1.25", "0.61", "3.3"), "0.5", 3),
                                    (("100.03", "-7.77", "0.05"), "2", 5)]:
            with self.subTest(center=center, half=half, depth=depth):
                stream = self.make("sphere", "a.voxtree", depth, "--center", ",".join(center),
                                   "--half-size", half)
                self.ok("export", "a.voxtree", "a.bt")
                r = subprocess.run([self.helper(), "--keys", self.path("a.bt")],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stdout.splitlines()
                h = f32(float(half))
                edge = 2.0 * h / 2 ** depth
                # (liboctomap writes the resolution with six digits or so)
                self.assertAlmostEqual(float(lines[0].split()[1]) / edge, 1.0, places=6)
                first = [math.floor((f32(float(c)) - h) / edge + 0.5) + 32768 for c in center]
                fractions = {round(((f32(float(c)) - h) / edge) % 1.0, 3) for c in center}
                self.assertTrue(any(0.5 < f < 1 for f in fractions), fractions)
                expected = {tuple(first[i] + cell[i] for i in range(3))
                            for cell in cells_of(stream)}
                keys = {tuple(map(int, line.split())) for line in lines[1:]}
                self.assertEqual(keys, expected)

    def test_a_tree_refit_to_another_grid_covers_every_leaf(self):
        r = subprocess.run([self.helper(), self.path("map.bt")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        keys = {tuple(map(int, line.split())) for line in r.stdout.splitlines()}
        # Each leaf is the box of its key; a cell of the new grid is occupied
        # when its cube overlaps the inside of one.
        for half, depth in [(f32(0.05 * 32768), 16), (f32(0.05 * 32768), 14), (4.0, 6)]:
            with self.subTest(half=half, depth=depth):
                self.ok("import", "map.bt", "r.voxtree", "--center", "0,0,0", "--half-size", half,
                        "--depth", depth)
                edge = 2 * half / 2 ** depth
                expected = set()
                for key in keys:
                    spans = []
                    for k in key:
                        a, b = (k - 32768) * 0.05, (k - 32767) * 0.05
                        first = max(0, math.floor((a + half) / edge))
                        last = min(2 ** depth - 1, math.ceil((b + half) / edge) - 1)
                        spans.append(range(first, last + 1))
                    expected |= {(x, y, z) for x in spans[0] for y in spans[1] for z in spans[2]}
                self.assertEqual(cells_of(read(self.path("r.voxtree"))), expected)


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        for name, value in sorted(globals().items()):
            if isinstance(value, type) and issubclass(value, ToolTest) and value is not ToolTest:
                print(name)
        sys.exit(0)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    KORVIZ = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]])
