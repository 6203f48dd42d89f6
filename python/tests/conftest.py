"""Shared helpers of the korviz tests: seeded random trees and placements,
and the C++ reference program's answers."""
import os
import subprocess
import sys

import numpy as np
import pytest

import korviz


def pytest_report_header(config):
    return f"korviz tests: seed {seed()} (set KORVIZ_TEST_SEED to replay)"


def seed():
    return int(os.environ.get("KORVIZ_TEST_SEED", "20261224"))


@pytest.fixture
def rng():
    value = seed()
    print(f"seed = {value}", file=sys.stderr)
    return np.random.default_rng(value)


def random_tree(rng, depth, count, center=(0.0, 0.0, 0.0), half_size=1.0):
    cells = rng.integers(0, 2**depth, size=(count, 3))
    return korviz.Tree.from_cells(cells, depth, center, half_size), cells


def random_placements(rng, count, spread):
    """(count, 12) float32 rigid placements: random rotations, translations in
    [-spread, spread]."""
    q = rng.normal(size=(count, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    r = np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)], 1),
        np.stack([2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)], 1),
        np.stack([2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)], 1),
    ], 1)  # r[i, k] is the image of axis k
    t = rng.uniform(-spread, spread, size=(count, 3))
    return np.concatenate([r.reshape(count, 9), t], axis=1).astype(np.float32)


def as_matrices(rows):
    """(N, 4, 4) matrices whose columns are the axis and origin images."""
    m = np.zeros((len(rows), 4, 4), np.float32)
    for c in range(4):
        m[:, :3, c] = rows[:, 3 * c:3 * c + 3]
    m[:, 3, 3] = 1.0
    return m


def reference(tmp_path, mode, args, poses, a, b=None):
    """Answers of korviz_python_reference (C entry point or iterators)."""
    exe = os.environ.get("KORVIZ_REFERENCE")
    if not exe:
        pytest.skip("KORVIZ_REFERENCE is not set (run through CTest)")
    files = []
    for name, data in (("args", np.asarray(args, np.float32).tobytes()),
                       ("poses", np.ascontiguousarray(poses, np.float32).tobytes()),
                       ("a", a.to_bytes()), ("b", b.to_bytes() if b else b"")):
        path = tmp_path / f"{mode}.{name}"
        path.write_bytes(data)
        files.append(str(path))
    if b is None:
        files.pop()
    out = subprocess.run([exe, mode, *files], check=True, capture_output=True).stdout
    if mode == "extents":
        return np.frombuffer(out, np.float32).reshape(-1, 4)
    return np.frombuffer(out, np.uint8).astype(bool)
