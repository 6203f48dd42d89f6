"""Tree.check_path against the same motion sampled densely with
Tree.distance: the motion made here apart from the library (Rodrigues'
formula about a known axis, in NumPy), the answers checked for what they
promise; file and array forms of one path agree; the GIL is released."""
import threading
import time

import numpy as np
import pytest

import korviz
from conftest import as_matrices


def rotation(axis, angle):
    """The 3 x 3 rotation by `angle` about the unit `axis` (Rodrigues)."""
    n = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -n[2], n[1]], [n[2], 0, -n[0]], [-n[1], n[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def rows_of(r, t):
    """Placement rows: columns of r (the axes' images), then t."""
    return np.concatenate([r.T.reshape(-1), t])


class Motion:
    """From the frame (r0, t0), each leg turns by `angle` about `axis` while
    the origin moves straight to `to`."""

    def __init__(self, r0, t0, legs):
        self.frames = [(np.asarray(r0, float), np.asarray(t0, float))]
        self.legs = legs
        for axis, angle, to in legs:
            r, _ = self.frames[-1]
            self.frames.append((rotation(axis, angle) @ r, np.asarray(to, float)))

    def keyframes(self):
        return np.array([rows_of(r, t) for r, t in self.frames], np.float32)

    def at(self, times):
        out = []
        for s in times:
            k = min(int(s), len(self.legs) - 1)
            f = s - k
            axis, angle, _ = self.legs[k]
            (r, t0), (_, t1) = self.frames[k], self.frames[k + 1]
            out.append(rows_of(rotation(axis, f * angle) @ r, (1 - f) * t0 + f * t1))
        return np.array(out, np.float32)


@pytest.fixture
def wall():
    # Cells of edge 0.25 filling x in [0, 0.25], y and z in [-1, 1].
    cells = np.array([(4, j, k) for j in range(8) for k in range(8)])
    return korviz.Tree.from_cells(cells, 3, (0, 0, 0), 1.0)


@pytest.fixture
def block():
    # Two cells of edge 0.25 side by side along x, around the tree's origin.
    return korviz.Tree.from_cells(np.array([(0, 0, 0), (1, 0, 0)]), 1, (0.25, 0.125, 0.125), 0.25)


def sampled(tree, motion, other, times, tol):
    return tree.distance(motion.at(times), other, None, tol / 10)


def test_first_contact_against_dense_sampling(wall, block):
    m = Motion(np.eye(3), (-2, 0.1, 0), [((0, 0, 1), 2.0, (1, -0.2, 0.3)),
                                         ((1, 1, 0), 1.0, (3, 0, 0))])
    times = np.linspace(0, 2, 4001)
    d = sampled(block, m, wall, times, 0.01)
    for c in (0.0, 0.1):
        r = block.check_path(m.keyframes(), wall, None, c, tolerance=0.01)
        assert r.status == "contact" and not r.clear
        first = times[np.argmax(d <= c)]
        assert r.time <= first + 1e-9
        # Clear before it, within c + tolerance at it.
        assert np.all(d[times < r.time] > c - 1e-5)
        at = block.distance(r.placement, wall, None, 0.0)
        assert at <= c + 0.01 + 1e-5
        assert r.keyframe + r.fraction == r.time
        assert block.distance(m.at([r.contact_time])[0], wall, None, 0.0) <= c + 1e-5
        firsts, seconds, distances = r.contacts
        assert len(distances) > 0 and np.all(distances <= c + 0.01 + 1e-5)
        assert np.all(seconds[:, 0] == 0.125)  # the wall's cells
        assert np.all(d[times <= r.time] >= r.least_lower_bound - 1e-5)


def test_clear_path_least_distance_against_dense_sampling(wall, block):
    # Up and over the wall's top edge, turning: clear, closest above the edge.
    m = Motion(np.eye(3), (-2, 1.6, 0), [((0, 0, 1), 1.5, (2, 1.6, 0.2))])
    times = np.linspace(0, 1, 4001)
    d = sampled(block, m, wall, times, 0.01)
    r = block.check_path(m.keyframes(), wall, None, 0.05, tolerance=0.01)
    assert r.status == "clear" and r.clear and r.time is None
    assert abs(r.least_distance - d.min()) <= 0.01 + 1e-5
    assert r.least_lower_bound <= d.min() + 1e-5
    # A distance met at least_time: no nearer than the distance there, and
    # within the tolerance of it.
    there = block.distance(m.at([r.least_time])[0], wall, None, 0.0)
    assert there - 1e-5 <= r.least_distance <= there + 0.01
    assert r.least_centers.shape == (2, 3)
    # Just above the least distance, the clearance is not kept.
    assert block.check_path(m.keyframes(), wall, None, d.min() + 0.02, tolerance=0.01).clear is False


def test_files_matrices_and_rows_agree(tmp_path, wall, block):
    m = Motion(np.eye(3), (-2, 0.1, 0), [((0, 0, 1), 2.0, (1, -0.2, 0.3))])
    rows = m.keyframes()
    np.save(tmp_path / "p.npy", rows.astype(np.float64))
    np.save(tmp_path / "m.npy", as_matrices(rows))
    np.savetxt(tmp_path / "p.csv", rows, delimiter=",", fmt="%.9g")
    expected = block.check_path(rows, wall, None, 0.05, tolerance=0.01)
    for path in (as_matrices(rows), str(tmp_path / "p.npy"), tmp_path / "m.npy",
                 str(tmp_path / "p.csv")):
        r = block.check_path(path, wall, None, 0.05, tolerance=0.01)
        assert (r.status, r.time, r.steps) == (expected.status, expected.time, expected.steps)
        assert np.array_equal(r.placement, expected.placement)
    assert np.array_equal(korviz.read_placements(tmp_path / "m.npy"), rows)
    assert np.array_equal(korviz.read_placements(str(tmp_path / "p.csv")), rows)


def test_gil_is_released(wall, block):
    # A long path (a thousand keyframes grazing the wall's top at a fine
    # tolerance) while this thread counts.
    legs = [((0, 0, 1), 0.01 * (-1) ** i, (-2 + 0.004 * i, 1.15, 0)) for i in range(1000)]
    m = Motion(np.eye(3), (-2, 1.15, 0), legs)
    done = threading.Event()
    result = []

    def work():
        result.append(block.check_path(m.keyframes(), wall, None, 0.0, tolerance=1e-4))
        done.set()

    ticks = 0
    worker = threading.Thread(target=work)
    start = time.perf_counter()
    worker.start()
    while not done.is_set():
        ticks += 1
        time.sleep(0.0005)
    worker.join()
    elapsed = time.perf_counter() - start
    assert result[0].status == "clear"
    # Holding the GIL, the check would have let this thread count only
    # before and after it.
    if elapsed > 0.05:
        assert ticks > 10, (ticks, elapsed)


@pytest.mark.parametrize("name, kwargs, path, error, words", [
    ("zero tolerance", dict(tolerance=0.0), None, ValueError, "tolerance"),
    ("negative clearance", dict(clearance=-1.0), None, ValueError, "clearance"),
    ("sheared keyframe", {}, np.array([[1, 0, 0, 0.2, 1, 0, 0, 0, 1, 0, 0, 0]] * 2, np.float32),
     ValueError, "orthonormal"),
    ("mirrored next to proper", {}, np.array([[1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0],
                                              [-1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0]], np.float32),
     ValueError, "mirrored"),
    ("rows of 11", {}, np.zeros((2, 11), np.float32), ValueError, "path"),
    ("missing file", {}, "no-such-path.npy", OSError, "no-such-path"),
])
def test_refused(wall, block, name, kwargs, path, error, words):
    if path is None:
        path = np.array([[1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0]] * 2, np.float32)
    args = dict(clearance=0.0, tolerance=0.01)
    args.update(kwargs)
    with pytest.raises(error, match=words):
        block.check_path(path, wall, None, args["clearance"], tolerance=args["tolerance"])


@pytest.mark.parametrize("name, write, words", [
    ("eleven numbers", lambda p: p.write_text("1,0,0,0,1,0,0,0,1,0,0\n"), "line 1: 11 numbers"),
    ("integers", lambda p: np.save(p, np.zeros((2, 12), np.int32)), "values of type '<i4'"),
    ("cut short", lambda p: p.write_bytes(_npy_bytes(np.eye(4)[None].repeat(2, 0))[:-8]),
     "where shape"),
    ("last row of a matrix", lambda p: np.save(p, np.full((1, 4, 4), 0.5)), "row 0: the last row"),
])
def test_malformed_files_are_value_errors(tmp_path, wall, block, name, write, words):
    path = tmp_path / ("p.csv" if name == "eleven numbers" else "p.npy")
    write(path)
    with pytest.raises(ValueError, match=words):
        korviz.read_placements(path)
    with pytest.raises(ValueError, match=words):
        block.check_path(str(path), wall, None, 0.0, tolerance=0.01)


def _npy_bytes(array):
    import io
    out = io.BytesIO()
    np.save(out, array)
    return out.getvalue()
