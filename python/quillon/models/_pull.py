"""Pulling a model into the cache: whisper.cpp's ready file when the hub serves it and it
matches the published SHA-1, else openai's checkpoint converted here; a quantized name
is its f16 model quantized with quillon-quantize.

Its own unit because it is the one sequence that joins the hub, the converter, the
quantizer and the cache, under the name's lock so that two pulls take turns.
"""

import os
import shutil
from typing import Any, Dict

from .._types import QuillonError
from ._cache import NotPulled, checked_path, clear_leftovers, discard, install, locked
from ._cache import manifest_file, model_file, not_pulled, temporary
from ._hub import HubUnreachable, checkpoint, offline, ready_file
from ._names import ModelName, parse


def _made_by() -> Dict[str, str]:
    try:
        from .._version import __version__ as version
    except ImportError:  # a source tree: its version is its library's
        try:
            from .._binding import version as library_version

            version = library_version()
        except QuillonError:
            version = "unknown"
    return {"name": "quillon.models", "version": version}


def _from_hub(model: ModelName, out: str) -> Dict[str, Any]:
    """Writes model's f16 file into out; the manifest's source for it."""
    ready = ready_file(model.name)
    if ready is not None:
        shutil.copyfile(ready[0], out)
        return {"ready_file": ready[1]}
    folder, source = checkpoint(model.hub_repo)
    try:
        from ._convert import convert
    except ImportError as exc:
        raise QuillonError("this copy of quillon cannot convert a checkpoint (%s): "
                           "pip install 'quillon[models]'" % exc) from None
    convert(folder, out, weight_type="f16")
    return {"checkpoint": source, "weight_type": "f16"}


def _quantized(model: ModelName, out: str) -> Dict[str, Any]:
    from ._quantize import quantize
    import json

    f16 = pull(model.size)
    with open(manifest_file(model.size), encoding="utf-8") as f:
        base = json.load(f)
    quantize(f16, out, str(model.quantized))
    return {"quantized_from": {"name": model.size, "sha256": base["sha256"]},
            "weight_type": model.quantized}


def _refuse_offline(model: ModelName) -> None:
    # a quantized model of a pulled one is made here, with no hub
    needs_hub = not model.quantized or not os.path.isfile(model_file(model.size))
    if needs_hub and offline():
        raise not_pulled(model.name, ", and HF_HUB_OFFLINE=1 keeps the hub out of reach")


def pull(name: str) -> str:
    """The checked path of name's model, made first if the cache has none."""
    model = parse(name)
    try:
        return checked_path(name)
    except NotPulled:
        _refuse_offline(model)
    with locked(name):
        try:
            return checked_path(name)  # another process made it while this one waited
        except NotPulled:
            pass
        clear_leftovers(name)
        out = temporary(model_file(name))
        try:
            source = _quantized(model, out) if model.quantized else _from_hub(model, out)
            return install(name, out, {"source": source, "made_by": _made_by()})
        finally:
            discard(out)


def path(name: str, download: bool = True) -> str:
    """The checked path of name's model; pulled first when missing, unless download=False."""
    try:
        return checked_path(name)
    except NotPulled:
        if not download:
            raise
    try:
        return pull(name)
    except HubUnreachable as exc:
        raise not_pulled(name, ", and the hub cannot be reached (%s)" % exc) from None
