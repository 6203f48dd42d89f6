#!/usr/bin/env python3
"""Path sweeps on Dask against one process, as a markdown section.

  bench/dask_paths.py --out FRAGMENT.md [--smoke] [--module-dir DIR]

Checks the demo paths of examples/path_sweep.py (the demo part moved through
and around the demo shell, 8 keyframes each) once in this process
(korviz.Tree.check_path per path, one thread) and then on local clusters of
1, 2 and 4 single-threaded worker processes (loopback only), and writes the
throughputs and their ratios to the single process. A sweep's time runs from
sending the paths to holding all answers; the cluster's start and a warm-up
sweep are not counted. Goal: at least 0.8 x workers for thousands of paths.
--smoke: 200 paths, for CI, with the same output.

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
    args = dask_setup.arguments(__doc__, "paths", "200", "4,000")
    import korviz  # noqa: F401  (fails here, clearly, when the module is missing)
    import path_sweep
    from distributed import Client

    count = args.paths or (200 if args.smoke else 4_000)
    chunk = max(1, min(50, count // 32))
    workers = [int(w) for w in args.workers.split(",")]
    clearance, tolerance = 0.01, 0.005
    scene, part = path_sweep.demo_trees()
    paths = list(path_sweep.demo_paths(count, 8, 1))

    # Warm, as the clusters are before their timed sweep.
    path_sweep.check_paths(part.to_bytes(), scene.to_bytes(), paths[:chunk], clearance, tolerance)
    start = time.perf_counter()
    want = path_sweep.check_paths(part.to_bytes(), scene.to_bytes(), paths, clearance, tolerance)
    single = time.perf_counter() - start
    print(f"single process: {single:.2f} s", file=sys.stderr)

    rows = []
    for k in workers:
        cluster = path_sweep.local_cluster(k)
        with Client(cluster) as client:
            client.wait_for_workers(k)
            path_sweep.sweep(client, part, scene, paths[:chunk * k], clearance, tolerance, chunk,
                             progress=False)
            start = time.perf_counter()
            got = path_sweep.sweep(client, part, scene, paths, clearance, tolerance, chunk,
                                   progress=False)
            seconds = time.perf_counter() - start
        cluster.close()
        if not np.array_equal(got, want, equal_nan=True):
            sys.exit(f"dask_paths: {k} workers gave other answers than one process")
        ratio = single / seconds
        print(f"{k} workers: {seconds:.2f} s, {ratio:.2f} x one process", file=sys.stderr)
        rows.append((k, seconds, ratio))

    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    contacts = int((want[:, 0] != 0).sum())
    lines = [
        "## Path sweeps on Dask (examples/path_sweep.py)",
        "",
        f"{count:,} demo paths of 8 keyframes (the demo part, a hollow box at depth 3, moved "
        f"through and around the demo shell at depth 6, turning), clearance {clearance}, "
        f"tolerance {tolerance}; {contacts:,} not clear. Chunks of {chunk} paths; local "
        f"clusters of single-threaded worker processes on the loopback interface; each sweep "
        f"timed from sending the paths to holding every answer, after a warm-up sweep. One "
        f"process: `check_path` on every path in turn, {single:.2f} s "
        f"({count / single:,.0f} paths/s).",
        "",
        "| workers | seconds | paths/s | vs one process | goal (0.8 x workers) |",
        "| ---: | ---: | ---: | ---: | :---: |",
    ]
    for k, seconds, ratio in rows:
        lines.append(f"| {k} | {seconds:.2f} | {count / seconds:,.0f} | {ratio:.2f} | "
                     f"{'met' if ratio >= 0.8 * k else 'not met'} |")
    lines += [
        "",
        f"`bench/dask_paths.py{' --smoke' if args.smoke else ''}` on "
        f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} hardware threads, "
        f"load average {load:.1f} at the end, Python {platform.python_version()}, "
        f"NumPy {np.__version__}, distributed {__import__('distributed').__version__}."
        + (" Smoke run: too few paths for the goal to mean much." if args.smoke else ""),
        "",
    ]
    with open(args.out, "w") as out:
        out.write("\n".join(lines))
    print(f"wrote {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
