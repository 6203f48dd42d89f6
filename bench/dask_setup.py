"""What the Dask benchmarks share: finding the korviz module and the examples.

The module is imported from --module-dir, else from the first of
build/bench/python and build/default/python that holds it, else from the
path; the workers get the same folder through PYTHONPATH.
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def module_dir(given):
    if given:
        return os.path.abspath(given)
    for candidate in ("build/bench/python", "build/default/python"):
        folder = os.path.join(ROOT, candidate)
        if any(name.startswith("korviz.") and name.endswith(".so") for name in
               (os.listdir(folder) if os.path.isdir(folder) else [])):
            return folder
    return None


def use_module(given):
    """Puts the module's folder (see module_dir) and examples/ first on the path."""
    folder = module_dir(given)
    paths = [p for p in (folder, os.path.join(ROOT, "examples")) if p]
    sys.path[:0] = paths
    # Worker processes start afresh: they find the module the same way.
    os.environ["PYTHONPATH"] = os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")])


def arguments(doc, unit, smoke_count, default_count):
    """The options both Dask benchmarks take, parsed, with the module put on
    the path (use_module): --out, --smoke, --module-dir, --UNIT (the count per
    sweep) and --workers."""
    import argparse

    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--out", required=True, help="markdown file to write")
    parser.add_argument("--smoke", action="store_true", help=f"{smoke_count} {unit} only")
    parser.add_argument("--module-dir", help="folder holding the korviz module")
    parser.add_argument("--" + unit, type=int, help=f"{unit} per sweep (default {default_count})")
    parser.add_argument("--workers", default="1,2,4", help="cluster sizes, comma-separated")
    args = parser.parse_args()
    use_module(args.module_dir)
    return args
