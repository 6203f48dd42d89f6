#!/usr/bin/env python3
"""End-to-end tests of the korviz command-line tool, on small files it makes.

Usage: korviz_tool_test.py KORVIZ [unittest arguments, e.g. a class name]
       korviz_tool_test.py --list      prints the test classes, one a line

Every test works in a fresh temporary folder and checks, besides what the
command prints and its exit status, which files the folder holds afterwards:
a failing command must leave no output and no temporary file behind.
Only the Python standard library is used.
"""

import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

KORVIZ = None


def run(*args, cwd):
    return subprocess.run([KORVIZ, *map(str, args)], cwd=cwd, capture_output=True, text=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def blocks(stream):
    """(offset of the count, mask bytes) of every level block of a stream."""
    out, p = [], 24
    for _ in range(stream[23]):
        (n,) = struct.unpack_from("<I", stream, p)
        out.append((p, stream[p + 4 : p + 4 + n]))
        p += 4 + n
    return out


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

    def test_extents_of_large_trees_only_on_request(self):
        stream = self.make("sphere", "big.voxtree", 8)
        self.assertGreater(leaf_cells(stream), 1000000)
        self.assertRegex(self.ok("info", "big.voxtree"), r"extents +skipped for more than 1000000")
        self.make("sphere", "small.voxtree", 2)
        self.assertRegex(self.ok("info", "small.voxtree", "--extents"), r"extents +corner ")

    def test_empty_root_mask_has_no_extents(self):
        stream = b"VOX\0\0\0\0" + struct.pack("<4f", 0, 0, 0, 1) + b"\x01" + struct.pack("<I", 1) + b"\0\0"
        write(self.path("empty.voxtree"), stream)
        out = self.ok("info", "empty.voxtree")
        self.assertRegex(out, r"leaf cells +0 ")
        self.assertIn("extents      none", out)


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
            ("B far, negative clearance as wide", ["--place-b", along_x(10), "--clearance", -9.5], 1),
            ("both moved alike", ["--place-a", along_x(10), "--place-b", along_x(10)], 1),
            ("A moved instead", ["--place-a", along_x(10)], 0),
            ("space-separated floats", ["--place-b", *along_x(10).split(",")], 0),
            ("a clearance with a leading plus", ["--place-b", along_x(10), "--clearance", "+9.5"], 1),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.answer(*args), expected)
        self.assertEqual(self.files(), ["a.voxtree", "b.voxtree"])


class Export(ToolTest):
    def test_ply_holds_one_cube_per_leaf_cell(self):
        stream = self.make("torus", "t.voxtree", 3, "--center", "1,2,3", "--half-size", 4)
        out = self.ok("export", "t.voxtree", "t.ply")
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
        self.ok("export", "b.voxtree", "b.OBJ")
        lines = read(self.path("b.OBJ")).decode("ascii").splitlines()
        cells = leaf_cells(stream)
        vertices = [l for l in lines if l.startswith("v ")]
        faces = [l for l in lines if l.startswith("f ")]
        self.assertEqual((len(vertices), len(faces)), (8 * cells, 6 * cells))
        indices = [int(i) for f in faces for i in f.split()[1:]]
        self.assertEqual((min(indices), max(indices)), (1, 8 * cells))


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
            ("mesh of unknown kind", ["export", "b.voxtree", "x.stl"]),
            ("extra argument", ["info", "b.voxtree", "more"]),
            ("unknown option", ["demo", "--fast"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                self.fails(1, *args)

    def test_help_on_every_subcommand(self):
        for sub in [[], ["info"], ["make"], ["truncate"], ["check"], ["export"], ["demo"]]:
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


def cells_of(stream):
    """The leaf cells (x, y, z) of a stream, by their paths of octants."""
    nodes = [(0, 0, 0)]
    for _, masks in blocks(stream):
        children = []
        for (x, y, z), mask in zip(nodes, masks):
            for o in range(8):
                if mask & (1 << o):
                    children.append((2 * x + ((o ^ (o >> 1)) & 1), 2 * y + ((o >> 1) & 1),
                                     2 * z + ((o >> 2) & 1)))
        nodes = children
    return set(nodes)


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
                    self.assertIn("%d occupied OctoMap leaves" % leaf_cells(original), out)
                    self.ok("import", "a." + ext, "b.voxtree")
                    self.assertEqual(read(self.path("b.voxtree")), original)
        self.fails(1, "export", "a.voxtree", "p.bt", "--place", "1,0,0,0,1,0,0,0,1,0,0,0")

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
