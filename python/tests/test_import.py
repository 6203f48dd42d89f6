"""Trees from points, meshes and geometry files (the tool's voxeliser and
importer) against cell models computed here; skipped where the module was
built without them (korviz.has_import False)."""
import itertools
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
        (mesh, dict(depth=3, solid=True), OSError,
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
