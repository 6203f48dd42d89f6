"""examples/pose_sweep.py on a local cluster of two worker processes
(loopback only) gives the answers of a single-process sweep."""
import os
import subprocess
import sys

import numpy as np
import pytest

import pose_sweep


def test_two_worker_sweep_equals_one_process(tmp_path):
    script = os.environ.get("KORVIZ_SWEEP")
    if not script:
        pytest.skip("KORVIZ_SWEEP is not set (run through CTest)")
    out = tmp_path / "answers.npy"
    poses, seed, clearance = 30_000, 7, 0.02
    # Small chunks, so that both workers take several and results come back
    # out of order; the time bound covers a loaded machine.
    run = subprocess.run(
        [sys.executable, script, "--workers", "2", "--poses", str(poses), "--seed", str(seed),
         "--clearance", str(clearance), "--chunk", "2500", "--out", str(out), "--timeout", "120"],
        capture_output=True, text=True, timeout=240, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    assert f"{poses}/{poses} poses" in run.stderr, "progress is shown"
    got = np.load(out)
    scene, part = pose_sweep.demo_trees()
    want = part.check_clearance(pose_sweep.demo_poses(poses, seed), scene, None, clearance)
    assert got.shape == want.shape and got.dtype == bool
    assert np.array_equal(got, want)
    assert want.any() and not want.all(), "the demo poses should give both answers"
