"""The model names: which exist, where each comes from, and whether an argument is one.

Its own unit because every host asks the same two questions of an argument (is it
a name, and which model does it mean), and the answer must be the same everywhere.
"""

import os
from typing import Dict, List, NamedTuple, Optional

from .._types import QuillonError

# openai's checkpoints, each on the hub as openai/whisper-NAME
SIZES = (
    "tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en",
    "large-v1", "large-v2", "large-v3", "large-v3-turbo",
)
# what quillon-quantize makes, as the suffix of a name: tiny-q8_0
QUANTIZED_TYPES = ("q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "q2_k", "q3_k", "q4_k", "q5_k", "q6_k")

# whisper.cpp's ready files (ggerganov/whisper.cpp, ggml-NAME.bin) and the SHA-1 that its
# models/README.md publishes for each; a ready file is used only when it matches
READY_FILES_REPO = "ggerganov/whisper.cpp"
READY_SHA1: Dict[str, str] = {
    "tiny": "bd577a113a864445d4c299885e0cb97d4ba92b5f",
    "tiny.en": "c78c86eb1a8faa21b369bcd33207cc90d64ae9df",
    "base": "465707469ff3a37a2b9b8d8f89f2f99de7299dac",
    "base.en": "137c40403d78fd54d454da0f9bd998f78703390c",
    "small": "55356645c2b361a969dfd0ef2c5a50d530afd8d5",
    "small.en": "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022",
    "medium": "fd9727b6e1217c2f614f9b698455c4ffd82463b4",
    "medium.en": "8c30f0e44ce9560643ebd10bbe50cd20eafd3723",
    "large-v1": "b1caaf735c4cc1429223d5a74f0f4d0b9b59a299",
    "large-v2": "0f4c8e34f21cf1a914c59d8b3ce882345ad349d6",
    "large-v3": "ad82bf6a9043ceed055076d0fd39f5f186ff8062",
    "large-v3-turbo": "4af2b29d7ec73d781377bfd1758ca957a807e941",
}


class ModelName(NamedTuple):
    name: str
    size: str
    """The openai checkpoint it is made from: "tiny" for "tiny-q8_0"."""
    quantized: Optional[str]
    """The quantized type of its weights, None for the f16 model."""

    @property
    def hub_repo(self) -> str:
        return "openai/whisper-" + self.size


def all_names() -> List[str]:
    return [s + suffix for s in SIZES for suffix in [""] + ["-" + q for q in QUANTIZED_TYPES]]


def parse(name: str) -> ModelName:
    """The model that name means, or QuillonError listing the names there are."""
    size, _, kind = name.rpartition("-")
    if size in SIZES and kind in QUANTIZED_TYPES:
        return ModelName(name, size, kind)
    if name in SIZES:
        return ModelName(name, name, None)
    raise QuillonError(
        "unknown model name %r: use one of %s, each also with a suffix -%s (e.g. tiny-q8_0), "
        "or the path of a model file" % (name, ", ".join(SIZES), ", -".join(QUANTIZED_TYPES))
    )


def is_name(argument: object) -> bool:
    """Whether a model argument is a name rather than a path: a text with no '/', not
    ending in .bin, that is not an existing regular file (then it is a path, as ever)."""
    if not isinstance(argument, str) or not argument:
        return False
    return "/" not in argument and not argument.endswith(".bin") and not os.path.isfile(argument)
