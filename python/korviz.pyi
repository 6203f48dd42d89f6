"""Voxel trees as compact breadth-first octree streams, and conservative
clearance, box and plane queries on them, many placements per call."""
from os import PathLike
from typing import List, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

# 12 floats (images of the x, y, z axes, then of the origin) or a 4 x 4
# matrix with those images as columns and a last row of (0, 0, 0, 1).
Placement = Union[Sequence[float], npt.ArrayLike]
# (N, 12) or (N, 4, 4).
PlacementBatch = npt.ArrayLike
Buffer = Union[bytes, bytearray, memoryview, npt.NDArray[np.uint8]]
Vector3 = Union[Sequence[float], npt.ArrayLike]

class StreamError(ValueError):
    """Bytes that are not one well-formed voxel tree stream."""

    fault: str
    """The fault's name, such as 'bad magic'."""
    offset: int
    """Byte offset where the fault was found."""

class PathResult:
    """The answer of Tree.check_path; times are a keyframe index plus the
    fraction of the segment to the next keyframe."""

    status: str
    """'clear', 'contact', 'near' or 'undecided'."""
    clear: bool
    time: Optional[float]
    """First time found within clearance + tolerance, certified clear before."""
    keyframe: Optional[int]
    fraction: Optional[float]
    contact_time: Optional[float]
    """A time at which a pair lies within the clearance (status 'contact')."""
    contacts: Tuple[npt.NDArray[np.float32], npt.NDArray[np.float32], npt.NDArray[np.float64]]
    contacts_complete: bool
    placement: npt.NDArray[np.float32]
    least_distance: float
    least_lower_bound: float
    least_time: Optional[float]
    least_centers: npt.NDArray[np.float64]
    steps: int

class Tree:
    """A voxel tree: one checked voxel tree stream and a prepared directory for
    fast queries. Immutable; any number of threads may query one tree."""

    def __init__(self, stream: Buffer, *, finite_cube: bool = True) -> None:
        """The bytes of `stream`, checked (StreamError otherwise): those of a
        bytes object (or a read-only view of one) borrowed without a copy and
        kept alive while the tree lives, any other buffer's copied once, so
        that changing it later cannot change or break the tree."""
    @staticmethod
    def from_cells(
        cells: npt.ArrayLike,
        depth: int,
        center: Vector3 = (0.0, 0.0, 0.0),
        half_size: float = 1.0,
    ) -> Tree:
        """A tree of depth `depth` whose leaf cells are the (N, 3) integer rows
        of `cells`, each index in [0, 2**depth); cell (0, 0, 0) sits at the
        root cube's low corner."""
    def to_bytes(self) -> bytes:
        """A copy of the stream."""
    @property
    def buffer(self) -> object:
        """The object whose bytes the tree reads: the stream it was given when
        borrowed (bytes, or a read-only view of bytes), else its copy."""
    @property
    def view(self) -> npt.NDArray[np.uint8]:
        """A read-only array over the stream's bytes themselves."""
    def truncate(self, max_bytes: int) -> Tree:
        """The same cells within max_bytes, by dropping the finest levels."""
    def save(self, path: Union[str, PathLike[str]]) -> None:
        """Writes the stream atomically (OSError on failure, the file untouched)."""
    @property
    def levels(self) -> int:
        """Depth of the leaf cells."""
    @property
    def level_sizes(self) -> list[int]:
        """Child masks at each depth, root first."""
    @property
    def mask_count(self) -> int: ...
    @property
    def leaf_count(self) -> int: ...
    @property
    def size(self) -> int:
        """Bytes of the stream."""
    def __len__(self) -> int: ...
    @property
    def center(self) -> Tuple[float, float, float]: ...
    @property
    def half_size(self) -> float: ...
    def cells(self) -> npt.NDArray[np.uint32]:
        """The leaf cells as (N, 3) indices at depth `levels`."""
    def bounding_box(self) -> Optional[npt.NDArray[np.float32]]:
        """The tight (2, 3) box (low, high) of the leaf cells; None when empty."""
    @overload
    def extents(
        self, placements: Optional[Placement] = None, *, threads: Optional[int] = None
    ) -> Tuple[float, float, float, float]: ...
    @overload
    def extents(
        self, placements: PlacementBatch, *, threads: Optional[int] = None
    ) -> npt.NDArray[np.float32]:
        """ComputeExtents from +inf minima and an edge of 0: (min_x, min_y,
        min_z, edge), or an (N, 4) array for a batch."""
    @overload
    def check_clearance(
        self,
        placements: Optional[Placement],
        other: Tree,
        other_placements: Optional[Placement],
        clearance: float,
        *,
        threads: Optional[int] = None,
    ) -> bool: ...
    @overload
    def check_clearance(
        self,
        placements: Optional[Union[Placement, PlacementBatch]],
        other: Tree,
        other_placements: Optional[Union[Placement, PlacementBatch]],
        clearance: float,
        *,
        threads: Optional[int] = None,
    ) -> npt.NDArray[np.bool_]:
        """KORVizCheckClearance's answers with this tree first; a bool array
        when either placement argument is a batch."""
    @overload
    def sound_clearance(
        self,
        placements: Optional[Placement],
        other: Tree,
        other_placements: Optional[Placement],
        clearance: float,
        *,
        exact: bool = True,
        threads: Optional[int] = None,
    ) -> bool: ...
    @overload
    def sound_clearance(
        self,
        placements: Optional[Union[Placement, PlacementBatch]],
        other: Tree,
        other_placements: Optional[Union[Placement, PlacementBatch]],
        clearance: float,
        *,
        exact: bool = True,
        threads: Optional[int] = None,
    ) -> npt.NDArray[np.bool_]:
        """True whenever two leaf cells (closed cubes, rigid placements) come
        within `clearance`; ValueError for a placement that is not rigid."""
    @overload
    def distance(
        self,
        placements: Optional[Placement],
        other: Tree,
        other_placements: Optional[Placement],
        tolerance: float = 0.0,
        *,
        limit: Optional[float] = None,
        threads: Optional[int] = None,
    ) -> float: ...
    @overload
    def distance(
        self,
        placements: Optional[Union[Placement, PlacementBatch]],
        other: Tree,
        other_placements: Optional[Union[Placement, PlacementBatch]],
        tolerance: float = 0.0,
        *,
        limit: Optional[float] = None,
        threads: Optional[int] = None,
    ) -> npt.NDArray[np.float64]:
        """Least distance between leaf cells, within `tolerance`; +inf beyond
        `limit` or for a tree without cells."""
    def check_path(
        self,
        path: Union[PlacementBatch, str, PathLike[str]],
        other: Tree,
        other_placement: Optional[Placement] = None,
        clearance: float = 0.0,
        *,
        tolerance: float = 1e-3,
        max_steps: int = 10000000,
        max_contacts: int = 100000,
    ) -> PathResult:
        """This tree moving along the keyframes past `other`: clear, or the
        first time within `clearance`, certified to within `tolerance`."""
    def contacts(
        self,
        placement: Optional[Placement],
        other: Tree,
        other_placement: Optional[Placement],
        clearance: float,
        max_count: int = 100000,
    ) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.float32], npt.NDArray[np.float64], bool]:
        """(first_centers, second_centers, distances, complete) of the pairs of
        leaf cells within `clearance`."""
    # Where the module was built with the voxeliser (has_import).
    @staticmethod
    def from_points(
        points: npt.ArrayLike,
        *,
        depth: Optional[int] = None,
        cell_size: Optional[float] = None,
        center: Optional[Vector3] = None,
        half_size: Optional[float] = None,
        max_cells: Optional[int] = None,
    ) -> Tree:
        """The cells holding the (N, 3) points, on the given or a fitted grid;
        ValueError, before voxelising, when they may occupy more than
        max_cells leaf cells (default about 10**9)."""
    @staticmethod
    def from_mesh(
        vertices: npt.ArrayLike,
        triangles: npt.ArrayLike,
        *,
        depth: Optional[int] = None,
        cell_size: Optional[float] = None,
        center: Optional[Vector3] = None,
        half_size: Optional[float] = None,
        solid: bool = False,
        max_cells: Optional[int] = None,
    ) -> Tree:
        """The cells the triangles touch (and, with solid, those inside,
        a triangle in a cell's face plane not occupying that cell, as
        import_file fills solids); max_cells as for from_points."""
    @overload
    def intersect_box(
        self,
        placements: Optional[Placement],
        box_min: Vector3,
        box_max: Vector3,
        tolerance: float = 0.0,
        *,
        threads: Optional[int] = None,
    ) -> bool: ...
    @overload
    def intersect_box(
        self,
        placements: PlacementBatch,
        box_min: Vector3,
        box_max: Vector3,
        tolerance: float = 0.0,
        *,
        threads: Optional[int] = None,
    ) -> npt.NDArray[np.bool_]: ...
    @overload
    def intersect_plane(
        self,
        placements: Optional[Placement],
        plane: Sequence[float],
        tolerance: float = 0.0,
        *,
        threads: Optional[int] = None,
    ) -> bool: ...
    @overload
    def intersect_plane(
        self,
        placements: PlacementBatch,
        plane: Sequence[float],
        tolerance: float = 0.0,
        *,
        threads: Optional[int] = None,
    ) -> npt.NDArray[np.bool_]: ...

has_import: bool
"""Whether Tree.from_points, Tree.from_mesh and import_file are built in."""

def import_file(
    path: Union[str, PathLike[str]],
    *,
    depth: Optional[int] = None,
    cell_size: Optional[float] = None,
    center: Optional[Vector3] = None,
    half_size: Optional[float] = None,
    placement: Optional[Placement] = None,
    solid: bool = False,
    max_cells: Optional[int] = None,
) -> Tree:
    """A geometry file (mesh, points, OctoMap tree) as `korviz import` reads it;
    max_cells as for Tree.from_points."""

def validate(buffer: Buffer, *, finite_cube: bool = False) -> None:
    """Raises StreamError unless `buffer` holds exactly one well-formed stream."""

def read_placements(path: Union[str, PathLike[str]]) -> npt.NDArray[np.float32]:
    """(N, 12) placements of a .npy or a text file, as korviz path reads them."""

def read(path: Union[str, PathLike[str]]) -> Tree:
    """The tree in the file, checked as the korviz tool checks its inputs."""

def check_clearance(
    a: Union[Tree, Buffer],
    placement_a: Optional[Placement],
    b: Union[Tree, Buffer],
    placement_b: Optional[Placement],
    clearance: float,
) -> bool:
    """KORVizCheckClearance's answer for the two placed trees."""

class ScenePage:
    """A scene page made by view(); shown inline in Jupyter."""

    @property
    def html(self) -> str: ...
    @property
    def path(self) -> Optional[Union[str, PathLike[str]]]: ...
    @property
    def distances(self) -> List[Optional[float]]: ...
    @property
    def contact_pairs(self) -> List[int]: ...
    @property
    def drawn_levels(self) -> List[int]: ...
    @property
    def summaries(self) -> List[str]: ...
    def _repr_html_(self) -> str: ...

def view(
    trees: Sequence[Tree],
    placements: Optional[Sequence[Optional[Placement]]] = None,
    *,
    names: Optional[Sequence[str]] = None,
    clearance: float = 0.0,
    contacts: bool = False,
    max_contacts: int = 100000,
    max_faces: int = 400000,
    keyframes: Optional[Union[Placement, PlacementBatch]] = None,
    path: Optional[Union[str, PathLike[str]]] = None,
) -> ScenePage:
    """The scene page of `korviz view`: surfaces, nearest pairs, contact cells."""
