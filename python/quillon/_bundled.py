"""The model installed with the package, which Model() loads without a path.

Its own unit because the wheel's layout (the model beside the package's code) is
the only thing it knows, and the dask command asks it too.
"""

from pathlib import Path

from ._types import QuillonError

_DEFAULT_MODEL_NAME = "ggml-quillon-digits.bin"


def _bundled_model() -> str:
    path = Path(__file__).resolve().parent / _DEFAULT_MODEL_NAME
    if not path.is_file():
        raise QuillonError(
            "no model path given, and this copy of the package has no bundled model "
            "(%s): pass the path of a whisper.cpp model file" % path
        )
    return str(path)
