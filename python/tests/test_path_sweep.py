"""examples/path_sweep.py on a local cluster of two worker processes
(loopback only) gives the answers of Tree.check_path in this process, and the
demo paths are decided: none left undecided with the step budget at its
default."""
import os
import subprocess
import sys

import numpy as np
import pytest

import path_sweep


def test_two_worker_sweep_equals_one_process(tmp_path):
    script = os.path.join(os.path.dirname(os.path.abspath(path_sweep.__file__)), "path_sweep.py")
    out = tmp_path / "answers.npz"
    count, keyframes, seed, clearance, tolerance = 200, 8, 1, 0.01, 0.005
    run = subprocess.run(
        [sys.executable, script, "--workers", "2", "--paths", str(count), "--keyframes",
         str(keyframes), "--seed", str(seed), "--clearance", str(clearance), "--tolerance",
         str(tolerance), "--chunk", "20", "--out", str(out), "--timeout", "120"],
        capture_output=True, text=True, timeout=240, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert f"{count}/{count} paths" in run.stderr, "progress is shown"
    got = np.load(out)
    scene, part = path_sweep.demo_trees()
    paths = path_sweep.demo_paths(count, keyframes, seed)
    want = [part.check_path(p, scene, None, clearance, tolerance=tolerance) for p in paths]
    status = np.array([path_sweep.STATUS.index(r.status) for r in want])
    assert np.array_equal(got["status"], status)
    times = np.array([np.nan if r.time is None else r.time for r in want])
    assert np.array_equal(got["time"], times, equal_nan=True)
    assert np.array_equal(got["least"], [r.least_distance for r in want])
    assert "undecided" not in [r.status for r in want]
    assert "clear" in [r.status for r in want] and "contact" in [r.status for r in want]


def test_user_files(tmp_path):
    """Tree files and path files of the user's own, as --part, --scene and
    --path-files take them."""
    scene, part = path_sweep.demo_trees()
    part.save(tmp_path / "part.voxtree")
    scene.save(tmp_path / "scene.voxtree")
    paths = path_sweep.demo_paths(3, 4, 2)
    np.save(tmp_path / "a.npy", paths[0])
    np.savetxt(tmp_path / "b.csv", paths[1], delimiter=",", fmt="%.9g")
    np.save(tmp_path / "c.npy", paths[2].astype(np.float64))
    out = tmp_path / "answers.npz"
    script = os.path.join(os.path.dirname(os.path.abspath(path_sweep.__file__)), "path_sweep.py")
    run = subprocess.run(
        [sys.executable, script, "--workers", "1", "--part", str(tmp_path / "part.voxtree"),
         "--scene", str(tmp_path / "scene.voxtree"), "--path-files", str(tmp_path / "a.npy"),
         str(tmp_path / "b.csv"), str(tmp_path / "c.npy"), "--out", str(out), "--timeout", "120"],
        capture_output=True, text=True, timeout=240, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    got = np.load(out)
    want = [part.check_path(p, scene, None, 0.01, tolerance=0.005).status for p in paths]
    assert [path_sweep.STATUS[s] for s in got["status"]] == want
