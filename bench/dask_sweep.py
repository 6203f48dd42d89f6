#!/usr/bin/env python3
"""Pose sweeps on Dask against the single-process batch, as a markdown section.

  bench/dask_sweep.py --out FRAGMENT.md [--smoke] [--module-dir DIR]

Checks the poses of examples/pose_sweep.py (the demo part around the demo
shell) once as one batch in this process (korviz.Tree.check_clearance, one
thread) and then on local clusters of 1, 2 and 4 single-threaded worker
processes (loopback only), and writes the throughputs and their ratios to the
batch. A sweep's time runs from sending the poses to holding all answers; the
cluster's start and a warm-up sweep (trees sent, code imported) are not
counted. Goal: at least 0.8 x workers for a million poses. --smoke: 20,000
poses, for CI, with the same output.

The module is found as bench/dask_setup.py says.
"""
import datetime
import os
import platform
import sys
import time

import numpy as np

import dask_setup


def main():
    args = dask_setup.arguments(__doc__, "poses", "20,000", "1,000,000")
    import korviz  # noqa: F401  (fails here, clearly, when the module is missing)
    import pose_sweep
    from distributed import Client

    count = args.poses or (20_000 if args.smoke else 1_000_000)
    chunk = max(1, min(50_000, count // 32))
    workers = [int(w) for w in args.workers.split(",")]
    clearance = 0.01
    scene, part = pose_sweep.demo_trees()
    poses = pose_sweep.demo_poses(count, 1)

    start = time.perf_counter()
    want = part.check_clearance(poses, scene, None, clearance)
    single = time.perf_counter() - start
    print(f"single-process batch: {single:.2f} s", file=sys.stderr)

    rows = []
    for k in workers:
        cluster = pose_sweep.local_cluster(k)
        with Client(cluster) as client:
            client.wait_for_workers(k)
            pose_sweep.sweep(client, part, scene, poses[:chunk * k], clearance, chunk,
                             progress=False)
            start = time.perf_counter()
            got = pose_sweep.sweep(client, part, scene, poses, clearance, chunk, progress=False)
            seconds = time.perf_counter() - start
        cluster.close()
        if not np.array_equal(got, want):
            sys.exit(f"dask_sweep: {k} workers gave other answers than the batch")
        ratio = single / seconds
        print(f"{k} workers: {seconds:.2f} s, {ratio:.2f} x the batch", file=sys.stderr)
        rows.append((k, seconds, ratio))

    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    lines = [
        "## Pose sweeps on Dask (examples/pose_sweep.py)",
        "",
        f"{count:,} placements of the demo part (a hollow box, depth 3) against the demo shell "
        f"(depth 6), clearance {clearance}; {int(want.sum()):,} within it. Chunks of "
        f"{chunk:,} poses; local clusters of single-threaded worker processes on the loopback "
        f"interface; each sweep timed from sending the poses to holding every answer, after a "
        f"warm-up sweep. The batch: one `check_clearance` call over all poses in one process "
        f"and one thread, {single:.2f} s ({count / single:,.0f} poses/s).",
        "",
        "| workers | seconds | poses/s | vs the batch | goal (0.8 x workers) |",
        "| ---: | ---: | ---: | ---: | :---: |",
    ]
    for k, seconds, ratio in rows:
        lines.append(f"| {k} | {seconds:.2f} | {count / seconds:,.0f} | {ratio:.2f} | "
                     f"{'met' if ratio >= 0.8 * k else 'not met'} |")
    lines += [
        "",
        f"`bench/dask_sweep.py{' --smoke' if args.smoke else ''}` on "
        f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} hardware threads, "
        f"load average {load:.1f} at the end, Python {platform.python_version()}, "
        f"NumPy {np.__version__}, distributed {__import__('distributed').__version__}."
        + (" Smoke run: too few poses for the goal to mean much." if args.smoke else ""),
        "",
    ]
    with open(args.out, "w") as out:
        out.write("\n".join(lines))
    print(f"wrote {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
