"""The extension module of the package hmmpost, built by the project's CMake
build from the source tree this directory lies in, so that it is compiled
with the library's own options, exactly as `cmake --build` compiles it.  The
package's metadata is in pyproject.toml; its version is the project's.

The interpreter the module is built for is the one running this build (the
one running pip).  A build dependency that is missing stops the build with
its name and the way to get it."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

PACKAGE_DIR = Path(__file__).resolve().parent
SOURCE_TREE = PACKAGE_DIR.parent
NO_ISOLATION_HINT = ("or let pip fetch the build dependencies itself, without "
                     "--no-build-isolation, where a package index is reachable")


def project_version():
    text = (SOURCE_TREE / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", text).group(1)


def missing(what, how):
    sys.exit(f"hmmpost: building the package for {sys.executable} needs {what}.\n"
             f"Install it: {how};\n{NO_ISOLATION_HINT}.")


def check_wheel_builder():
    """A wheel is made by setuptools itself from version 70.1 on, and by the
    package wheel before: without either, pip's build would end in "invalid
    command 'bdist_wheel'" (when pip asks for the metadata of the wheel
    already)."""
    if not {"bdist_wheel", "dist_info"} & set(sys.argv):
        return
    try:
        import setuptools.command.bdist_wheel  # noqa: F401
    except ImportError:
        try:
            import wheel  # noqa: F401
        except ImportError:
            missing("the Python package wheel (its setuptools makes no wheels by itself)",
                    f"{sys.executable} -m pip install wheel (Debian's python3: "
                    "apt-get install python3-wheel)")


def cmake_program():
    cmake = shutil.which("cmake")
    if cmake:
        done = subprocess.run([cmake, "--version"], capture_output=True, text=True)
        found = re.search(r"version (\d+)\.(\d+)", done.stdout)
        if found and (int(found.group(1)), int(found.group(2))) >= (3, 25):
            return cmake
    missing("CMake 3.25 or later on the search path",
            "apt-get install cmake (Debian), or pip install cmake")


def pybind11_option():
    """pybind11's CMake package where the build's Python has pybind11 (pip's
    build environment has); otherwise CMake looks for the system's (Debian's
    pybind11-dev) and names it when it is missing."""
    try:
        import pybind11
    except ImportError:
        return []
    return [f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"]


class CMakeBuild(build_ext):
    """Configures the whole project without its tests and benchmarks and
    builds the module's target alone."""

    def build_extension(self, ext):
        cmake = cmake_program()
        build_dir = Path(self.build_temp).resolve() / "cmake"
        subprocess.run([cmake, "-S", str(SOURCE_TREE), "-B", str(build_dir),
                        "-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}",
                        "-DHMM_BUILD_PYTHON=ON", "-DHMM_BUILD_TESTS=OFF",
                        "-DHMM_BUILD_BENCHMARKS=OFF", *pybind11_option()], check=True)
        parallel = [] if "CMAKE_BUILD_PARALLEL_LEVEL" in os.environ else [
            "--parallel", str(os.cpu_count() or 1)]
        subprocess.run([cmake, "--build", str(build_dir), "--target", "hmmpost_core", *parallel],
                       check=True)
        built = sorted((build_dir / "python" / "hmmpost").glob("_core*.so"))
        if not built:
            sys.exit("hmmpost: the CMake build made no hmmpost._core module "
                     "(see its messages above)")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


check_wheel_builder()
setup(
    version=project_version(),
    ext_modules=[Extension("hmmpost._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
