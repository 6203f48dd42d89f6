#!/usr/bin/env bash
# Says which interpreter the korviz Python module of a build folder is for,
# and the commands that use it: the python3 first on PATH may be another one
# (a pyenv or venv Python, without NumPy or of another version).
#   tools/python-module-note.sh PREFIX BUILD_FOLDER   (PREFIX starts each line)
set -euo pipefail
prefix=$1
build=$2
root=$(cd "$(dirname "$0")/.." && pwd)
# Paths relative to the source folder when called from there (tests/run),
# else whole, since tools/demo runs from the caller's folder.
if [ "$(pwd -P)" = "$(cd "$root" && pwd -P)" ]; then
  rel=${build#"$root"/}
  source=./python
else
  rel=$build
  source=$root/python
fi
interpreter=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ ! -x "$build/python/korviz-python" ] || [ -z "$interpreter" ]; then
  echo "$prefix: the korviz Python module was not built (needs python3-dev, pybind11-dev, python3-numpy)"
  exit 0
fi
version=$("$interpreter" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])' 2>/dev/null || echo "?")
echo "$prefix: the korviz Python module is for $interpreter (Python $version)"
first=$(command -v python3 || true)
if [ -n "$first" ] && [ "$("$first" -c 'import sys; print(sys.executable)' 2>/dev/null)" != \
  "$("$interpreter" -c 'import sys; print(sys.executable)')" ]; then
  echo "$prefix: $first, the python3 first on PATH, is another interpreter"
fi
echo "$prefix: use it with $rel/python/korviz-python (PYTHONPATH=$rel/python $interpreter)"
echo "$prefix: or install it in a venv: $interpreter -m venv --system-site-packages ~/.venvs/korviz &&" \
  "~/.venvs/korviz/bin/pip install --no-build-isolation $source"
