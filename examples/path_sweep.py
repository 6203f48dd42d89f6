#!/usr/bin/env python3
"""Checks many motions of a part past a scene on a dask.distributed cluster.

Each motion is a path of keyframe placements of the part; between keyframes
its origin moves straight and its axes turn about one axis at a constant rate.
A worker answers a chunk of paths with korviz.Tree.check_path each: clear, or
the first time the part comes within the clearance (certified clear before
it, to within the tolerance), and the least distance on the way. The trees go
to every worker once, as scattered bytes. Progress goes to standard error.

  path_sweep.py --paths 2000                   demo scene, local cluster of 4 workers
  path_sweep.py --part part.voxtree --scene plant.voxtree --path-files p1.npy p2.csv
  path_sweep.py --scheduler tcp://host:8786 --out results.npz

Path files are what korviz path reads: .npy arrays (N, 12) or (N, 4, 4), or
text files of 12 comma-separated numbers a line. The local cluster listens on
the loopback interface only; the workers import korviz as this process does
(for a build tree, PYTHONPATH=build/default/python). The demo scene is
pose_sweep.py's: a hollow box moved through a scanned-looking shell.
"""
import argparse
import os
import sys
import time

import numpy as np

import korviz

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pose_sweep import _tree, demo_trees, local_cluster  # noqa: E402
from sweep_gather import gather  # noqa: E402

STATUS = ("clear", "contact", "near", "undecided")


def demo_paths(count, keyframes, seed):
    """(count, keyframes, 12) float32: each path starts outside the shell and
    ends on a random side of it, turning as it goes; some cross the shell,
    some stay inside or outside."""
    rng = np.random.default_rng(seed)
    out = np.empty((count, keyframes, 12), np.float32)
    for p in range(count):
        axis = rng.normal(size=3)
        axis /= np.linalg.norm(axis)
        turn = rng.uniform(0, 2.5)
        start, end = rng.normal(size=3), rng.normal(size=3)
        start *= rng.uniform(0.65, 1.2) / np.linalg.norm(start)
        end *= rng.uniform(0.65, 1.2) / np.linalg.norm(end)
        for k, s in enumerate(np.linspace(0, 1, keyframes)):
            a = s * turn
            kx = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
            r = np.eye(3) + np.sin(a) * kx + (1 - np.cos(a)) * kx @ kx
            out[p, k, :9] = r.T.reshape(-1)
            out[p, k, 9:] = (1 - s) * start + s * end
    return out


def check_paths(part_stream, scene_stream, paths, clearance, tolerance):
    """On a worker: (status index, time or NaN, least distance, steps) for
    each path of the chunk, the scene in its own frame."""
    part, scene = _tree(part_stream), _tree(scene_stream)
    out = np.empty((len(paths), 4))
    for i, path in enumerate(paths):
        r = part.check_path(path, scene, None, clearance, tolerance=tolerance)
        out[i] = (STATUS.index(r.status), np.nan if r.time is None else r.time,
                  r.least_distance, r.steps)
    return out


def sweep(client, part, scene, paths, clearance, tolerance, chunk=50, progress=True):
    """The answers for every path of `paths` (a list of (N, 12) arrays),
    checked on the workers of `client`: a (len(paths), 4) array in path order
    (status index into STATUS, first contact time or NaN, least distance,
    distance queries)."""
    part_future, scene_future = client.scatter([part.to_bytes(), scene.to_bytes()],
                                               broadcast=True, hash=False)
    starts = list(range(0, len(paths), chunk))
    chunks = client.scatter([list(paths[s:s + chunk]) for s in starts], hash=False)
    futures = {
        client.submit(check_paths, part_future, scene_future, c, clearance, tolerance,
                      pure=False): s
        for s, c in zip(starts, chunks)
    }
    return gather(futures, np.empty((len(paths), 4)), "paths", progress)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--paths", type=int, default=1000, help="demo paths to check")
    parser.add_argument("--keyframes", type=int, default=8, help="keyframes of a demo path")
    parser.add_argument("--seed", type=int, default=1, help="seed of the demo paths")
    parser.add_argument("--part", help="voxel tree file of the moving part (with --scene)")
    parser.add_argument("--scene", help="voxel tree file of the fixed scene (with --part)")
    parser.add_argument("--path-files", nargs="+", default=[],
                        help="paths of the part, one file each (.npy or text), instead of the demo")
    parser.add_argument("--clearance", type=float, default=0.01)
    parser.add_argument("--tolerance", type=float, default=0.005)
    parser.add_argument("--workers", type=int, default=4,
                        help="worker processes of the local cluster")
    parser.add_argument("--scheduler", help="address of an existing scheduler instead")
    parser.add_argument("--chunk", type=int, default=50, help="paths per task")
    parser.add_argument("--out", help="save the answers here (.npz: status, time, least, steps)")
    parser.add_argument("--timeout", type=float, default=600,
                        help="give up after this many seconds")
    args = parser.parse_args(argv)
    if args.paths < 0 or args.chunk < 1 or args.workers < 1 or args.keyframes < 1:
        parser.error("--paths must be at least 0, --chunk, --workers and --keyframes at least 1")
    if bool(args.part) != bool(args.scene):
        parser.error("--part and --scene go together")

    from distributed import Client

    if args.part:
        part, scene = korviz.read(args.part), korviz.read(args.scene)
    else:
        scene, part = demo_trees()
    if args.path_files:
        paths = [korviz.read_placements(f) for f in args.path_files]
    else:
        paths = list(demo_paths(args.paths, args.keyframes, args.seed))
    cluster = None if args.scheduler else local_cluster(args.workers)
    with Client(args.scheduler or cluster, timeout=args.timeout) as client:
        start = time.perf_counter()
        answers = sweep(client, part, scene, paths, args.clearance, args.tolerance, args.chunk)
        seconds = time.perf_counter() - start
    if cluster is not None:
        cluster.close()
    counts = {name: int((answers[:, 0] == i).sum()) for i, name in enumerate(STATUS)}
    print(", ".join(f"{n} {name}" for name, n in counts.items()) +
          f" of {len(paths)} paths (clearance {args.clearance}); {seconds:.2f} s, "
          f"{len(paths) / max(seconds, 1e-9):,.0f} paths/s", file=sys.stderr)
    if args.out:
        np.savez(args.out, status=answers[:, 0].astype(np.int8), time=answers[:, 1],
                 least=answers[:, 2], steps=answers[:, 3].astype(np.int64))
    return 0


if __name__ == "__main__":
    sys.exit(main())
