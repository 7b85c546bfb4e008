"""Samples given to Model.transcribe(): any buffer or iterable of numbers made
into a private array of native float32, or refused with the reason.

Its own unit because it is pure conversion, with no library, file or lock in it.
"""

import array
import ctypes
import struct
import sys
from typing import Union

from ._types import Samples

_SWAPPED_ORDER = ">!" if sys.byteorder == "little" else "<"
_INTEGER_CODES = "bBhHiIlLqQnN"
# Half-precision values go through struct in slices, so that a long recording
# never becomes one tuple of Python floats.
_HALF_SLICE = 1 << 16


def _buffer_kind(samples: object, view: memoryview) -> str:
    """Names a refused buffer the way its owner knows it, e.g. "int16 (numpy.ndarray, format 'h')"."""
    fmt = view.format
    cls = type(samples)
    owner = cls.__name__ if cls.__module__ == "builtins" else "%s.%s" % (cls.__module__, cls.__name__)
    code = fmt.lstrip("@=<>!")
    element = getattr(samples, "dtype", None)
    if element is None and len(code) == 1 and code in _INTEGER_CODES:
        element = "%sint%d" % ("u" if code.isupper() else "", 8 * view.itemsize)
    elif element is None and len(code) == 1 and code in "efd":
        element = "float%d" % (8 * view.itemsize)
    if element is None:
        return "%s with format %r" % (owner, fmt)
    return "%s (%s, format %r)" % (element, owner, fmt)


def _float_buffer(samples: Samples) -> "ctypes.Array[ctypes.c_float]":
    if isinstance(samples, str):
        raise TypeError("samples must be numbers or a float32 buffer, not str")
    try:
        view = memoryview(samples)
    except TypeError:
        try:
            converted = array.array("f", samples)
        except TypeError as exc:
            raise TypeError(
                "samples must be a sequence of floats or a float32 buffer: %s" % exc
            ) from None
        return (ctypes.c_float * len(converted)).from_buffer_copy(converted)
    fmt = view.format
    if view.ndim != 1:
        raise TypeError(
            "samples must be one-dimensional (mono), got shape %s of %s"
            % (tuple(view.shape or ()), _buffer_kind(samples, view))
        )
    order, code = fmt[:-1], fmt[-1:]
    if order not in ("", "@", "=", "<", ">", "!") or code not in "efdBc":
        if code in _INTEGER_CODES and order in ("", "@", "=", "<", ">", "!"):
            raise TypeError(
                "samples must be floats, got %s: integers are not scaled here, convert "
                "them first (16-bit PCM: samples / 32768.0)" % _buffer_kind(samples, view)
            )
        raise TypeError("samples must be a buffer of floats, got %s" % _buffer_kind(samples, view))
    if code in "Bc":
        # Unsigned bytes are float32 samples only when they come as a byte
        # string; any other byte buffer (array('B'), numpy uint8) holds integers.
        if not isinstance(view.obj, (bytes, bytearray)):
            raise TypeError(
                "samples must be floats, got %s: only bytes and bytearray are read as "
                "packed float32 samples" % _buffer_kind(samples, view)
            )
        if view.nbytes % 4:
            raise ValueError(
                "a byte buffer of float32 samples needs a length divisible by 4, not %d"
                % view.nbytes
            )
        count = view.nbytes // 4
    else:
        count = len(view)
    swapped = bool(order) and order in _SWAPPED_ORDER
    # A contiguous buffer is read in place when possible: ctypes copies from any
    # contiguous buffer, array.frombytes only from bytes, and memoryview casts
    # to bytes only from a format without an explicit byte order (ctypes' "<f").
    data: Union[bytes, memoryview]
    if view.c_contiguous and order in ("", "@"):
        data = view.cast("B")
    elif view.c_contiguous and code in "Bcf" and not swapped:
        data = view
    else:
        data = view.tobytes()

    if code in "Bcf" and not swapped:
        result = (ctypes.c_float * count).from_buffer_copy(data)
    elif code in "fd":
        values = array.array(code)
        values.frombytes(data)
        if swapped:
            values.byteswap()
        if code == "d":
            values = array.array("f", values)
        result = (ctypes.c_float * count).from_buffer_copy(values)
    else:
        half = memoryview(data)
        prefix = order if order in ("<", ">", "!") else "="
        result = (ctypes.c_float * count)()
        for first in range(0, count, _HALF_SLICE):
            chunk = half[2 * first : 2 * (first + _HALF_SLICE)]
            result[first : first + len(chunk) // 2] = struct.unpack(
                "%s%de" % (prefix, len(chunk) // 2), chunk
            )
    # Always a copy, so the caller may resize or free its buffer on another
    # thread while the library reads.
    return result
