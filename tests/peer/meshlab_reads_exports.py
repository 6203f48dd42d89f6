"""MeshLab (Debian meshlab's meshlabserver) reads every mesh korviz export
writes, and its own topological measures agree with what the export promises:
the triangles it loads are the ones the export reports (MeshLab splits each
polygon of a --quads file into triangles, as many as the triangle export of
the same tree has), the PLY boundaries are closed two-manifolds, also where
cells meet only along an edge or at a corner, the solid box and torus come
back as one closed surface of genus 0 and 1, and the area, the bounding box
and the enclosed volume (its sign: the winding) are the cells'.

Usage: meshlab_reads_exports.py KORVIZ; exits 77 (skipped) where
meshlabserver is missing or cannot start (it needs an X display with GLX: the
test starts its own Xvfb when there is one)."""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

korviz = os.path.abspath(sys.argv[1])
meshlab = shutil.which("meshlabserver")
if not meshlab:
    print("skipped: no meshlabserver")
    sys.exit(77)

# MeshLab's "Compute Topological Measures" and "Compute Geometric Measures"
# log their verdicts in these lines (the volume only for a closed surface).
MEASURES_SCRIPT = """<!DOCTYPE FilterScript>
<FilterScript>
 <filter name="Compute Topological Measures"/>
 <filter name="Compute Geometric Measures"/>
</FilterScript>
"""
REAL = r"(-?[0-9.]+(?:e[-+]?[0-9]+)?)"

CELLS = re.compile(r"(\d+) leaf cells of half size " + REAL)
SUMMARY = re.compile(r"\((\d+) vertices, (\d+) faces\)(?: as (\d+) triangles)?")


def run_korviz(*args, cwd):
    r = subprocess.run([korviz, *map(str, args)], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"korviz {' '.join(map(str, args))}: {r.stderr}")
    return r.stdout


def start_display(folder):
    """An Xvfb of our own (MeshLab wants a GLX context even without a window),
    else the caller's DISPLAY; None when there is neither."""
    if shutil.which("Xvfb"):
        read, write = os.pipe()
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "64x64x24"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if number:
            return ":" + number, server
        server.wait()
    if os.environ.get("DISPLAY"):
        return os.environ["DISPLAY"], None
    return None, None


def measure(path, env, folder):
    """MeshLab's verdict on one mesh file: a dict of counts, or a string
    saying why there is none."""
    log = path + ".log"
    try:
        r = subprocess.run([meshlab, "-i", path, "-s", os.path.join(folder, "measures.mlx"),
                            "-l", log], cwd=folder, env=env, capture_output=True, text=True,
                           timeout=60)
    except subprocess.TimeoutExpired:
        return "meshlabserver did not finish in 60 s"
    text = open(log).read() if os.path.exists(log) else ""
    counts = re.search(r"V:\s*(\d+)\s+E:\s*(\d+)\s+F:\s*(\d+)", text)
    if r.returncode != 0 or not counts:
        last = (r.stderr.strip().splitlines() or ["no output"])[-1]
        return f"meshlabserver exit {r.returncode}: {last}"

    def number(pattern, default=None):
        m = re.search(pattern, text)
        return int(m.group(1)) if m else default

    def real(pattern, group=1):
        m = re.search(pattern, text)
        return float(m.group(group)) if m else None

    return {
        "vertices": int(counts.group(1)),
        "faces": int(counts.group(3)),
        "unreferenced": number(r"Unreferenced Vertices (\d+)"),
        "boundary edges": number(r"Boundary Edges (\d+)"),
        "components": number(r"composed by (\d+) connected component"),
        "two-manifold": "Mesh is two-manifold" in text,
        "non-manifold edges": number(r"(\d+) non two manifold edges", 0),
        "non-manifold vertices": number(r"(\d+) non two manifold vertices", 0),
        "genus": number(r"Genus is (\d+)"),
        "area": real(r"Mesh Surface Area is " + REAL),
        "volume": real(r"Mesh Volume\s+is " + REAL),
        "box": [real(r"Mesh Bounding Box " + end + r"\s+" + r"\s+".join([REAL] * 3), i)
                for end in ("min", "max") for i in (1, 2, 3)],
    }


# A tetrahedron written by hand in each text format: whether this MeshLab
# starts at all, and whether its OBJ reader works. (Debian's 2020.09 build
# aborts on every OBJ file, a one-triangle one included, in an assertion of
# its OBJ importer; korviz's OBJ files are then checked by Open3D and Assimp
# only, and here again once a MeshLab reads the control.)
TETRAHEDRON = {
    "ply": "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
           "property float z\nelement face 4\nproperty list uchar int vertex_indices\n"
           "end_header\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n",
    "obj": "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n",
}

# The trees, and which meshes of each: the solid box and torus as boundaries
# and as --all-cubes; the shell and the terrain, whose cells meet along edges
# (both) and at corners (the shell), as boundaries.
SHAPES = [
    # name, make arguments, all-cubes too, genus, junctions the welded STL shows
    ("box", ["--depth", 3], True, 0, ()),
    ("torus", ["--depth", 4, "--half-size", 2], True, 1, ()),
    # At depth 5 the shell also has rings of cells closing on themselves along
    # an edge (144), whose faces there get a midpoint.
    ("shell", ["--depth", 5], False, None, ("non-manifold edges", "non-manifold vertices")),
    ("terrain", ["--depth", 4], False, None, ("non-manifold edges",)),
]

failures = []
with tempfile.TemporaryDirectory(prefix="korviz-meshlab-") as folder:
    with open(os.path.join(folder, "measures.mlx"), "w") as f:
        f.write(MEASURES_SCRIPT)
    runtime = os.path.join(folder, "runtime")
    os.mkdir(runtime, 0o700)
    display, server = start_display(folder)
    if not display:
        print("skipped: no Xvfb and no DISPLAY for meshlabserver")
        sys.exit(77)
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime)
    env.pop("QT_QPA_PLATFORM", None)
    try:
        controls = {}
        for fmt, text in TETRAHEDRON.items():
            path = os.path.join(folder, "tetrahedron." + fmt)
            with open(path, "w") as f:
                f.write(text)
            controls[fmt] = measure(path, env, folder)
        if not isinstance(controls["ply"], dict) or controls["ply"]["faces"] != 4:
            print(f"skipped: meshlabserver cannot read a tetrahedron: {controls['ply']}")
            sys.exit(77)
        formats = ["ply", "obj", "stl"]
        if not isinstance(controls["obj"], dict) or controls["obj"]["faces"] != 4:
            print(f"note: OBJ not checked, this MeshLab fails on a tetrahedron: {controls['obj']}")
            formats.remove("obj")

        # What korviz says of each tree (cells, their half size) and mesh.
        trees, meshes = {}, {}
        for shape, make, cubes, _, _ in SHAPES:
            made = CELLS.search(run_korviz("make", shape, shape + ".voxtree", *make, cwd=folder))
            trees[shape] = {"cells": int(made.group(1)), "edge": 2 * float(made.group(2)),
                            "half size": float(dict(zip(make[::2], make[1::2])).get(
                                "--half-size", 1))}
            for kind, extra in [("boundary", []), ("quads", ["--quads"])] + (
                    [("cubes", ["--all-cubes"])] if cubes else []):
                for fmt in formats:
                    if kind == "quads" and fmt == "stl":
                        continue
                    name = f"{shape}-{kind}.{fmt}"
                    out = run_korviz("export", shape + ".voxtree", name, *extra, cwd=folder)
                    m = SUMMARY.search(out)
                    if not m or (kind != "quads") != bool(m.group(3)):
                        failures.append(f"{name}: unexpected summary: {out}")
                        continue
                    meshes[name] = {"format": fmt, "shape": shape, "kind": kind,
                                    "vertices": int(m.group(1)), "faces": int(m.group(2)),
                                    "triangles": int(m.group(3)) if m.group(3) else None}
        # A polygon of n corners is n - 2 triangles for MeshLab as for the
        # triangle export: the quad file's count is the triangle file's.
        for name, mesh in list(meshes.items()):
            if mesh["kind"] == "quads":
                triangulated = meshes.get(name.replace("-quads.", "-boundary."))
                if triangulated:
                    mesh["triangles"] = triangulated["triangles"]
                else:
                    del meshes[name]

        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            verdicts = dict(zip(meshes, pool.map(
                lambda name: measure(os.path.join(folder, name), env, folder), meshes)))
    finally:
        if server:
            server.terminate()
            server.wait()

    def near(got, want, within):
        return got is not None and abs(got - want) <= within

    # The tetrahedron is wound outward: MeshLab's volume has the sign that a
    # mesh wound as korviz winds it must show.
    tetrahedron = controls["ply"]
    if not near(tetrahedron["volume"], 1 / 6, 1e-6):
        failures.append(f"tetrahedron.ply: volume {tetrahedron['volume']}, not 1/6")

    for name, mesh in meshes.items():
        fmt, shape, kind = mesh["format"], mesh["shape"], mesh["kind"]
        tree = trees[shape]
        v = verdicts[name]
        print(f"{name}: {v}")
        if not isinstance(v, dict):
            failures.append(f"{name}: MeshLab does not load it: {v}")
            continue
        if v["faces"] != mesh["triangles"]:
            failures.append(f"{name}: MeshLab loads {v['faces']} triangles, "
                            f"the export says {mesh['triangles']}")
        if v["unreferenced"] != 0:
            failures.append(f"{name}: {v['unreferenced']} vertices no face uses")
        # PLY and OBJ list the vertices and MeshLab keeps them as listed; its
        # STL reader merges corners at equal positions (exact here), so the
        # cubes' shared corners, and the split vertices where the shell's and
        # the terrain's cells meet, become one vertex again.
        genus = next(s[3] for s in SHAPES if s[0] == shape)
        closed_manifold = fmt != "stl" or (kind == "boundary" and genus is not None)
        # MeshLab cuts a polygon into triangles itself, and where a face has
        # corners in a line (a side split at its midpoint) it may cut off a
        # flat triangle whose long side doubles an edge of the next face: its
        # verdict on a --quads file speaks for korviz only while every face is
        # a quad, that is while the faces are half the triangles.
        if kind == "quads" and 2 * mesh["faces"] != mesh["triangles"]:
            closed_manifold = False
        if fmt != "stl" and v["vertices"] != mesh["vertices"]:
            failures.append(f"{name}: MeshLab has {v['vertices']} vertices, "
                            f"the export says {mesh['vertices']}")
        if fmt == "stl" and v["vertices"] > mesh["vertices"]:
            failures.append(f"{name}: MeshLab has {v['vertices']} vertices, more than "
                            f"the {mesh['vertices']} the export says")
        if closed_manifold and not (v["two-manifold"] and v["boundary edges"] == 0):
            failures.append(f"{name}: not a closed two-manifold for MeshLab "
                            f"({v['boundary edges']} boundary edges, "
                            f"{v['non-manifold edges']} non-manifold edges, "
                            f"{v['non-manifold vertices']} non-manifold vertices)")
        # Each cube of a PLY --all-cubes file keeps its own eight corners: a
        # closed surface of genus 0 apiece.
        if kind == "cubes" and fmt == "ply" and (v["components"], v["genus"]) != (tree["cells"], 0):
            failures.append(f"{name}: {v['components']} components of genus {v['genus']}, "
                            f"not {tree['cells']} cubes")
        # Every face is a square of a cell's edge, every vertex in the root
        # cube, and a closed surface wound outward encloses the cells' volume
        # with a positive sign. The corners are multiples of a power of two
        # and every triangle lies in an axis plane, so each triangle's area
        # (one nonzero component of a cross product) and every partial sum
        # (far below 2^24 half-squares) are exact even in single precision:
        # only the six logged decimals round the area. The volume is a sum
        # over the triangles of a third of the area times the distance of the
        # triangle's plane from the origin, at most r, the bounding box's far
        # corner: single-precision rounding of n such terms and of their sum
        # stays below (n + 3) 2^-24 r area / 3 (0.04 at most here, for the
        # torus's cubes), far from the sign a flipped winding gives.
        edge, half = tree["edge"], tree["half size"]
        if not near(v["area"], mesh["faces"] * edge**2, 1e-6):
            failures.append(f"{name}: area {v['area']}, not {mesh['faces']} squares of edge {edge}")
        if None in v["box"] or max(map(abs, v["box"])) > half:
            failures.append(f"{name}: bounding box {v['box']} outside the root cube")
            continue
        r = sum(max(abs(v["box"][i]), abs(v["box"][i + 3]))**2 for i in range(3))**0.5
        rounding = (v["faces"] + 3) * 2**-24 * r * v["area"] / 3 + 1e-6
        if closed_manifold and not near(v["volume"], tree["cells"] * edge**3, rounding):
            failures.append(f"{name}: volume {v['volume']}, not {tree['cells']} cubes "
                            f"of edge {edge}")

    # The solids' boundaries are one closed surface each, of the solid's genus.
    for shape, _, _, genus, junctions in SHAPES:
        for fmt in formats:
            v = verdicts.get(f"{shape}-boundary.{fmt}")
            if genus is None or not isinstance(v, dict):
                continue
            if (v["components"], v["genus"]) != (1, genus):
                failures.append(f"{shape}-boundary.{fmt}: {v['components']} components of genus "
                                f"{v['genus']}, not one of genus {genus}")
        # The welded STL shows the junctions the PLY splits: the PLY's
        # manifold verdict above is not vacuous.
        stl, ply = verdicts.get(f"{shape}-boundary.stl"), verdicts.get(f"{shape}-boundary.ply")
        if junctions and isinstance(stl, dict) and isinstance(ply, dict):
            if not stl["vertices"] < ply["vertices"]:
                failures.append(f"{shape}: no split vertex to check")
            for what in junctions:
                if stl[what] == 0:
                    failures.append(f"{shape}-boundary.stl: no {what} where cells meet")

for f in failures:
    print("FAIL:", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
