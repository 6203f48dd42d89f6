#!/usr/bin/env python3
"""Peer check of `korviz import` against Open3D's voxeliser.

Usage: open3d_peer_check.py KORVIZ [--depth D ...]

For a few meshes from Debian's assimp-testmodels, imports with korviz (its
fitted root cube), then voxelises the same mesh with Open3D's
VoxelGrid.create_from_triangle_mesh_within_bounds on the aligned grid (voxel
size the leaf cells' edge, voxel i tested on the cube of our cell i) and checks that every
voxel Open3D marks is occupied in the korviz tree (korviz may hold more: it
tests closed triangles against closed cubes and is conservative under
rounding). Prints both counts per mesh. Exit 77 (skipped) when Open3D or the
models are missing.
"""

import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stream_cells import cells_of  # noqa: E402

MODELS = "/usr/share/assimp/models"
MESHES = ["STL/Spider_binary.stl", "STL/Wuson.stl", "STL/sphereWithHole.stl", "PLY/cube.ply"]


def open3d_voxels(o3d, np, path, center, half, depth):
    mesh = o3d.io.read_triangle_mesh(path)
    edge = 2.0 * half / 2 ** depth
    # Open3D tests voxel i against the cube centered on min_bound + i * edge
    # (create_from_triangle_mesh shifts its bounds by half a voxel for this):
    # so min_bound is the center of our cell 0.
    low = np.array(center, dtype=np.float64) - half + 0.5 * edge
    grid = o3d.geometry.VoxelGrid.create_from_triangle_mesh_within_bounds(
        mesh, edge, low, low + 2.0 * half)
    return {tuple(int(i) for i in v.grid_index) for v in grid.get_voxels()}, len(mesh.triangles)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    korviz = sys.argv[1]
    depths = [int(d) for d in sys.argv[sys.argv.index("--depth") + 1:]] if "--depth" in sys.argv \
        else [5, 7]
    try:
        import numpy as np
        import open3d as o3d
    except ImportError as e:
        print("skipped: Open3D does not import (%s; Debian python3-open3d)" % e)
        return 77
    meshes = [m for m in MESHES if os.path.isfile(os.path.join(MODELS, m))]
    if not meshes:
        print("skipped: no models in %s (Debian assimp-testmodels)" % MODELS)
        return 77
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "m.voxtree")
        for relative in meshes:
            path = os.path.join(MODELS, relative)
            for depth in depths:
                r = subprocess.run([korviz, "import", path, out, "--depth", str(depth), "--quiet"],
                                   capture_output=True, text=True)
                if r.returncode != 0:
                    print("FAIL %s: korviz import: %s" % (relative, r.stderr.strip()))
                    failures += 1
                    continue
                with open(out, "rb") as f:
                    stream = f.read()
                center = struct.unpack_from("<3f", stream, 7)
                half = struct.unpack_from("<f", stream, 19)[0]
                ours = cells_of(stream)
                theirs, triangles = open3d_voxels(o3d, np, path, center, half, depth)
                missing = theirs - ours
                print("%-24s depth %2d: %6d triangles, Open3D %7d voxels, korviz %7d cells, "
                      "%d Open3D voxels not occupied by korviz%s" %
                      (relative, depth, triangles, len(theirs), len(ours), len(missing),
                       "" if not missing else " FAIL, e.g. %s" % sorted(missing)[:3]))
                failures += bool(missing) + (not theirs)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
