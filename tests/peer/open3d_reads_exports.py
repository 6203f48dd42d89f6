"""Open3D (Debian python3-open3d) reads every mesh korviz export writes: the
triangles it finds are the ones the export reports, its vertices lie on the
cells' corners, the boundary of a solid box comes back watertight, and
boundaries where cells meet along edges or at corners are 2-manifolds.

Usage: open3d_reads_exports.py KORVIZ; exits 77 (skipped) without Open3D."""
import os
import re
import subprocess
import sys
import tempfile

try:
    import numpy as np
    import open3d as o3d
except ImportError as e:
    print(f"skipped: {e}")
    sys.exit(77)

korviz = os.path.abspath(sys.argv[1])
failures = []


def run(*args, cwd):
    r = subprocess.run([korviz, *map(str, args)], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"korviz {' '.join(map(str, args))}: {r.stderr}")
    return r.stdout


with tempfile.TemporaryDirectory(prefix="korviz-open3d-") as folder:
    run("make", "box", "box.voxtree", "--depth", 3, cwd=folder)
    run("make", "torus", "torus.voxtree", "--depth", 4, "--half-size", 2, cwd=folder)
    for shape in ("box", "torus"):
        for fmt in ("ply", "obj", "stl"):
            for extra in ([], ["--all-cubes"]):
                name = f"{shape}{'-cubes' if extra else ''}.{fmt}"
                out = run("export", shape + ".voxtree", name, *extra, cwd=folder)
                m = re.search(r"\((\d+) vertices, (\d+) faces\) as (\d+) triangles", out)
                if not m:
                    failures.append(f"{name}: summary without a triangle count: {out}")
                    continue
                vertices, faces, triangles = map(int, m.groups())
                mesh = o3d.io.read_triangle_mesh(os.path.join(folder, name))
                got = np.asarray(mesh.triangles)
                points = np.asarray(mesh.vertices)
                where = f"{name} ({' '.join(extra) or 'boundary'})"
                if len(got) != triangles or triangles != 2 * faces:
                    failures.append(f"{where}: Open3D reads {len(got)} triangles, "
                                    f"the export says {triangles} of {faces} faces")
                    continue
                # STL lists three corners a triangle, and Open3D's OBJ reader
                # merges the cubes' repeated corners; the boundary's are shared.
                if (fmt == "ply" or (fmt == "obj" and not extra)) and len(points) != vertices:
                    failures.append(f"{where}: {len(points)} vertices, the export says {vertices}")
                half = 1.0 if shape == "box" else 2.0
                if len(points) and np.abs(points).max() > half:
                    failures.append(f"{where}: a vertex outside the root cube")
                if shape == "box" and not extra:
                    welded = mesh.merge_close_vertices(1e-9) if fmt == "stl" else mesh
                    if not (welded.is_watertight() and welded.is_orientable()):
                        failures.append(f"{where}: the solid box's boundary is not watertight")

    # Cells meeting only along an edge or at a corner (the shell and the
    # terrain have many): the PLY boundary keeps one vertex per fan there, and
    # Open3D, which reads PLY vertices as they are, finds a 2-manifold. (Its
    # OBJ and STL readers merge vertices at equal positions, so they see the
    # cells' junctions again; the positions are exact, hence equal.)
    for shape in ("shell", "terrain"):
        run("make", shape, shape + ".voxtree", "--depth", 4, cwd=folder)
        for extra in ([], ["--quads"]):
            name = f"{shape}{'-quads' if extra else ''}.ply"
            run("export", shape + ".voxtree", name, *extra, cwd=folder)
            mesh = o3d.io.read_triangle_mesh(os.path.join(folder, name))
            welded = len(np.unique(np.asarray(mesh.vertices), axis=0))
            if welded == len(mesh.vertices):
                failures.append(f"{name}: no split vertex to check")
            if not (mesh.is_edge_manifold(allow_boundary_edges=False)
                    and mesh.is_vertex_manifold() and mesh.is_orientable()):
                failures.append(f"{name}: not a closed, oriented 2-manifold for Open3D")

    # A ring of cells closing on itself along an edge: one of the edge's two
    # passages goes through a midpoint vertex (faces of five corners, as
    # triangles fanned from it or as polygons), and the PLY is a 2-manifold
    # with exactly the triangles the export reports.
    ring = [(3, 3, 4), (4, 4, 4), (3, 3, 3), (4, 3, 3), (4, 4, 3), (3, 3, 5), (4, 3, 5), (4, 4, 5)]
    with open(os.path.join(folder, "ring.xyz"), "w") as f:
        for cell in ring:
            f.write("%r %r %r\n" % tuple(-1 + (c + 0.5) / 8 for c in cell))
    run("import", "ring.xyz", "ring.voxtree", "--center", "0,0,0", "--half-size", 1, "--depth", 4,
        "-q", cwd=folder)
    for extra in ([], ["--quads"]):
        name = f"ring{'-quads' if extra else ''}.ply"
        out = run("export", "ring.voxtree", name, *extra, cwd=folder)
        mesh = o3d.io.read_triangle_mesh(os.path.join(folder, name))
        m = re.search(r"as (\d+) triangles", out)
        if m and len(mesh.triangles) != int(m.group(1)):
            failures.append(f"{name}: Open3D reads {len(mesh.triangles)} triangles, "
                            f"the export says {m.group(1)}")
        if len(mesh.triangles) <= 2 * int(re.search(r"(\d+) faces", out).group(1)):
            failures.append(f"{name}: no face with a midpoint")
        if not (mesh.is_edge_manifold(allow_boundary_edges=False)
                and mesh.is_vertex_manifold() and mesh.is_orientable()):
            failures.append(f"{name}: not a closed, oriented 2-manifold for Open3D")
        v, t = np.asarray(mesh.vertices), np.asarray(mesh.triangles)
        areas = np.linalg.norm(np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]]), axis=1)
        if not (areas > 0).all():
            failures.append(f"{name}: {int((areas <= 0).sum())} triangles of no area")

for f in failures:
    print("FAIL:", f)
print(f"{len(failures)} failures")
sys.exit(1 if failures else 0)
