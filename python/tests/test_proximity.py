"""Sound clearance, distance and contacts against brute force over every pair
of cells, on placements that keep the cells axis-aligned (signed axis
permutations, dyadic translations) so that the model is exact."""
import itertools

import numpy as np
import pytest

import korviz
from conftest import random_placements


def cell_boxes(cells, depth, center, half, rows):
    """Centers (N, 3) and half size of the cells placed by 12-float `rows`
    (one per query): exact in double for dyadic inputs."""
    edge = 2.0 * half / 2**depth
    local = np.asarray(center) - half + (cells + 0.5) * edge
    axes = rows[:, :9].reshape(-1, 3, 3).astype(np.float64)  # axes[q, k] = image of axis k
    placed = np.einsum("nk,qkj->qnj", local, axes) + rows[:, None, 9:].astype(np.float64)
    return placed, edge / 2


def brute_force_distances(a, b):
    """Least distance between any cube of a and any of b per query, and the
    pair distances; a, b: (centers (Q, N, 3), half size)."""
    (ca, ha), (cb, hb) = a, b
    gap = np.maximum(np.abs(ca[:, :, None, :] - cb[:, None, :, :]) - (ha + hb), 0.0)
    pairs = np.sqrt((gap**2).sum(-1))
    return pairs.reshape(len(ca), -1).min(axis=1), pairs


def axis_aligned_placements(rng, count, spread):
    perms = list(itertools.permutations(range(3)))
    rows = np.zeros((count, 12), np.float32)
    for q in range(count):
        m = np.zeros((3, 3))
        for k, j in enumerate(perms[rng.integers(6)]):
            m[k, j] = rng.choice([-1.0, 1.0])
        rows[q, :9] = m.ravel()
        rows[q, 9:] = np.round(rng.uniform(-spread, spread, 3) * 64) / 64
    return rows


@pytest.fixture
def scene(rng):
    da, db = 3, 2
    ca = np.unique(rng.integers(0, 2**da, size=(25, 3)), axis=0)
    cb = np.unique(rng.integers(0, 2**db, size=(6, 3)), axis=0)
    a = korviz.Tree.from_cells(ca, da, (0.0, 0.0, 0.0), 1.0)
    b = korviz.Tree.from_cells(cb, db, (0.25, 0.0, -0.5), 0.5)
    return a, (ca, da, (0.0, 0.0, 0.0), 1.0), b, (cb, db, (0.25, 0.0, -0.5), 0.5)


def test_sound_clearance_and_distance_equal_brute_force(rng, scene):
    a, ma, b, mb = scene
    n = 200
    pa = axis_aligned_placements(rng, n, 0.25)
    pb = axis_aligned_placements(rng, n, 1.5)
    want, _ = brute_force_distances(cell_boxes(*ma, pa), cell_boxes(*mb, pb))
    got = a.distance(pa, b, pb, 0.0)
    assert got.dtype == np.float64
    assert np.allclose(got, want, rtol=0, atol=1e-9)
    assert (want == 0).any() and (want > 0.2).any(), "overlaps and gaps both"
    for c in (0.0, 0.1234, 0.37):
        near = np.abs(want - c) < 1e-9
        sound = a.sound_clearance(pa, b, pb, c, threads=3)
        assert np.array_equal(sound[~near], (want <= c)[~near]), c
        spheres = a.sound_clearance(pa, b, pb, c, exact=False)
        assert spheres[want <= c].all(), "the sphere bound is sound too"
    assert np.array_equal(a.distance(pa, b, pb, 0.0, limit=0.3) <= 0.3, want <= 0.3)
    single = [a.distance(pa[i], b, pb[i]) for i in range(0, n, 17)]
    assert np.array_equal(single, got[::17])


def test_contacts_equal_brute_force_pairs(rng, scene):
    a, ma, b, mb = scene
    pa = axis_aligned_placements(rng, 1, 0.1)
    pb = axis_aligned_placements(rng, 1, 0.5)
    c = 0.2
    _, pairs = brute_force_distances(cell_boxes(*ma, pa), cell_boxes(*mb, pb))
    first, second, distances, complete = a.contacts(pa[0], b, pb[0], c)
    assert complete and len(distances) == int((pairs[0] <= c).sum())
    assert np.allclose(np.sort(distances), np.sort(pairs[0][pairs[0] <= c]), atol=1e-9)
    # Each contact names a cell of each tree, in that tree's own frame, and
    # exactly the pairs within c, each once.
    unplaced = np.concatenate([np.eye(3).ravel(), np.zeros(3)]).reshape(1, 12)
    local_a, local_b = (cell_boxes(*m, unplaced)[0][0] for m in (ma, mb))
    named = set()
    for f, s, d in zip(first, second, distances):
        (i,) = np.flatnonzero((local_a == f).all(axis=1))
        (j,) = np.flatnonzero((local_b == s).all(axis=1))
        assert pairs[0][i, j] <= c and abs(pairs[0][i, j] - d) < 1e-9
        named.add((i, j))
    assert named == set(zip(*np.nonzero(pairs[0] <= c)))
    if len(distances) > 1:
        first, second, distances, complete = a.contacts(pa[0], b, pb[0], c, max_count=1)
        assert not complete and len(distances) == 1


def test_proximity_refuses_what_it_cannot_answer_soundly(scene):
    a, _, b, _ = scene
    rows = random_placements(np.random.default_rng(1), 4, 1.0)
    rows[2, 0] *= 1.5  # scales the x axis: not rigid
    with pytest.raises(ValueError, match="query 2"):
        a.sound_clearance(rows, b, None, 0.1)
    with pytest.raises(ValueError, match="clearance"):
        a.sound_clearance(None, b, None, -0.1)
    with pytest.raises(ValueError, match="tolerance"):
        a.distance(None, b, None, float("nan"))
    with pytest.raises(ValueError, match="limit"):
        a.distance(None, b, None, 0.0, limit=-1.0)
    with pytest.raises(ValueError, match="batch"):
        a.contacts(rows, b, None, 0.1)
