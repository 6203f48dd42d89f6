#!/usr/bin/env python3
"""Import speed: `korviz import` against Open3D's voxeliser, same mesh, same grid.

Usage: bench/import_vs_open3d.py --out FRAGMENT.md [--smoke] [--korviz PATH]

Writes a markdown section (## Import ...) with one row per mesh and depth:
the cells each marks (korviz: closed triangle against closed cube,
conservative; Open3D: VoxelGrid.create_from_triangle_mesh_within_bounds on
the aligned grid), the best of several wall-clock times, and the ratio.
korviz is timed as the whole command (start, Assimp reading, voxelising,
writing the file); Open3D as the voxelising call alone, the mesh read
beforehand. Open3D tests every voxel of the grid against every triangle, so
its time grows with the grid's volume times the triangles; the depth-10 case
uses a small mesh for it to finish in about a minute. --smoke runs depth 5
only, once (CI: the script keeps working).
"""

import argparse
import datetime
import os
import platform
import struct
import subprocess
import sys
import tempfile
import time

MODELS = "/usr/share/assimp/models"
# (mesh, depth): Open3D's cost is about 7 ns per voxel and triangle.
FULL = [("STL/Spider_binary.stl", 6), ("STL/sphereWithHole.stl", 8), ("PLY/cube.ply", 8),
        ("PLY/cube.ply", 10)]
SMOKE = [("STL/sphereWithHole.stl", 5), ("PLY/cube.ply", 5)]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def korviz_path(given):
    if given:
        return given
    for build in ["bench", "default"]:
        path = os.path.join(ROOT, "build", build, "tools", "korviz", "korviz")
        if os.path.isfile(path):
            return path
    sys.exit("no korviz binary under build/bench or build/default (give --korviz)")


def leaf_cells(stream):
    p, last = 24, b""
    for _ in range(stream[23]):
        (n,) = struct.unpack_from("<I", stream, p)
        last = stream[p + 4 : p + 4 + n]
        p += 4 + n
    return sum(bin(m).count("1") for m in last) if stream[23] else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--korviz")
    args = parser.parse_args()
    try:
        import numpy as np
        import open3d as o3d
    except ImportError:
        # Debian's python3-open3d is for the system's Python.
        if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and \
                os.path.isfile("/usr/bin/python3"):
            os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
        with open(args.out, "w") as f:
            f.write("## Import: korviz against Open3D\n\nSkipped: Open3D does not import "
                    "(Debian python3-open3d).\n")
        return 0
    korviz = korviz_path(args.korviz)
    cases = SMOKE if args.smoke else FULL
    repeats = 1 if args.smoke else 5
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "m.voxtree")
        for relative, depth in cases:
            path = os.path.join(MODELS, relative)
            if not os.path.isfile(path):
                rows.append("| %s | | %d | missing (assimp-testmodels) | | | | |" % (relative, depth))
                continue
            best = float("inf")
            for _ in range(repeats):
                start = time.perf_counter()
                subprocess.run([korviz, "import", path, out, "--depth", str(depth), "--quiet"],
                               check=True, capture_output=True)
                best = min(best, time.perf_counter() - start)
            with open(out, "rb") as f:
                stream = f.read()
            center = struct.unpack_from("<3f", stream, 7)
            half = struct.unpack_from("<f", stream, 19)[0]
            edge = 2.0 * half / 2 ** depth
            mesh = o3d.io.read_triangle_mesh(path)
            # Voxel i is tested on the cube centered on min_bound + i * edge.
            low = np.array(center, dtype=np.float64) - half + 0.5 * edge
            theirs = float("inf")
            for _ in range(1 if depth >= 8 or args.smoke else 3):
                start = time.perf_counter()
                grid = o3d.geometry.VoxelGrid.create_from_triangle_mesh_within_bounds(
                    mesh, edge, low, low + 2.0 * half)
                theirs = min(theirs, time.perf_counter() - start)
            rows.append("| %s | %d | %d | %d | %d | %.3f | %.3f | %.1f |" % (
                relative, len(mesh.triangles), depth, leaf_cells(stream), len(grid.get_voxels()),
                best, theirs, theirs / best))
            print(rows[-1], flush=True)
    command = "bench/import_vs_open3d.py" + (" --smoke" if args.smoke else "")
    text = ["## Import: korviz against Open3D's voxeliser", "",
            "`%s` on %s, %d cores, %s; meshes from Debian's assimp-testmodels, root cube "
            "fitted by korviz, Open3D on the same grid." % (
                command, platform.node() or "this machine", os.cpu_count() or 0,
                datetime.date.today().isoformat()), "",
            "| mesh | triangles | depth | korviz cells | Open3D voxels | korviz s | Open3D s | "
            "Open3D / korviz |",
            "|---|---:|---:|---:|---:|---:|---:|---:|", *rows, "",
            "korviz time: the whole `korviz import` command, best of %d; Open3D: "
            "`create_from_triangle_mesh_within_bounds` alone. Open3D visits every voxel of the "
            "grid for every triangle, korviz only the cubes the surface touches, so the ratio "
            "grows about eightfold a level. Goal: at least 10x at depth 10." % repeats, ""]
    with open(args.out, "w") as f:
        f.write("\n".join(text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
