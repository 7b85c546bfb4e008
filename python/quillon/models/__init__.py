"""Whisper models by name: ``tiny``, ``base.en``, ``small-q8_0``, ... pulled once into a
cache folder and checked against their manifest on every use.

    from quillon import models

    models.path("tiny")          # pulls it first if need be, then its checked file
    models.path("tiny", download=False)
    models.list()                # what is pulled: name, size, path
    models.remove("tiny")

The cache is ``$QUILLON_MODELS_DIR``, else ``${XDG_CACHE_HOME:-~/.cache}/quillon/models``.
Pulling needs the extra ``pip install 'quillon[models]'`` (the hub's client and numpy);
finding and checking a model already pulled needs neither, nor the network.
"""

from typing import Any, Dict, List

from ._cache import NotPulled, models_dir, pulled, remove
from ._names import all_names, is_name, parse
from ._pull import path, pull

__all__ = ["NotPulled", "all_names", "is_name", "list", "models_dir", "parse", "path", "pull",
           "remove"]


def list() -> List[Dict[str, Any]]:  # noqa: A001  (the command's own word)
    """The pulled models: each a dict of name, size (bytes) and path, not yet checked."""
    return pulled()
