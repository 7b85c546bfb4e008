"""Downloads from the Hugging Face hub, through its own client (huggingface_hub) only.

Its own unit because it is the one part that needs the network and the extra
packages; everything it gets lands in the hub's own cache (~/.cache/huggingface)
and is checked here against what the hub states for it before anyone uses it.
"""

import hashlib
import os
import sys
from typing import Any, Dict, List, Optional, Tuple

from .._types import QuillonError
from ._names import READY_FILES_REPO, READY_SHA1

_INSTALL = "pip install 'quillon[models]'"
# what the converter reads, where the checkpoint has it
_SMALL_FILES = ("config.json", "vocab.json", "added_tokens.json", "generation_config.json",
                "preprocessor_config.json")
_WEIGHTS = "model.safetensors"
_WEIGHTS_INDEX = "model.safetensors.index.json"
# Bounds the requests that only ask about files, whatever the client's own download
# timeouts are, so that a hub that does not answer fails the pull soon and clearly.
_ASK_TIMEOUT = 30.0


def offline() -> bool:
    """HF_HUB_OFFLINE as the hub's client reads it, told without importing the client."""
    return os.environ.get("HF_HUB_OFFLINE", "").upper() in ("1", "ON", "YES", "TRUE")


def _client() -> Any:
    try:
        import huggingface_hub
        import numpy  # noqa: F401  (the converter's)
    except ImportError as exc:
        raise QuillonError("pulling a model needs the hub's client and numpy (%s): %s"
                           % (exc, _INSTALL)) from None
    if not sys.stderr.isatty():
        from huggingface_hub.utils import disable_progress_bars

        disable_progress_bars()
    return huggingface_hub


def _status(error: BaseException) -> Optional[int]:
    """The HTTP status behind a client error, None when no answer came at all."""
    while error is not None:
        response = getattr(error, "response", None)
        if response is not None and getattr(response, "status_code", None):
            return int(response.status_code)
        error = error.__cause__ or error.__context__  # type: ignore[assignment]
    return None


class HubUnreachable(QuillonError):
    """No answer from the hub (no network, a hub that does not listen, a cut connection)."""


def _unreachable(what: str, error: BaseException) -> QuillonError:
    words = (str(error).strip().splitlines() or [type(error).__name__])[0]
    status = _status(error)
    if status is None:
        from huggingface_hub import constants

        return HubUnreachable("cannot download %s from the hub at %s: %s" % (what, constants.ENDPOINT, words))
    return QuillonError("the hub answered %d for %s: %s" % (status, what, words))


def _sha(path: str, kind: str, git_blob: bool = False) -> str:
    digest = hashlib.new(kind)
    if git_blob:  # a file kept in git itself: the hub states its git blob id
        digest.update(b"blob %d\0" % os.path.getsize(path))
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def ready_file(name: str) -> Optional[Tuple[str, Dict[str, Any]]]:
    """whisper.cpp's own ggml-NAME.bin from the hub's cache (downloaded if need be) and
    its source, when the hub serves it and its SHA-1 is the published one; else None.
    A repository that does not serve it costs one request."""
    expected = READY_SHA1.get(name)
    if expected is None:
        return None
    hub = _client()
    filename = "ggml-%s.bin" % name
    try:
        hub.get_hf_file_metadata(hub.hf_hub_url(READY_FILES_REPO, filename), timeout=_ASK_TIMEOUT)
    except Exception as exc:  # the client's errors have no common base but Exception
        if _status(exc) in (401, 403, 404):
            return None
        raise _unreachable("%s/%s" % (READY_FILES_REPO, filename), exc) from None
    try:
        path = hub.hf_hub_download(READY_FILES_REPO, filename)
    except Exception as exc:
        raise _unreachable("%s/%s" % (READY_FILES_REPO, filename), exc) from None
    actual = _sha(path, "sha1")
    if actual != expected:
        print("quillon-models: %s from %s has SHA-1 %s, not the published %s: converting "
              "openai's checkpoint instead" % (filename, READY_FILES_REPO, actual, expected),
              file=sys.stderr)
        return None
    return path, {"repo": READY_FILES_REPO, "file": filename, "sha1": actual,
                  "sha256": _sha(path, "sha256")}


def _weights(hub: Any, repo: str, revision: str, files: List[str]) -> List[str]:
    if _WEIGHTS in files:
        return [_WEIGHTS]
    if _WEIGHTS_INDEX in files:
        import json

        index = _fetch(hub, repo, revision, _WEIGHTS_INDEX)[0]
        with open(index, encoding="utf-8") as f:
            shards = sorted(set(json.load(f).get("weight_map", {}).values()))
        return [_WEIGHTS_INDEX] + shards
    raise QuillonError("%s at %s has no %s: only safetensors checkpoints are converted"
                       % (repo, revision, _WEIGHTS))


def _fetch(hub: Any, repo: str, revision: str, filename: str) -> Tuple[str, Dict[str, Any]]:
    """One file of the checkpoint, checked against the SHA-256 (or, for a file kept in
    git, the blob id) that the hub states for it."""
    try:
        meta = hub.get_hf_file_metadata(hub.hf_hub_url(repo, filename, revision=revision),
                                        timeout=_ASK_TIMEOUT)
        path = hub.hf_hub_download(repo, filename, revision=revision)
    except Exception as exc:
        raise _unreachable("%s/%s" % (repo, filename), exc) from None
    stated = (meta.etag or "").strip('"').lower()
    size = os.path.getsize(path)
    if meta.size is not None and meta.size != size:
        raise QuillonError("%s/%s is cut short: %d bytes of the %d the hub states"
                           % (repo, filename, size, meta.size))
    sha256 = _sha(path, "sha256")
    if len(stated) == 64:
        actual = sha256
    elif len(stated) == 40:
        actual = _sha(path, "sha1", git_blob=True)
    else:
        raise QuillonError("the hub states no checksum for %s/%s" % (repo, filename))
    if actual != stated:
        raise QuillonError("%s/%s does not match the hub: its checksum is %s, the hub states %s "
                           "(the copy in the hub's cache, %s, is damaged: delete it and pull again)"
                           % (repo, filename, actual, stated, path))
    return path, {"file": filename, "size": size, "sha256": sha256}


def checkpoint(repo: str) -> Tuple[str, Dict[str, Any]]:
    """The folder of repo's checkpoint in the hub's cache, each file it needs checked,
    and its source for the manifest: repo, revision and each file's SHA-256."""
    hub = _client()
    try:
        info = hub.HfApi().model_info(repo, timeout=_ASK_TIMEOUT)
    except Exception as exc:
        raise _unreachable(repo, exc) from None
    revision = info.sha
    files = [s.rfilename for s in info.siblings or []]
    wanted = [f for f in _SMALL_FILES if f in files] + _weights(hub, repo, revision, files)
    fetched = [_fetch(hub, repo, revision, f) for f in wanted]
    folder = os.path.dirname(fetched[0][0])
    return folder, {"repo": repo, "revision": revision, "files": [f[1] for f in fetched]}
