"""The korviz module against the library's C++ answers, and its handling of
buffers, batches and bad input."""
import gc
import os
import subprocess
import sys

import numpy as np
import pytest

import korviz
from conftest import as_matrices, random_placements, random_tree, reference

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "support"))
from stream_cells import cells_of  # noqa: E402


def both_answers(answers):
    return answers.any() and not answers.all()


# --- answers equal the C++ API's -------------------------------------------

@pytest.mark.parametrize("clearance", [0.0, 0.05, -0.05, 0.3])
def test_clearance_batches_equal_the_entry_point_and_the_iterators(rng, tmp_path, clearance):
    a, _ = random_tree(rng, 4, 60)
    b, _ = random_tree(rng, 3, 20, center=(0.1, -0.2, 0.05), half_size=0.5)
    n = 400
    pa = random_placements(rng, n, 0.3)
    pb = random_placements(rng, n, 1.5)
    got = a.check_clearance(pa, b, pb, clearance)
    assert got.dtype == bool and got.shape == (n,)
    rows = np.concatenate([pa, pb], axis=1)
    assert np.array_equal(got, reference(tmp_path, "clearance", [clearance], rows, a, b))
    assert np.array_equal(got, reference(tmp_path, "tree", [clearance], rows, a, b))
    assert both_answers(got), "the poses should give both answers"
    # The module-level call is KORVizCheckClearance itself, here on buffers.
    for i in range(0, n, 37):
        assert korviz.check_clearance(a.to_bytes(), pa[i], b, pb[i], clearance) == got[i]


def test_box_plane_and_extents_equal_the_iterators(rng, tmp_path):
    a, _ = random_tree(rng, 4, 80, center=(0.5, 0.0, -0.5), half_size=2.0)
    n = 300
    p = random_placements(rng, n, 2.0)
    box = [-0.5, -1.0, -0.25, 0.75, 0.5, 1.0]
    got = a.intersect_box(p, box[:3], box[3:], 0.1)
    assert np.array_equal(got, reference(tmp_path, "box", box + [0.1], p, a))
    assert both_answers(got)
    plane = [0.3, -0.8, 0.5, 0.4]
    got = a.intersect_plane(p, plane, 0.05)
    assert np.array_equal(got, reference(tmp_path, "plane", plane + [0.05], p, a))
    assert both_answers(got)
    got = a.extents(p)
    want = reference(tmp_path, "extents", [], p, a)
    assert got.dtype == np.float32
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32)), "bit for bit"


def test_truncation_equals_the_tool(rng, tmp_path):
    tool = os.environ.get("KORVIZ_TOOL")
    if not tool:
        pytest.skip("the korviz tool is not built")
    a, _ = random_tree(rng, 5, 300)
    src = tmp_path / "a.voxtree"
    a.save(str(src))
    for budget in (0, 25, 100, a.size - 1, a.size):
        out = tmp_path / f"t{budget}.voxtree"
        subprocess.run([tool, "truncate", str(src), str(out), "--max-bytes", str(budget)],
                       check=True, capture_output=True)
        t = a.truncate(budget)
        assert t.to_bytes() == out.read_bytes(), budget
        assert t.size <= max(budget, 25)


# --- building and reading trees --------------------------------------------

def test_cells_round_trip_and_counts_follow_an_independent_model(rng):
    depth, center, half = 3, (1.0, 2.0, -3.0), 4.0
    a, cells = random_tree(rng, depth, 40, center, half)
    unique = np.unique(cells, axis=0)
    got = a.cells()
    assert np.array_equal(np.unique(got, axis=0), unique)
    assert a.leaf_count == len(unique) and a.levels == depth
    assert a.level_sizes[0] == 1 and a.mask_count == sum(a.level_sizes)
    # The tight box from the cells themselves, each of edge 2 half / 2^depth.
    edge = 2 * half / 2**depth
    low = np.array(center) - half + unique.min(axis=0) * edge
    high = np.array(center) - half + (unique.max(axis=0) + 1) * edge
    assert np.allclose(a.bounding_box(), [low, high], rtol=0, atol=1e-6)
    assert a.center == center and a.half_size == half


def test_cells_come_from_octant_paths_wherever_the_root_sits():
    # Far from the origin these cells lie below the float spacing: their
    # centers coincide or fall across cell borders, their paths do not.
    cells = [[0, 0, 0], [3, 1, 2], [15, 15, 15], [7, 8, 9]]
    tree = korviz.Tree.from_cells(cells, 4, center=(97756.3, -55382.1, 0.5), half_size=0.016)
    got = tree.cells()
    assert got.dtype == np.uint32
    assert sorted(map(tuple, got.tolist())) == sorted(map(tuple, cells))


@pytest.mark.parametrize("depth, center, half_size", [
    (1, (0.0, 0.0, 0.0), 1.0),
    (7, (1.0e6, -3.0e5, 2.5), 0.5),
    (12, (97756.3, -55382.1, 0.5), 0.016),
    (21, (-4.0e5, 7.0e3, 1.0e-3), 2.0),
    (21, (0.0, 0.0, 0.0), 1.0e-30),
])
def test_cells_equal_an_independent_decoder_in_stream_order(rng, depth, center, half_size):
    tree, _ = random_tree(rng, depth, 500, center, half_size)
    got = [tuple(row) for row in tree.cells().tolist()]
    assert len(got) == tree.leaf_count
    assert set(got) == cells_of(tree.to_bytes())
    # The stream's order: octant paths increasing, most significant level first.
    def path(cell):
        return [((cell[2] >> b) & 1) << 2 | ((cell[1] >> b) & 1) << 1 |
                (((cell[0] ^ cell[1]) >> b) & 1) for b in reversed(range(depth))]
    assert got == sorted(got, key=path) and len(set(got)) == len(got)


def test_bad_cells_raise():
    for cells, depth, error in [
        (np.array([[0, 0, 8]]), 3, ValueError),   # outside [0, 2^3)
        (np.array([[-1, 0, 0]]), 3, ValueError),
        (np.array([[0, 0]]), 3, ValueError),      # not (N, 3)
        (np.array([[0, 0, 0]]), 22, ValueError),  # deeper than the builder goes
        ("cells", 3, TypeError),
    ]:
        with pytest.raises(error):
            korviz.Tree.from_cells(cells, depth)
    with pytest.raises(ValueError, match="half_size"):
        korviz.Tree.from_cells(np.zeros((1, 3), int), 2, half_size=0.0)


def test_files_are_read_and_written_as_the_tool_does(rng, tmp_path):
    a, _ = random_tree(rng, 3, 10)
    path = tmp_path / "a.voxtree"
    a.save(str(path))
    assert korviz.read(str(path)).to_bytes() == a.to_bytes()
    bad = tmp_path / "bad.voxtree"
    bad.write_bytes(a.to_bytes() + b"\0")
    with pytest.raises(korviz.StreamError) as caught:
        korviz.read(str(bad))
    assert caught.value.fault == "trailing bytes" and caught.value.offset == a.size
    tool = os.environ.get("KORVIZ_TOOL")
    if tool:  # the same message as the tool's
        run = subprocess.run([tool, "info", str(bad)], capture_output=True, text=True)
        assert run.returncode == 2 and str(caught.value) in run.stderr
    with pytest.raises(OSError, match="missing"):
        korviz.read(str(tmp_path / "missing.voxtree"))
    with pytest.raises(OSError):
        a.save(str(tmp_path / "no-such-folder" / "a.voxtree"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.voxtree", "bad.voxtree"]


# --- buffers ----------------------------------------------------------------

def test_immutable_buffers_are_borrowed_not_copied(rng):
    a, _ = random_tree(rng, 3, 10)
    data = np.frombuffer(a.to_bytes(), np.uint8)
    tree = korviz.Tree(data)
    assert np.shares_memory(tree.view, data), "the tree reads the caller's memory"
    assert tree.buffer is data and not tree.view.flags.writeable
    # Kept alive by the tree: the array outlives the caller's name for it.
    refs = sys.getrefcount(data)
    del data
    gc.collect()
    assert tree.check_clearance(None, a, None, 0.0) == a.check_clearance(None, a, None, 0.0)
    assert tree.view.tobytes() == a.to_bytes()
    # Views of bytes: a memoryview, a slice of a larger array, read in place.
    whole = b"\0" * 5 + a.to_bytes() + b"\0" * 5
    big = np.frombuffer(whole, np.uint8)
    t3 = korviz.Tree(big[5:5 + a.size])
    assert np.shares_memory(t3.view, big) and t3.to_bytes() == a.to_bytes()
    t4 = korviz.Tree(memoryview(whole)[5:5 + a.size])
    assert np.shares_memory(t4.view, big)
    assert refs >= 2
    with pytest.raises(TypeError, match="C-contiguous"):
        korviz.Tree(big[::2])
    with pytest.raises(TypeError):
        korviz.Tree(42)


def writable_buffers(stream):
    """Buffers over `stream`'s bytes whose owner can change them afterwards,
    each with a function that does (to every byte, the worst case)."""
    ba = bytearray(stream)
    arr = np.frombuffer(bytearray(stream), np.uint8)
    read_only_view = np.frombuffer(bytearray(stream), np.uint8)
    read_only_view.flags.writeable = False
    base = bytearray(stream)
    return [
        ("bytearray", ba, lambda: ba.__setitem__(slice(None), b"\xff" * len(ba))),
        ("writable array", arr, lambda: arr.fill(0xFF)),
        ("read-only array over writable memory", read_only_view,
         lambda: read_only_view.base.obj.__setitem__(slice(None), b"\xff" * len(stream))
         if isinstance(read_only_view.base, memoryview) else None),
        ("read-only memoryview of a bytearray", memoryview(base).toreadonly(),
         lambda: base.__setitem__(slice(None), b"\xff" * len(base))),
    ]


def test_buffers_their_owner_can_change_are_copied(rng):
    a, _ = random_tree(rng, 4, 40)
    b, _ = random_tree(rng, 3, 12)
    expected = a.check_clearance(None, b, None, 0.01)
    for name, buffer, spoil in writable_buffers(a.to_bytes()):
        tree = korviz.Tree(buffer)
        assert not np.shares_memory(tree.view, np.frombuffer(buffer, np.uint8)), name
        spoil()
        assert bytes(buffer) != a.to_bytes() or name.startswith("read-only array"), name
        assert tree.to_bytes() == a.to_bytes(), name
        assert tree.check_clearance(None, b, None, 0.01) == expected, name
    # The caller may resize a bytearray it gave a tree: the tree holds a copy.
    ba = bytearray(a.to_bytes())
    t2 = korviz.Tree(ba)
    ba.extend(b"x" * 100)
    del ba[:30]
    assert t2.to_bytes() == a.to_bytes()


def test_changing_a_bytearray_during_a_batch_on_other_threads_is_harmless(rng):
    import threading
    a, _ = random_tree(rng, 5, 200)
    b, _ = random_tree(rng, 4, 60, half_size=0.5)
    n = 2000
    pa = random_placements(rng, n, 0.4)
    pb = random_placements(rng, n, 1.2)
    expected = a.check_clearance(pa, b, pb, 0.02)
    original = b.to_bytes()
    flipped = bytes(x ^ 0xFF for x in original)
    buffer = bytearray(original)
    stop = threading.Event()

    def scribble():
        # The whole buffer swapped between the stream and garbage, over and
        # over, while batches read it with the GIL released.
        while not stop.is_set():
            buffer[:] = flipped
            buffer[:] = original

    tree = korviz.Tree(buffer)
    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for _ in range(20):
            assert np.array_equal(a.check_clearance(pa, tree, pb, 0.02, threads=4), expected)
            assert np.array_equal(tree.check_clearance(pb, a, pa, 0.02, threads=4), expected)
    finally:
        stop.set()
        writer.join()


STREAM_FAULTS = [
    # name, bytes built from a good two-level stream g, fault, offset
    ("bad magic", lambda g: b"VOY" + g[3:], "bad magic", 2),
    ("cut header", lambda g: g[:20], "too short for the header", 20),
    ("empty", lambda g: b"", "too short for the header", 0),
    ("no trailing byte", lambda g: g[:-1], "missing trailing byte", None),
    ("two trailing bytes", lambda g: g + b"\0", "trailing bytes", None),
    ("root level of two masks", lambda g: g[:24] + b"\x02" + g[25:], "root level not one mask", 24),
    ("level block cut", lambda g: g[:30], "level block cut short", None),
]


@pytest.mark.parametrize("name,make,fault,offset", STREAM_FAULTS, ids=[c[0] for c in STREAM_FAULTS])
def test_bad_streams_raise_stream_error_with_fault_and_offset(name, make, fault, offset):
    good = korviz.Tree.from_cells(np.array([[0, 0, 0], [3, 3, 3]]), 2).to_bytes()
    offsets = {"no trailing byte": len(good) - 1, "two trailing bytes": len(good),
               "level block cut": 29}
    expected = offsets.get(name, offset)
    bad = make(good)
    for call in (korviz.validate, korviz.Tree):
        with pytest.raises(korviz.StreamError) as caught:
            call(bad)
        assert (caught.value.fault, caught.value.offset) == (fault, expected), name
        assert fault in str(caught.value) and isinstance(caught.value, ValueError)
    korviz.validate(good)


def test_non_finite_root_cube_is_refused_unless_asked():
    good = bytearray(korviz.Tree.from_cells(np.array([[0, 0, 0]]), 1).to_bytes())
    good[7:11] = np.float32(np.nan).tobytes()
    korviz.validate(good)  # the reader's own check ignores the cube
    with pytest.raises(korviz.StreamError) as caught:
        korviz.Tree(good)
    assert caught.value.offset == 7
    assert korviz.Tree(good, finite_cube=False).check_clearance(None, korviz.Tree(good, finite_cube=False), None, 0.0) is False


# --- batches ----------------------------------------------------------------

def test_batches_equal_single_calls_in_every_form(rng):
    a, _ = random_tree(rng, 4, 50)
    b, _ = random_tree(rng, 3, 15, half_size=0.5)
    n = 257
    pa = random_placements(rng, n, 0.4)
    pb = random_placements(rng, n, 1.2)
    batch = a.check_clearance(pa, b, pb, 0.02)
    single = np.array([a.check_clearance(pa[i], b, pb[i], 0.02) for i in range(n)])
    assert np.array_equal(batch, single) and both_answers(batch)
    for threads in (1, 3, 0, 1000):
        assert np.array_equal(a.check_clearance(pa, b, pb, 0.02, threads=threads), batch)
    # 4 x 4 matrices, float64 input that is exactly float32, lists.
    assert np.array_equal(a.check_clearance(as_matrices(pa), b, as_matrices(pb), 0.02), batch)
    assert np.array_equal(a.check_clearance(pa.astype(np.float64), b, pb.tolist(), 0.02), batch)
    # One placement for the whole batch is repeated (more rows than a chunk).
    m = 2500
    many = random_placements(rng, m, 1.2)
    fixed = a.check_clearance(pa[0], b, many, 0.02, threads=2)
    assert np.array_equal(fixed, a.check_clearance(np.repeat(pa[:1], m, 0), b, many, 0.02))
    assert np.array_equal(a.check_clearance(None, b, many, 0.0),
                          a.check_clearance(np.tile(np.eye(4, dtype=np.float32), (m, 1, 1)), b,
                                            many, 0.0))
    box = a.intersect_box(pa, [-0.2] * 3, [0.2] * 3, 0.0, threads=4)
    assert np.array_equal(box, [a.intersect_box(p, [-0.2] * 3, [0.2] * 3) for p in pa])
    plane = a.intersect_plane(pa, [0, 0, 1, -0.5], 0.0, threads=4)
    assert np.array_equal(plane, [a.intersect_plane(p, [0, 0, 1, -0.5]) for p in pa])
    ext = a.extents(pa, threads=3)
    assert np.array_equal(ext, np.array([a.extents(p) for p in pa], np.float32))
    assert a.check_clearance(np.zeros((0, 12)), b, None, 0.0).shape == (0,)


BAD_ARGUMENTS = [
    ("placement of 11 floats", dict(placements=np.zeros(11)), ValueError, r"\(12,\)"),
    ("batch of 3 x 3", dict(placements=np.zeros((5, 3, 3))), ValueError, "shape"),
    ("NaN in a placement", dict(placements=np.r_[np.eye(3).ravel(), [0, np.nan, 0]]), ValueError, "finite"),
    ("too large for a float", dict(other_placements=np.r_[np.eye(3).ravel(), [0, 1e39, 0]]), ValueError, "finite"),
    ("matrix with a bad last row", dict(placements=np.eye(4)[::-1].copy()), ValueError, "last row"),
    ("batches of different lengths", dict(placements=np.zeros((3, 12)), other_placements=np.zeros((4, 12))), ValueError, "differ"),
    ("infinite clearance", dict(clearance=float("inf")), ValueError, "clearance"),
    ("NaN clearance", dict(clearance=float("nan")), ValueError, "clearance"),
    ("text placement", dict(placements="abc"), TypeError, "placements"),
    ("negative threads", dict(threads=-1), ValueError, "threads"),
    ("threads not an int", dict(threads=1.5), TypeError, "threads"),
    ("threads beyond 64 bits", dict(threads=2**70), ValueError,
     r"^threads: 1180591620717411303424 is more than 65536$"),
    ("threads beyond any machine", dict(threads=2**40), ValueError, "threads: 1099511627776"),
]


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("name,change,error,match", BAD_ARGUMENTS, ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_raise_clear_errors(name, change, error, match):
    a = korviz.Tree.from_cells(np.array([[0, 0, 0]]), 1)
    args = dict(placements=None, other_placements=None, clearance=0.0, threads=None)
    args.update(change)
    with pytest.raises(error, match=match):
        a.check_clearance(args["placements"], a, args["other_placements"], args["clearance"],
                          threads=args["threads"])


def test_bad_query_arguments_raise():
    a = korviz.Tree.from_cells(np.array([[0, 0, 0]]), 1)
    with pytest.raises(ValueError, match="box_min"):
        a.intersect_box(None, [0, 0], [1, 1, 1])
    with pytest.raises(ValueError, match="box_max"):
        a.intersect_box(None, [0, 0, 0], [1, np.inf, 1])
    with pytest.raises(ValueError, match="normal"):
        a.intersect_plane(None, [0, 0, 0, 1])
    with pytest.raises(ValueError, match="tolerance"):
        a.intersect_plane(None, [0, 0, 1, 0], np.nan)
    with pytest.raises(ValueError, match="batch"):
        korviz.check_clearance(a, np.zeros((2, 12)), a, None, 0.0)
    with pytest.raises(korviz.StreamError):
        korviz.check_clearance(b"VOX", None, a, None, 0.0)
    with pytest.raises(ValueError, match="max_bytes"):
        a.truncate(-1)


def test_stubs_and_docstrings_cover_the_module():
    """Every public name of the module is in korviz.pyi, which parses, and
    carries a docstring for help()."""
    import ast
    import pathlib

    stubs = pathlib.Path(korviz.__file__).with_name("korviz.pyi")
    tree = ast.parse(stubs.read_text())
    top = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    top |= {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    stub_tree = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Tree")
    members = {n.name for n in stub_tree.body if isinstance(n, ast.FunctionDef)}
    public = {n for n in dir(korviz) if not n.startswith("_")}
    assert public <= top, f"missing from the stubs: {public - top}"
    tree_public = {n for n in dir(korviz.Tree) if not n.startswith("_")}
    assert tree_public <= members, f"Tree members missing from the stubs: {tree_public - members}"
    for name in public - {"has_import"}:
        assert getattr(korviz, name).__doc__, name
    for name in tree_public:
        assert getattr(korviz.Tree, name).__doc__, name


def test_long_batches_release_the_gil():
    """Python code keeps running on another thread while a batch runs."""
    import threading
    import time

    pose_sweep = pytest.importorskip("pose_sweep")
    scene, part = pose_sweep.demo_trees()
    poses = pose_sweep.demo_poses(20_000, 3)
    window = []

    def run():
        window.append(time.perf_counter())
        part.check_clearance(poses, scene, None, 0.01)  # about half a second
        window.append(time.perf_counter())

    worker = threading.Thread(target=run)
    samples = []
    worker.start()
    end = time.perf_counter() + 60
    steps = 0
    while worker.is_alive() and time.perf_counter() < end:
        steps += 1
        if steps % 256 == 0:
            samples.append(time.perf_counter())
    worker.join()
    start, stop = window
    inside = [t for t in samples if start < t < stop]
    # Held, the GIL would keep this loop from running at all during the call;
    # released, it samples the clock all through it.
    assert len(inside) > 100 and inside[-1] - inside[0] > 0.5 * (stop - start), \
        (len(inside), stop - start)


def placement_forms(rows):
    """(name, array) of every placement shape for the (N, 12) rows: one row as
    (12,) and (4, 4), all of them as (N, 12) and (N, 4, 4)."""
    def matrix(row):
        m = np.eye(4, dtype=np.float64)
        m[:3, :] = row.astype(np.float64).reshape(4, 3).T
        return m
    return [("(12,)", rows[0].astype(np.float64)), ("(4, 4)", matrix(rows[0])),
            ("(N, 12)", rows.astype(np.float64)),
            ("(N, 4, 4)", np.stack([matrix(r) for r in rows]))]


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
def test_a_non_finite_value_anywhere_in_any_placement_form_is_refused(rng):
    a, _ = random_tree(rng, 3, 12)
    b, _ = random_tree(rng, 3, 12)
    n = 37
    rows = random_placements(rng, n, 0.5)
    for form, good in placement_forms(rows):
        batch = form.startswith("(N")
        # The good placements answer, as one call or a batch.
        answer = a.check_clearance(good, b, good, 0.01, threads=4)
        assert np.shape(answer) == ((n,) if batch else ())
        width = good.size // (n if batch else 1)
        for bad in (np.nan, np.inf, -np.inf, 1e39):
            for row in sorted({0, n // 2, n - 1}) if batch else [0]:
                for position in range(width):
                    spoiled = good.copy()
                    spoiled.reshape(-1)[row * width + position] = bad
                    for first in (True, False):
                        for threads in (1, 4):
                            args = (spoiled, b, good) if first else (good, b, spoiled)
                            name = "placements" if first else "other_placements"
                            with pytest.raises(ValueError) as caught:
                                a.check_clearance(*args, 0.01, threads=threads)
                            assert str(caught.value) == (
                                "%s: value %d is not a finite number (or does not fit a float)"
                                % (name, row * width + position)), (form, row, position)


def test_a_bad_row_in_any_thread_of_a_batch_raises_its_error(rng):
    # A placement that is not rigid is refused by the query itself, on the
    # worker thread that meets it: its error must reach the caller, whichever
    # thread's share of the rows it falls in.
    a, _ = random_tree(rng, 3, 12)
    b, _ = random_tree(rng, 3, 12)
    n = 64
    good = random_placements(rng, n, 0.5)
    queries = [("sound_clearance", lambda p, q, t: a.sound_clearance(p, b, q, 0.01, threads=t)),
               ("distance", lambda p, q, t: a.distance(p, b, q, threads=t))]
    for name, query in queries:
        query(good, good, 4)
        for row in (0, n // 3, n // 2 + 1, n - 1):
            bad = good.copy()
            bad[row, 0] *= 2.0  # the x axis's image stretched
            for threads in (1, 2, 4, 64):
                for first in (True, False):
                    with pytest.raises(ValueError, match=r"^query %d: .*not a rigid placement" % row):
                        query(bad, good, threads) if first else query(good, bad, threads)
