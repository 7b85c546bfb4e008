"""The cache folder of pulled models: where each lives, its manifest, and the checks.

Its own unit because it is the part that must work with nothing but the standard
library: a model already pulled is found and checked without the hub's client.
Each model is ggml-NAME.bin with NAME.json beside it. Files are made under a
temporary name (a leading dot, ending .part) and renamed when complete, the
manifest first, so a model file is only ever in place once its manifest is.
"""

import contextlib
import fcntl
import hashlib
import json
import os
import secrets
from typing import Any, Dict, Iterator, List, Optional

from .._types import QuillonError
from ._names import parse

_PART = ".part"


class NotPulled(QuillonError):
    """The model is not in the cache (a pull may make it): unlike a refused one."""


def models_dir() -> str:
    explicit = os.environ.get("QUILLON_MODELS_DIR")
    if explicit:
        return os.path.abspath(explicit)
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(os.path.abspath(cache), "quillon", "models")


def model_file(name: str) -> str:
    return os.path.join(models_dir(), "ggml-%s.bin" % name)


def manifest_file(name: str) -> str:
    return os.path.join(models_dir(), "%s.json" % name)


def sha256_of(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _leftovers(name: str) -> List[str]:
    """Temporary files an interrupted pull of name left behind."""
    prefixes = (".ggml-%s.bin." % name, ".%s.json." % name)
    try:
        entries = os.listdir(models_dir())
    except FileNotFoundError:
        return []
    return [os.path.join(models_dir(), e) for e in entries
            if e.startswith(prefixes) and e.endswith(_PART)]


def _read_manifest(name: str) -> Optional[Dict[str, Any]]:
    try:
        with open(manifest_file(name), encoding="utf-8") as f:
            manifest = json.load(f)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as exc:
        raise _refused(name, "its manifest %s cannot be read (%s)" % (manifest_file(name), exc))
    if not isinstance(manifest, dict) or not isinstance(manifest.get("sha256"), str):
        raise _refused(name, "its manifest %s has no sha256" % manifest_file(name))
    return manifest


def _refused(name: str, why: str) -> QuillonError:
    return QuillonError("model %s is refused: %s; quillon-models remove %s, then "
                        "quillon-models pull %s" % (name, why, name, name))


def not_pulled(name: str, why: str = "") -> NotPulled:
    message = "model %s is not pulled%s: quillon-models pull %s" % (name, why, name)
    if _leftovers(name):
        message += " (an interrupted pull left a temporary file, which that replaces)"
    return NotPulled(message)


def checked_path(name: str) -> str:
    """The model file of name once its SHA-256 matches its manifest; NotPulled when there
    is none, QuillonError when the file is there but cannot be trusted."""
    parse(name)
    path = model_file(name)
    if not os.path.isfile(path):
        # a manifest alone is a pull that stopped before its last rename
        raise not_pulled(name)
    manifest = _read_manifest(name)
    if manifest is None:
        raise _refused(name, "%s has no manifest %s to check it against"
                       % (path, manifest_file(name)))
    size = os.path.getsize(path)
    if isinstance(manifest.get("size"), int) and manifest["size"] != size:
        raise _refused(name, "%s holds %d bytes, its manifest says %d"
                       % (path, size, manifest["size"]))
    actual = sha256_of(path)
    if actual != manifest["sha256"]:
        raise _refused(name, "the SHA-256 of %s is %s, its manifest says %s"
                       % (path, actual, manifest["sha256"]))
    return path


def pulled() -> List[Dict[str, Any]]:
    """The model files in the cache, by name: name, size, path. Not checked (path does
    that, and refuses one without a manifest); temporary files are left out."""
    try:
        entries = sorted(os.listdir(models_dir()))
    except FileNotFoundError:
        return []
    found = []
    for entry in entries:
        if not (entry.startswith("ggml-") and entry.endswith(".bin")):
            continue
        name = entry[len("ggml-"): -len(".bin")]
        try:
            parse(name)
        except QuillonError:
            continue
        path = model_file(name)
        if os.path.isfile(path):
            found.append({"name": name, "size": os.path.getsize(path), "path": path})
    return sorted(found, key=lambda m: m["name"])


@contextlib.contextmanager
def locked(name: str) -> Iterator[None]:
    """Holds name's lock file: two processes pulling or removing it take turns."""
    os.makedirs(models_dir(), exist_ok=True)
    with open(os.path.join(models_dir(), ".%s.lock" % name), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def temporary(final: str) -> str:
    """A new empty file under a temporary name beside final, to write and then install."""
    folder, base = os.path.split(final)
    os.makedirs(folder, exist_ok=True)
    while True:
        path = os.path.join(folder, ".%s.%s%s" % (base, secrets.token_hex(4), _PART))
        try:
            # the umask's mode, as any file the user makes (mkstemp's would be 0600)
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return path
        except FileExistsError:
            continue


def _fsync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def install(name: str, made: str, manifest: Dict[str, Any]) -> str:
    """Puts the finished file made (a temporary() one) in place as name's model, with its
    manifest (name, file, size and sha256 are filled in here)."""
    path = model_file(name)
    manifest = dict(manifest, name=name, file=os.path.basename(path),
                    size=os.path.getsize(made), sha256=sha256_of(made))
    written = temporary(manifest_file(name))
    try:
        with open(written, "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=2)
            f.write("\n")
        _fsync(made)
        _fsync(written)
        os.replace(written, manifest_file(name))
    except BaseException:
        discard(written)
        raise
    os.replace(made, path)
    return path


def discard(path: str) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def clear_leftovers(name: str) -> None:
    for path in _leftovers(name):
        discard(path)


def remove(name: str) -> None:
    parse(name)
    with locked(name):
        there = [p for p in (model_file(name), manifest_file(name)) if os.path.exists(p)]
        if not there and not _leftovers(name):
            raise QuillonError("model %s is not pulled" % name)
        for path in there:
            discard(path)
        clear_leftovers(name)
