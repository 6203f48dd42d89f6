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


def test_sweep_of_tree_files_and_pose_files(tmp_path):
    """--a/--b trees and --poses from a file: each row's answer is the
    single-process batch's for that row, for 12 columns (B placed), 24 (both
    placed) and 4x4 matrices, from CSV and .npy."""
    script = os.environ.get("KORVIZ_SWEEP")
    if not script:
        pytest.skip("KORVIZ_SWEEP is not set (run through CTest)")
    scene, part = pose_sweep.demo_trees(scene_depth=5, part_depth=2)
    scene.save(tmp_path / "a.voxtree")
    part.save(tmp_path / "b.voxtree")
    b_rows = pose_sweep.demo_poses(600, 3)
    a_rows = pose_sweep.demo_poses(600, 4)
    a_rows[:, 9:] *= 0.1  # A stays near its own frame's origin
    matrices = np.zeros((600, 4, 4), np.float32)
    matrices[:, :3, :] = b_rows.reshape(600, 4, 3).transpose(0, 2, 1)
    matrices[:, 3, 3] = 1
    both = np.concatenate([a_rows, b_rows], axis=1)
    np.savetxt(tmp_path / "b.csv", b_rows, delimiter=",", fmt="%.9g", header="placements of B")
    np.save(tmp_path / "both.npy", both)
    np.save(tmp_path / "matrices.npy", matrices)
    clearance = 0.02
    want_b = scene.check_clearance(None, part, b_rows, clearance)
    want_both = scene.check_clearance(a_rows, part, b_rows, clearance)
    assert want_b.any() and not want_b.all()
    assert not np.array_equal(want_b, want_both), "A's placements should matter"
    for name, want in [("b.csv", want_b), ("matrices.npy", want_b), ("both.npy", want_both)]:
        out = tmp_path / ("answers-" + name + ".npy")
        run = subprocess.run(
            [sys.executable, script, "--workers", "2", "--a", str(tmp_path / "a.voxtree"),
             "--b", str(tmp_path / "b.voxtree"), "--poses", str(tmp_path / name),
             "--clearance", str(clearance), "--chunk", "100", "--out", str(out),
             "--timeout", "120"], capture_output=True, text=True, timeout=240)
        assert run.returncode == 0, run.stderr
        assert np.array_equal(np.load(out), want), name


@pytest.mark.parametrize("content, message", [
    (b"1,0,0,0,1,0,0,0,1,0,0\n", "expected (N, 12), (N, 24) or (N, 4, 4)"),
    (b"1,0,0,0,1,0,0,0,1,0,0,nan\n", "row 0 holds a value that is not a finite float"),
    (b"", "poses of shape"),
])
def test_bad_pose_files_are_refused(tmp_path, content, message):
    scene, part = pose_sweep.demo_trees(scene_depth=3, part_depth=1)
    scene.save(tmp_path / "a.voxtree")
    part.save(tmp_path / "b.voxtree")
    (tmp_path / "p.csv").write_bytes(content)
    with pytest.raises(SystemExit):
        pose_sweep.main(["--a", str(tmp_path / "a.voxtree"), "--b", str(tmp_path / "b.voxtree"),
                         "--poses", str(tmp_path / "p.csv")])
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        pose_sweep.read_poses(tmp_path / "p.csv")
