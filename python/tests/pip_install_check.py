"""pip install as a user runs it: a copy of the source tree (argv[1]) in a
scratch folder, a venv that sees the system's packages (NumPy, setuptools,
wheel from Debian), `pip install --no-build-isolation` from the copy's python/
folder, then the module imported in the venv with nothing else on its path,
its shared library loaded from the venv (installed_check.py)."""
import os
import shutil
import subprocess
import sys
import tempfile

source = os.path.realpath(sys.argv[1])
here = os.path.dirname(os.path.realpath(__file__))
# Build folders (the presets' build/, pip's python/build) and the repository
# are not part of the source a user would build.
skipped = shutil.ignore_patterns(".git", "build", "build-*", "__pycache__", "*.egg-info", "out")

with tempfile.TemporaryDirectory(prefix="korviz-pip-") as scratch:
    copy = os.path.join(scratch, "source")
    shutil.copytree(source, copy, ignore=skipped, symlinks=True)
    venv = os.path.join(scratch, "venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
    python = os.path.join(venv, "bin", "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "3")
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "-q",
                    os.path.join(copy, "python")], check=True, env=env)
    # Out of the copy's folder, so that nothing is found there by accident.
    shutil.rmtree(copy)
    subprocess.run([python, os.path.join(here, "installed_check.py"), venv], check=True, env=env,
                   cwd=scratch)
