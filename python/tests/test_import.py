"""Trees from points, meshes and geometry files (the tool's voxeliser and
importer) against cell models computed here; skipped where the module was
built without them (korviz.has_import False)."""
import itertools
import os
import re
import warnings

import numpy as np
import pytest

import korviz

pytestmark = pytest.mark.skipif(not korviz.has_import,
                                reason="the module was built without the voxeliser")


def cell_set(cells):
    return {tuple(int(v) for v in c) for c in cells}


def test_points_occupy_the_cells_that_hold_them(rng):
    depth, half = 4, 1.0
    edge = 2 * half / 2**depth
    points = rng.uniform(-0.99, 0.99, size=(300, 3))
    # Keep off the faces between cells, where a point occupies both sides.
    offset = (points + half) / edge
    points = points[(np.abs(offset - np.round(offset)) > 1e-3).all(axis=1)]
    tree = korviz.Tree.from_points(points, depth=depth, center=(0, 0, 0), half_size=half)
    want = cell_set(np.floor((points + half) / edge).astype(int))
    assert cell_set(tree.cells()) == want
    assert tree.levels == depth and tree.leaf_count == len(want)


def test_points_fit_a_grid_and_cell_size_picks_the_depth(rng):
    points = rng.normal(size=(200, 3)) * [3.0, 1.0, 0.5] + [10.0, -4.0, 2.0]
    tree = korviz.Tree.from_points(points, cell_size=0.25)
    assert 2 * tree.half_size / 2**tree.levels <= 0.25
    assert 2 * tree.half_size / 2 ** (tree.levels - 1) > 0.25
    low, high = tree.bounding_box()
    assert (low <= points.min(axis=0)).all() and (high >= points.max(axis=0)).all()
    # The same grid given by hand gives the same tree.
    again = korviz.Tree.from_points(points, depth=tree.levels, center=tree.center,
                                    half_size=tree.half_size)
    assert again.to_bytes() == tree.to_bytes()


def box_mesh(low, high):
    corners = np.array([[high[i] if (k >> i) & 1 else low[i] for i in range(3)]
                        for k in range(8)], float)
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    triangles = [t for a, b, c, d in quads for t in ((a, b, c), (a, c, d))]
    return corners, np.array(triangles)


@pytest.mark.parametrize("solid", [False, True])
def test_a_box_mesh_occupies_its_surface_or_its_volume(solid):
    depth, half = 4, 1.0
    edge = 2 * half / 2**depth
    low, high = np.array([-0.6, -0.3, 0.05]), np.array([0.4, 0.7, 0.8])
    vertices, triangles = box_mesh(low, high)
    tree = korviz.Tree.from_mesh(vertices, triangles, depth=depth, center=(0, 0, 0),
                                 half_size=half, solid=solid)
    first = np.floor((low + half) / edge).astype(int)
    last = np.floor((high + half) / edge).astype(int)
    want = set()
    for c in itertools.product(*[range(first[k], last[k] + 1) for k in range(3)]):
        on_surface = any(c[k] in (first[k], last[k]) for k in range(3))
        if solid or on_surface:
            want.add(c)
    assert cell_set(tree.cells()) == want


@pytest.mark.skipif(not hasattr(korviz, "import_file"), reason="no file importer")
def test_a_solid_on_cell_faces_fills_just_its_cells(tmp_path):
    # A box whose faces lie on cell faces: with solid, the triangles in those
    # planes do not occupy the empty cells outside, as import_file and the
    # tool have it; without, they occupy the cells on both sides.
    grid = dict(depth=3, center=(0, 0, 0), half_size=1.0)
    vertices, triangles = box_mesh([-0.5, -0.25, 0.0], [0.5, 0.75, 0.5])
    # Cells of 0.25 from -1: the box spans cells 2-5, 3-6 and 4-5; every cell
    # of one more on each side touches a face.
    inside = set(itertools.product(range(2, 6), range(3, 7), range(4, 6)))
    touched = set(itertools.product(range(1, 7), range(2, 8), range(3, 7)))
    for solid, want in ((True, inside), (False, touched)):
        tree = korviz.Tree.from_mesh(vertices, triangles, solid=solid, **grid)
        assert cell_set(tree.cells()) == want, solid
    path = tmp_path / "box.obj"
    path.write_text("".join("v %r %r %r\n" % tuple(v) for v in vertices)
                    + "".join("f %d %d %d\n" % tuple(t + 1) for t in triangles))
    assert (korviz.Tree.from_mesh(vertices, triangles, solid=True, **grid).to_bytes()
            == korviz.import_file(path, solid=True, **grid).to_bytes())


def test_bad_geometry_raises():
    vertices, triangles = box_mesh([-0.5] * 3, [0.5] * 3)
    grid = dict(depth=3, center=(0, 0, 0), half_size=1.0)
    with pytest.raises(ValueError):
        korviz.Tree.from_mesh(vertices, triangles + 8, **grid)  # indices out of range
    with pytest.raises(ValueError, match="closed"):
        korviz.Tree.from_mesh(vertices, triangles[:-1], solid=True, **grid)
    with pytest.raises(ValueError):
        korviz.Tree.from_points(np.array([[0.0, np.nan, 0.0]]), depth=3)
    with pytest.raises(ValueError, match="shape"):
        korviz.Tree.from_points(np.zeros((4, 2)), depth=3)
    with pytest.raises(ValueError, match="not both"):
        korviz.Tree.from_points(np.zeros((1, 3)), depth=3, cell_size=0.1)
    with pytest.raises(ValueError, match="together"):
        korviz.Tree.from_points(np.zeros((1, 3)), depth=3, center=(0, 0, 0))


@pytest.mark.skipif(not hasattr(korviz, "import_file"), reason="no file importer")
def test_a_point_file_imports_as_its_points(rng, tmp_path):
    points = rng.uniform(-1, 1, size=(100, 3))
    path = tmp_path / "points.xyz"
    np.savetxt(path, points, fmt="%.17g")
    grid = dict(depth=5, center=(0.0, 0.0, 0.0), half_size=1.5)
    assert (korviz.import_file(path, **grid).to_bytes()
            == korviz.Tree.from_points(points, **grid).to_bytes())
    with pytest.raises(OSError):
        korviz.import_file(tmp_path / "missing.xyz", depth=3)
    for depth in (-1, 99):  # refused as arguments, before the file is read
        with pytest.raises(ValueError, match="depth"):
            korviz.import_file(path, depth=depth)


@pytest.mark.skipif(not hasattr(korviz, "import_file"), reason="no file importer")
def test_import_refusals_name_keywords_and_take_python_exception_types(tmp_path):
    # One open triangle as OBJ, one point as XYZ.
    mesh = tmp_path / "open.obj"
    mesh.write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    points = tmp_path / "one.xyz"
    points.write_text("0.1 0.2 0.3\n")
    for path, arguments, error, message in [
        # The file is fine; the argument does not suit it.
        (mesh, dict(depth=3, solid=True), ValueError,
         f"{mesh}: solid needs a closed mesh, and this one has 3 open edges and 0 edges shared by "
         "more than two triangles (after welding equal vertices)"),
        (points, dict(depth=3, solid=True), ValueError,
         f"{points}: solid needs a mesh; this file has points only"),
        (points, dict(depth=3, cell_size=0.1), ValueError, "give depth or cell_size, not both"),
        (points, dict(depth=3, center=(0, 0, 0)), ValueError,
         "give center and half_size together (or neither, to fit)"),
        (tmp_path / "missing.xyz", dict(depth=3), OSError, None),
    ]:
        with pytest.raises(error) as caught:
            korviz.import_file(path, **arguments)
        if message is not None:
            assert str(caught.value) == message
        assert "--" not in str(caught.value), "no flags of the tool"



TRIANGLE = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])

# Vertex indices that are not integers in range are refused, never cast.
BAD_INDICES = [
    ("index 2**32 as int64", np.array([[0, 1, 2**32]], np.int64), ValueError,
     r"^triangles: row 0 uses vertex 4294967296, and there are 3 vertices$"),
    ("index 3 of 3 vertices", np.array([[0, 3, 1]], np.int32), ValueError,
     r"^triangles: row 0 uses vertex 3, and there are 3 vertices$"),
    ("negative index", np.array([[0, 1, 2], [2, -1, 0]]), ValueError, r"row 1 uses vertex -1,"),
    ("uint64 beyond int64", np.array([[0, 1, 2**63 + 5]], np.uint64), ValueError,
     r"uses vertex 9223372036854775813,"),
    ("NaN", np.array([[0, 1, np.nan]]), TypeError, r"^triangles: vertex indices must be integers, not float64$"),
    ("1.5", np.array([[0, 1.5, 2]]), TypeError, r"must be integers, not float64"),
    ("floats that are whole", np.array([[0.0, 1.0, 2.0]]), TypeError, r"must be integers"),
    ("bools", np.array([[True, False, True]]), TypeError, r"must be integers, not bool"),
    ("text", [["0", "1", "2"]], TypeError, r"must be integers"),
]


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("name,triangles,error,match", BAD_INDICES, ids=[c[0] for c in BAD_INDICES])
def test_vertex_indices_that_are_not_integers_in_range_are_refused(name, triangles, error, match):
    with pytest.raises(error, match=match):
        korviz.Tree.from_mesh(TRIANGLE, triangles, depth=3)
    # Every integer type in range is taken, as the same triangle.
    good = korviz.Tree.from_mesh(TRIANGLE, np.array([[0, 1, 2]], np.uint8), depth=3)
    for dtype in (np.int8, np.int64, np.uint16, np.uint64):
        assert korviz.Tree.from_mesh(TRIANGLE, np.array([[0, 1, 2]], dtype),
                                     depth=3).to_bytes() == good.to_bytes()


# Option values refused in Python's terms: the keyword, never a flag of the
# tool nor pybind11's "Unable to cast".
BAD_OPTIONS = [
    ("cell_size 0", dict(cell_size=0), ValueError, r"^cell_size: 0 is not positive and finite$"),
    ("cell_size -1e-30", dict(cell_size=-1e-30), ValueError, r"^cell_size: -1e-30 is not positive"),
    ("cell_size NaN", dict(cell_size=float("nan")), ValueError, r"^cell_size: nan is not positive"),
    ("cell_size text", dict(cell_size="0.1"), TypeError, r"^cell_size: expected a number, not str$"),
    ("depth 2**70", dict(depth=2**70), ValueError, r"^depth: 1180591620717411303424 is not in \[0, 21\]$"),
    ("depth 1.0", dict(depth=1.0), TypeError, r"^depth: expected an int, not float$"),
    ("depth True", dict(depth=True), TypeError, r"^depth: expected an int, not bool$"),
    ("half_size text", dict(center=(0, 0, 0), half_size="1"), TypeError, r"^half_size: expected a number"),
]


@pytest.mark.parametrize("name,options,error,match", BAD_OPTIONS, ids=[c[0] for c in BAD_OPTIONS])
def test_bad_option_values_raise_in_python_terms(name, options, error, match, tmp_path):
    points = tmp_path / "one.xyz"
    points.write_text("0.1 0.2 0.3\n")
    calls = [lambda **o: korviz.Tree.from_points(TRIANGLE, **o),
             lambda **o: korviz.Tree.from_mesh(TRIANGLE, [[0, 1, 2]], **o)]
    if hasattr(korviz, "import_file"):
        calls.append(lambda **o: korviz.import_file(points, **o))
    for call in calls:
        with pytest.raises(error, match=match) as caught:
            call(**options)
        assert "--" not in str(caught.value) and "Unable to cast" not in str(caught.value)


def test_a_nul_in_a_path_is_refused_before_any_file_is_touched(tmp_path):
    tree = korviz.Tree.from_points(TRIANGLE, depth=2)
    (tmp_path / "a.voxtree").write_bytes(tree.to_bytes())
    (tmp_path / "a.xyz").write_text("0 0 0\n")
    cut = str(tmp_path / "a.voxtree") + "\0.other"
    calls = [lambda: tree.save(str(tmp_path / "b.voxtree") + "\0.other"),
             lambda: tree.save(cut), lambda: korviz.read(cut),
             lambda: korviz.read(os.fsencode(cut))]
    if hasattr(korviz, "import_file"):
        calls.append(lambda: korviz.import_file(str(tmp_path / "a.xyz") + "\0.bt", depth=2))
    for call in calls:
        with pytest.raises(ValueError, match=r"^path: embedded NUL character in "):
            call()
    # Nothing was written, and what was there is unchanged.
    assert sorted(os.listdir(tmp_path)) == ["a.voxtree", "a.xyz"]
    assert (tmp_path / "a.voxtree").read_bytes() == tree.to_bytes()
    assert korviz.read(os.fsencode(str(tmp_path / "a.voxtree"))).to_bytes() == tree.to_bytes()


def test_a_budget_refuses_imports_before_they_run(tmp_path):
    vertices = np.array([[-0.9, -0.8, -0.7], [0.85, -0.6, 0.1], [-0.2, 0.9, 0.8]])
    grid = dict(depth=7, center=(0, 0, 0), half_size=1.0)
    calls = [("mesh", lambda **o: korviz.Tree.from_mesh(vertices, [[0, 1, 2]], **grid, **o)),
             ("points", lambda **o: korviz.Tree.from_points(vertices, **grid, **o))]
    if hasattr(korviz, "import_file"):
        path = tmp_path / "t.xyz"
        np.savetxt(path, vertices)
        calls.append((str(path), lambda **o: korviz.import_file(path, **grid, **o)))
    for what, call in calls:
        cells = len(call().cells())
        with pytest.raises(ValueError, match=r"^%s: this import may occupy up to about .* cells "
                           r".*raise the budget with max_cells$" % re.escape(what)):
            call(max_cells=cells - 1)
        assert len(call(max_cells=10**12).cells()) == cells
        for bad, error in [(0, ValueError), (-1, ValueError), (1.5, TypeError), (2**70, ValueError)]:
            with pytest.raises(error, match="max_cells"):
                call(max_cells=bad)
    # The default budget refuses a deep import at once.
    with pytest.raises(ValueError, match="beyond the budget of 1.07e\\+09 cells"):
        korviz.Tree.from_mesh(vertices, [[0, 1, 2]], depth=21, center=(0, 0, 0), half_size=1.0)


def test_cells_below_the_float_spacing_warn_and_others_do_not():
    # About 1e5 from the origin floats are 2^-7 apart: cells of half size 2^-10
    # round by more than a cell there, cells of half size 2^-4 do not.
    points = np.array([[97756.3, -55382.1, 0.5], [97756.9, -55381.4, 0.9]])
    for half_size, depth, warns in ((4.0, 12, True), (4.0, 6, False)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            korviz.Tree.from_points(points, depth=depth, center=(97756.0, -55382.0, 0.0),
                                    half_size=half_size)
        spacing = [w for w in caught if "spacing of floats" in str(w.message)]
        assert bool(spacing) == warns, (depth, [str(w.message) for w in caught])
        assert all(issubclass(w.category, UserWarning) for w in spacing)
    # As an error where the filter says so, before any tree is made.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="spacing of floats"):
            korviz.Tree.from_points(points, depth=12, center=(97756.0, -55382.0, 0.0),
                                    half_size=4.0)
