#!/usr/bin/env python3
"""Checks N placement pairs of two voxel trees on a dask.distributed cluster.

The two trees go to every worker once, as scattered bytes; the poses go out in
chunks; each worker answers a chunk with one batched clearance check
(korviz.Tree.check_clearance) and the answers come back as one NumPy bool
array, in pose order. Progress goes to standard error.

  pose_sweep.py --poses 1000000                 local cluster, 4 worker processes
  pose_sweep.py --workers 2 --out answers.npy   answers saved for later
  pose_sweep.py --scheduler tcp://host:8786     an existing cluster
  pose_sweep.py --a scene.voxtree --b part.voxtree --poses poses.npy
                                                your trees and poses

The local cluster listens on the loopback interface only. The workers import
korviz as this process does: run with the same interpreter and PYTHONPATH
(for a build tree, build/default/python/korviz-python pose_sweep.py ...).
Without --a and --b the trees and poses are a demo scene made from --seed: a
part (a hollow box) swept around a scanned-looking shell, --poses giving the
count. With them, --poses names a file of placements as `korviz check
--poses` reads it: .npy of shape (N, 12), (N, 24) or (N, 4, 4), or CSV, 12
numbers a row placing B (A stays in its own frame) or 24 placing A, then B.
"""
import argparse
import sys
import time

import numpy as np

import korviz
from sweep_gather import gather


def shell_cells(depth, radius, thickness):
    """Cells of a spherical shell filling the root cube at `depth`."""
    side = 2**depth
    axis = (np.arange(side) + 0.5) / side * 2.0 - 1.0  # cell centers in [-1, 1]
    cells = []
    for x in range(side):  # one plane at a time keeps memory small
        y, z = np.meshgrid(axis, axis, indexing="ij")
        r = np.sqrt(axis[x] ** 2 + y**2 + z**2)
        iy, iz = np.nonzero(np.abs(r - radius) <= thickness / 2)
        cells.append(np.stack([np.full(iy.size, x), iy, iz], axis=1))
    return np.concatenate(cells)


def box_cells(depth):
    """Cells of the surface of the whole root cube at `depth`."""
    side = 2**depth
    g = np.stack(np.meshgrid(*[np.arange(side)] * 3, indexing="ij"), -1).reshape(-1, 3)
    return g[((g == 0) | (g == side - 1)).any(axis=1)]


def demo_trees(scene_depth=6, part_depth=3):
    """The scene (a shell of radius 0.8 in the cube [-1, 1]^3) and the part (a
    hollow box of edge 0.3), as trees."""
    scene = korviz.Tree.from_cells(shell_cells(scene_depth, 0.8, 2.0 / 2**scene_depth),
                                   scene_depth, (0.0, 0.0, 0.0), 1.0)
    part = korviz.Tree.from_cells(box_cells(part_depth), part_depth, (0.0, 0.0, 0.0), 0.15)
    return scene, part


def demo_poses(count, seed):
    """(count, 12) float32 placements of the part: random rotations, centers
    at radii 0.7 to 1.3 from the shell's center, so that some touch it. The scene
    stays in its own frame."""
    rng = np.random.default_rng(seed)
    q = rng.normal(size=(count, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    axes = np.stack([
        1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y),
        2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x),
        2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y),
    ], axis=1)
    direction = rng.normal(size=(count, 3))
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    origin = direction * rng.uniform(0.7, 1.3, size=(count, 1))
    return np.concatenate([axes, origin], axis=1).astype(np.float32)


# Trees built on a worker, by the bytes they came from: each scattered stream
# is prepared once per worker process, not once per chunk.
_trees = {}


def _tree(stream):
    tree = _trees.get(stream)
    if tree is None:
        if len(_trees) > 8:
            _trees.clear()
        tree = _trees[stream] = korviz.Tree(stream)
    return tree


def split(poses, moving):
    """The placements of the first and of the second tree in rows of
    `poses`: 24 columns place both, 12 the `moving` one (0: the first, 1: the
    second), the other staying in its own frame (None)."""
    if poses.shape[1] == 24:
        return poses[:, :12], poses[:, 12:]
    return (poses, None) if moving == 0 else (None, poses)


def check_chunk(first_stream, second_stream, poses, clearance, threads=None, moving=0):
    """On a worker: the answers for one chunk of placements (see split)."""
    first, second = split(poses, moving)
    return _tree(first_stream).check_clearance(first, _tree(second_stream), second, clearance,
                                               threads=threads)


def read_poses(path):
    """Rows of 12 or 24 float32 placements from an .npy file ((N, 12), (N, 24)
    or (N, 4, 4) matrices with the images of the axes and of the origin as
    columns) or a CSV file (comma-separated numbers, '#' comments)."""
    if str(path).lower().endswith(".npy"):
        poses = np.load(path, allow_pickle=False)
    else:
        poses = np.loadtxt(path, delimiter=",", ndmin=2, comments="#")
    if poses.ndim == 3 and poses.shape[1:] == (4, 4):
        if not np.array_equal(poses[:, 3, :], np.tile([0, 0, 0, 1], (len(poses), 1))):
            raise ValueError(f"{path}: a matrix's last row is not (0, 0, 0, 1)")
        poses = poses[:, :3, :].transpose(0, 2, 1).reshape(len(poses), 12)
    if poses.ndim != 2 or poses.shape[1] not in (12, 24) or len(poses) == 0:
        raise ValueError(f"{path}: poses of shape {poses.shape}; expected (N, 12), (N, 24) "
                         "or (N, 4, 4) with N at least 1")
    poses = poses.astype(np.float32)
    if not np.isfinite(poses).all():
        row = int(np.nonzero(~np.isfinite(poses).all(axis=1))[0][0])
        raise ValueError(f"{path}: row {row} holds a value that is not a finite float")
    return np.ascontiguousarray(poses)


def sweep(client, part, scene, poses, clearance, chunk=50_000, progress=True, moving=0):
    """The answers for every row of `poses` (placements of `part`, the first
    tree, by default; see split), checked on the workers of `client`; one bool
    array in pose order."""
    # Keys of their own (not from the contents), so that a second sweep of
    # the same trees never meets the first one's data being released.
    part_future, scene_future = client.scatter([part.to_bytes(), scene.to_bytes()],
                                               broadcast=True, hash=False)
    starts = list(range(0, len(poses), chunk))
    # The chunks go straight to the workers, spread over them; each task then
    # runs where its chunk is.
    chunks = client.scatter([poses[s:s + chunk] for s in starts], hash=False)
    futures = {
        client.submit(check_chunk, part_future, scene_future, c, clearance, moving=moving,
                      pure=False): s
        for s, c in zip(starts, chunks)
    }
    return gather(futures, np.empty(len(poses), bool), "poses", progress)


def local_cluster(workers):
    """A cluster of `workers` single-threaded worker processes on the loopback
    interface, without a dashboard."""
    from distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address=None)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--poses", default="100000",
                        help="demo placements to check, or with --a/--b a file of them")
    parser.add_argument("--a", help="first voxel tree file (stays where the poses put it)")
    parser.add_argument("--b", help="second voxel tree file (placed by each row)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the demo poses")
    parser.add_argument("--clearance", type=float, default=0.01)
    parser.add_argument("--workers", type=int, default=4,
                        help="worker processes of the local cluster")
    parser.add_argument("--scheduler", help="address of an existing scheduler instead")
    parser.add_argument("--chunk", type=int, default=50_000, help="poses per task")
    parser.add_argument("--out", help="save the answers here (.npy)")
    parser.add_argument("--timeout", type=float, default=600,
                        help="give up after this many seconds")
    args = parser.parse_args(argv)
    if args.chunk < 1 or args.workers < 1:
        parser.error("--chunk and --workers must be at least 1")
    if (args.a is None) != (args.b is None):
        parser.error("--a and --b go together")
    if args.a is None:
        try:
            count = int(args.poses)
        except ValueError:
            parser.error("--poses: a count of demo poses (a file of poses needs --a and --b)")
        if count < 0:
            parser.error("--poses must be at least 0")
        scene, part = demo_trees()
        first, second, poses, moving = part, scene, demo_poses(count, args.seed), 0
    else:
        try:
            first, second = korviz.read(args.a), korviz.read(args.b)
            poses = read_poses(args.poses)
        except (OSError, ValueError, korviz.StreamError) as e:
            parser.error(str(e))
        moving = 1

    from distributed import Client

    cluster = None if args.scheduler else local_cluster(args.workers)
    with Client(args.scheduler or cluster, timeout=args.timeout) as client:
        start = time.perf_counter()
        answers = sweep(client, first, second, poses, args.clearance, args.chunk, moving=moving)
        seconds = time.perf_counter() - start
    if cluster is not None:
        cluster.close()
    print(f"{answers.sum()} of {len(answers)} poses within {args.clearance}; "
          f"{seconds:.2f} s, {len(answers) / max(seconds, 1e-9):,.0f} poses/s", file=sys.stderr)
    if args.out:
        np.save(args.out, answers)
    return 0


if __name__ == "__main__":
    sys.exit(main())
