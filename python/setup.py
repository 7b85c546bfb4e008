"""Builds the quillon wheel from the Quillon source tree this directory sits in.

The wheel carries the library and what it needs that a system may lack, as
scripts/bundle.sh lays them out: libquillon.so.1 with RUNPATH $ORIGIN,
libyyjson.so.0, libomp.so.5, the default model, the licence texts and the
list of the demuxers that ffmpeg may use (hostlib/media-formats.txt), and
quillon-quantize, which makes the quantised models quillon-models names. The
library comes from the build in QUILLON_BUILD_DIR (default: build/ at the top
of the tree), which is made with scripts/build.sh first if it is not there.
The wheel's version is that build's, the project version CMake wrote into
quillon-version.txt there, so the package always says what library it holds.

All of setuptools' scratch output (build/, quillon.egg-info) goes to a
temporary directory, so building leaves nothing behind in the source tree.
"""

import atexit
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 builds wheels through the wheel package
    from wheel.bdist_wheel import bdist_wheel

HERE = Path(__file__).resolve().parent
TOP = HERE.parent
BUNDLED = [
    "libquillon.so.1",
    "libyyjson.so.0",
    "libomp.so.5",
    "ggml-quillon-digits.bin",
    "LICENSE",
    "THIRD-PARTY-NOTICES.md",
    "libomp5.copyright",
    "media-formats.txt",
    "quillon-quantize",
]


def _library_build() -> Path:
    """The CMake build the wheel is made from, built first if there is none."""
    if not (TOP / "scripts" / "bundle.sh").is_file():
        raise SystemExit(
            "quillon: %s is missing; the wheel is built from a Quillon source tree "
            "(pip install path/to/quillon/python)" % (TOP / "scripts" / "bundle.sh")
        )
    build_dir = Path(os.environ.get("QUILLON_BUILD_DIR") or TOP / "build")
    if not (build_dir / "cmake_install.cmake").is_file():
        print("quillon: no library build in %s, building it with scripts/build.sh" % build_dir)
        env = dict(os.environ, QUILLON_BUILD_DIR=str(build_dir))
        subprocess.run(["bash", str(TOP / "scripts" / "build.sh")], env=env, check=True)
    return build_dir


def _build_version(build_dir: Path) -> str:
    stamp = build_dir / "quillon-version.txt"
    if not stamp.is_file():
        raise SystemExit(
            "quillon: %s has no quillon-version.txt, so it was configured from an older "
            "tree; build it again (cmake --build %s)" % (build_dir, build_dir)
        )
    return stamp.read_text().strip()


def _bundle(dest: Path, build_dir: Path, version: str) -> None:
    env = dict(os.environ, QUILLON_BUILD_DIR=str(build_dir))
    subprocess.run(["bash", str(TOP / "scripts" / "bundle.sh"), str(dest), str(build_dir)],
                   env=env, check=True)
    missing = [name for name in BUNDLED if not (dest / name).is_file()]
    if missing:
        raise SystemExit("quillon: scripts/bundle.sh left out %s" % ", ".join(missing))
    (dest / "_version.py").write_text(
        "# the version of the library bundled beside this file, written when the wheel was built\n"
        "__version__ = %r\n" % version
    )


class build_py_with_library(build_py):
    def run(self) -> None:
        super().run()
        # an editable install runs from the source tree, which finds the library itself
        if not self.dry_run and not getattr(self, "editable_mode", False):
            _bundle(Path(self.build_lib) / "quillon", BUILD_DIR, VERSION)

    def get_outputs(self, include_bytecode: bool = True) -> list:
        outputs = super().get_outputs(include_bytecode)
        if getattr(self, "editable_mode", False):
            return outputs
        package = Path(self.build_lib) / "quillon"
        return outputs + [str(package / name) for name in BUNDLED + ["_version.py"]]


class with_libraries(Distribution):
    # The libraries are built for this machine's platform, so the wheel is a
    # platform wheel installed to platlib, like one with extension modules.
    def has_ext_modules(self) -> bool:
        return True


class platform_wheel(bdist_wheel):
    # The code is pure Python and loads the libraries through ctypes, so any
    # Python 3 will do: only the platform part of the tag is narrowed.
    def get_tag(self) -> tuple:
        return ("py3", "none", super().get_tag()[2])


BUILD_DIR = _library_build()
VERSION = _build_version(BUILD_DIR)

scratch = tempfile.mkdtemp(prefix="quillon-setup-")
atexit.register(shutil.rmtree, scratch, True)

setup(
    version=VERSION,
    distclass=with_libraries,
    cmdclass={"build_py": build_py_with_library, "bdist_wheel": platform_wheel},
    options={
        "build": {"build_base": os.path.join(scratch, "build")},
        "egg_info": {"egg_base": scratch},
    },
)
