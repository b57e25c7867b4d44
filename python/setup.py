"""The package hmmpost for pip: the extension module is built by the
project's CMake build from the source tree this directory lies in, so that
it is compiled with the library's own options, exactly as `cmake --build`
compiles it."""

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


def project_version():
    text = (SOURCE_TREE / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    """Configures the whole project without its tests and benchmarks and
    builds the module's target alone."""

    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(SOURCE_TREE), "-B", str(build_dir),
                        "-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}",
                        "-DHMM_BUILD_TESTS=OFF", "-DHMM_BUILD_BENCHMARKS=OFF"], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "hmmpost_core",
                        "--parallel", str(os.cpu_count() or 1)], check=True)
        built = sorted((build_dir / "python" / "hmmpost").glob("_core*.so"))
        if not built:
            sys.exit("the CMake build made no hmmpost._core module (see its messages above)")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    name="hmmpost",
    version=project_version(),
    description="Discrete hidden Markov models: fit, posterior, decode, score, sample; "
                "exact and reproducible, with a Dask fit",
    packages=["hmmpost"],
    ext_modules=[Extension("hmmpost._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"dask": ["distributed"]},
    zip_safe=False,
)
