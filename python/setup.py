"""Builds the korviz extension with the project's own CMake build.

The module is configured for sys.executable (the interpreter running pip) and
is packaged with the shared library it links, found from the module's own
folder, so a wheel, a venv or the user site holds everything it loads.
CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default 3, the machine may
be shared); KORVIZ_CMAKE_ARGS adds configure options."""
import os
import pathlib
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if cmake is None:
            sys.exit("korviz: building the module needs cmake on PATH (Debian cmake)")
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            cmake, "-S", str(SOURCE), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DKORVIZ_PYTHON_PACKAGE=ON",
            "-DBUILD_TESTING=OFF",
            "-DKORVIZ_BUILD_EXAMPLES=OFF",
            "-DKORVIZ_BUILD_TOOLS=OFF",
        ] + shlex.split(os.environ.get("KORVIZ_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "3")
        subprocess.run([cmake, "--build", str(build), "--target", "korviz_python", "-j", jobs],
                       check=True)
        # The configure step names the files to ship: the module and the
        # shared library under its soname.
        listed = (build / "korviz-python-package.txt").read_text().split("\n")
        files = [pathlib.Path(line) for line in listed if line]
        if not files or not files[0].exists():
            sys.exit(f"korviz: CMake did not build the module for {sys.executable} "
                     "(see its 'korviz Python module' line above)")
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(files[0], target)
        self.korviz_beside = files[1:] + [SOURCE / "python" / "korviz.pyi"]
        copy_beside(self.korviz_beside, target)

    def copy_extensions_to_source(self):
        # pip install -e: the module is copied into python/, and so must be
        # what it loads from its folder.
        super().copy_extensions_to_source()
        build_py = self.get_finalized_command("build_py")
        for ext in self.extensions:
            inplace, _ = self._get_inplace_equivalent(build_py, ext)
            copy_beside(getattr(self, "korviz_beside", []), pathlib.Path(inplace).resolve())


def copy_beside(files, module):
    for extra in files:
        if extra.resolve() != (module.parent / extra.name).resolve():
            shutil.copyfile(extra, module.parent / extra.name)


# One extension module at the top level, no Python packages: the folder's
# src/ is C++, not a package layout.
setup(ext_modules=[Extension("korviz", sources=[])], cmdclass={"build_ext": CMakeBuild},
      packages=[], py_modules=[], package_dir={"": "."})
