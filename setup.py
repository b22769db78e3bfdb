"""Builds the extension module through the project's CMake build.

The package metadata is in pyproject.toml; this file only adds what a
declarative setup cannot say: that the one extension comes from CMake, and
which system libraries it links.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.egg_info import egg_info

ROOT = Path(__file__).resolve().parent

# The shared libraries the module loads from the system at run time; the
# wheel carries none of them.
LINKED_LIBRARIES = ("libzstd", "zlib", "libdeflate")


class CMakeBuildExt(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(
            [
                "cmake", "-S", str(ROOT), "-B", str(build_dir),
                # The optimisation the test suites run at, without their debug
                # information, which would make the module twenty times larger.
                "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG",
                "-DKELVARAN_PYTHON=ON", "-DKELVARAN_TESTS=OFF", "-DKELVARAN_BENCH=OFF",
                f"-DPython3_EXECUTABLE={sys.executable}",
            ],
            check=True,
        )
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", "kelvaran", "-j", jobs], check=True
        )
        built = build_dir / "python" / ("kelvaran" + sysconfig.get_config_var("EXT_SUFFIX"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


class EggInfoWithExternals(egg_info):
    """Names the linked system libraries as Requires-External fields.

    setuptools writes no such field itself; the wheel's METADATA is made from
    this PKG-INFO, so the fields reach every built and installed copy.
    """

    def run(self):
        super().run()
        pkg_info = Path(self.egg_info) / "PKG-INFO"
        text = pkg_info.read_text(encoding="utf-8")
        if "\nRequires-External:" in text:
            return
        headers, sep, body = text.partition("\n\n")
        fields = "".join(f"\nRequires-External: {name}" for name in LINKED_LIBRARIES)
        pkg_info.write_text(headers + fields + sep + body, encoding="utf-8")


setup(
    packages=["kelvaran"],
    package_dir={"kelvaran": "python/kelvaran"},
    package_data={"kelvaran": ["__init__.pyi", "py.typed"]},
    # The module is the package itself, so that its stubs and py.typed sit
    # beside it where type checkers look for them.
    ext_modules=[Extension("kelvaran.__init__", sources=[])],
    cmdclass={"build_ext": CMakeBuildExt, "egg_info": EggInfoWithExternals},
    # The CMake build of the repository lives in build/; setuptools keeps its
    # own files apart from it.
    options={"build": {"build_base": "build-wheel"}},
)
