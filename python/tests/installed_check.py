"""The korviz module installed under PREFIX (argv[1]) imports, finds its
shared library under PREFIX and answers; its stubs lie beside it."""
import os
import sys

prefix = os.path.realpath(sys.argv[1])
import korviz  # noqa: E402

module = os.path.realpath(korviz.__file__)
assert module.startswith(prefix + os.sep), f"korviz imported from {module}, not {prefix}"
assert os.path.exists(os.path.join(os.path.dirname(module), "korviz.pyi")), "no stubs"
with open("/proc/self/maps") as maps:
    libraries = {line.split()[-1] for line in maps if "libKORVisOctreeTools" in line}
assert libraries and all(os.path.realpath(p).startswith(prefix + os.sep) for p in libraries), \
    f"library loaded from {libraries}"
tree = korviz.Tree.from_cells([[0, 0, 0], [1, 1, 1]], 1)
assert korviz.check_clearance(tree, None, tree, None, 0.0) is True
print(f"korviz from {module}")
