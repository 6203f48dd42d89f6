"""Reading voxel tree streams in the Python test drivers: the level blocks and
the leaf cells, decoded independently of the library."""

import struct


def blocks(stream):
    """(offset of the count, mask bytes) of every level block of a stream."""
    out, p = [], 24
    for _ in range(stream[23]):
        (n,) = struct.unpack_from("<I", stream, p)
        out.append((p, stream[p + 4 : p + 4 + n]))
        p += 4 + n
    return out


def cells_of(stream, levels=None):
    """The leaf cells (x, y, z) of a stream, by their paths of octants; with
    `levels`, the occupied cells of its first `levels` levels."""
    nodes = [(0, 0, 0)]
    for _, masks in blocks(stream)[:levels]:
        children = []
        for (x, y, z), mask in zip(nodes, masks):
            for o in range(8):
                if mask & (1 << o):
                    children.append((2 * x + ((o ^ (o >> 1)) & 1), 2 * y + ((o >> 1) & 1),
                                     2 * z + ((o >> 2) & 1)))
        nodes = children
    return set(nodes)
