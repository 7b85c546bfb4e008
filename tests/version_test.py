"""Every place that states Quillon's version states CMake's project version.

The version is typed once, in project() of the top CMakeLists.txt. What the build
generates from it (the library's answer, the man page, the Python wheel's metadata
and __version__) is checked as it comes out of this build; what npm and Debian read
statically (node/package.json with its lock file, the packages' changelog) is checked
as committed, because nothing can generate it for them.

usage: version_test.py PROJECT_VERSION BUILD_DIR SOURCE_DIR LIBRARY TOOL [--without-wheel]
The wheel's steps need setuptools and wheel importable by this interpreter (Debian's
python3-setuptools and python3-wheel serve /usr/bin/python3) and a build that
scripts/bundle.sh can bundle (relocatable, on LLVM's OpenMP runtime); a build that is
not one, such as the Debian packages', passes --without-wheel.
"""

import gzip
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

version, build, top, library, tool = sys.argv[1:6]
with_wheel = sys.argv[6:] != ["--without-wheel"]
build, top = Path(build), Path(top)
problems = []


def agree(place, stated):
    if stated != version:
        problems.append("%s says %r, the project %r" % (place, stated, version))


def run(args, env_changes=None, cwd=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUILLON_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(env_changes or {})
    done = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("version_test: %s failed:\n%s%s" % (" ".join(map(str, args)), done.stdout, done.stderr))
    return done.stdout


def package_versions(package_parent, env_changes=None):
    """quillon.version() and quillon.__version__ of the package found in package_parent."""
    out = run([sys.executable, "-I", "-c",
               "import sys; sys.path.insert(0, sys.argv[1]); import quillon; "
               "print(quillon.version()); print(quillon.__version__)", str(package_parent)],
              env_changes)
    return out.split()


with tempfile.TemporaryDirectory() as tmp:
    tmp = Path(tmp)

    # the library, through the source tree's package, which has no version of its own
    answer, source_version = package_versions(top / "python", {"QUILLON_LIBRARY": library})
    agree("quillon_version()", answer)
    agree("the source tree's quillon.__version__", source_version)
    agree("quillon --version", run([tool, "--version"]).strip().removeprefix("quillon "))

    # the wheel: its metadata as pip asks for it, and the package folder it installs
    if with_wheel:
        wheel_env = {"QUILLON_BUILD_DIR": str(build)}
        (tmp / "metadata").mkdir()
        run([sys.executable, "-c",
             "import sys, setuptools.build_meta as b; b.prepare_metadata_for_build_wheel(sys.argv[1])",
             str(tmp / "metadata")], wheel_env, cwd=top / "python")
        (metadata,) = (tmp / "metadata").glob("*.dist-info/METADATA")
        agree("the wheel's METADATA", re.search(r"^Version: (.*)$", metadata.read_text(), re.M).group(1))
        run([sys.executable, "setup.py", "-q", "build_py", "--build-lib", str(tmp / "wheel")],
            wheel_env, cwd=top / "python")
        bundled, wheel_version = package_versions(tmp / "wheel")
        agree("the wheel's bundled library", bundled)
        agree("the wheel's quillon.__version__", wheel_version)

    # the man page as installed: a plain tree has it as it is, the Debian packages gzipped
    run(["cmake", "--install", str(build), "--prefix", str(tmp / "installed"), "--component", "tool"])
    pages = list((tmp / "installed").rglob("man1/quillon.1*"))
    if len(pages) != 1:
        problems.append("the installed tree has %d man pages of quillon: %s" % (len(pages), pages))
    for page in pages:
        text = (gzip.decompress(page.read_bytes()) if page.suffix == ".gz" else page.read_bytes()).decode()
        title = re.match(r'\.TH QUILLON 1 "[^"]*" "quillon ([^"]*)"', text)
        agree("the installed man page's .TH line", title.group(1) if title else text.splitlines()[0])

# what is committed for tools that read it themselves
package = json.loads((top / "node" / "package.json").read_text())
agree("node/package.json", package["version"])
lock = json.loads((top / "node" / "package-lock.json").read_text())
agree("node/package-lock.json", lock["version"])
agree("node/package-lock.json's root package", lock["packages"][""]["version"])
cargo = re.search(r'^\[workspace\.package\][^\[]*?^version = "([^"]*)"', (top / "rust" / "Cargo.toml").read_text(), re.M | re.S)
agree("rust/Cargo.toml's workspace version", cargo.group(1) if cargo else "<none>")
pom = re.search(r"<artifactId>quillon</artifactId>\s*<version>([^<]*)</version>", (top / "java" / "pom.xml").read_text())
agree("java/pom.xml", pom.group(1) if pom else "<none>")
changelog = (top / "packaging" / "changelog").read_text().splitlines()[0]
agree("the Debian changelog's latest entry", re.match(r"quillon \((.*)-[^-]*\)", changelog).group(1))
# the header names the version's form only; a number typed there again must be this one
for typed in re.findall(r"\b\d+\.\d+\.\d+\b", (top / "include" / "quillon.h").read_text()):
    agree("include/quillon.h", typed)

for problem in problems:
    print("version_test: " + problem, file=sys.stderr)
if problems:
    sys.exit(1)
print("version_test: every place says %s" % version)
