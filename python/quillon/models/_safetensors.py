"""Reading the tensors of a transformers checkpoint from its safetensors files, with numpy.

A safetensors file is an 8-byte little-endian header length, that many bytes of JSON
naming each tensor's dtype, shape and byte range, then the raw little-endian data. The
file is memory-mapped, so a tensor costs memory only while it is converted. Everything
the header says is checked against the file before a byte of data is used: a download
cut short is told as such, with the sizes, rather than met as a crash or as garbage.
A checkpoint too big for one file has an index (model.safetensors.index.json) whose
weight_map names the file of each tensor.
"""

import json
import math
import os
from typing import Dict, Iterator, List, Tuple

import numpy as np

from .._types import QuillonError

SINGLE = "model.safetensors"
INDEX = "model.safetensors.index.json"
_TORCH_ONLY = ("pytorch_model.bin", "pytorch_model.bin.index.json")

# The size of an element of every dtype the format names; the ones in _FLOATS can be read.
_ITEM_SIZES = {
    "BOOL": 1, "U8": 1, "I8": 1, "F8_E4M3": 1, "F8_E5M2": 1,
    "U16": 2, "I16": 2, "F16": 2, "BF16": 2,
    "U32": 4, "I32": 4, "F32": 4,
    "U64": 8, "I64": 8, "F64": 8,
}
_FLOATS = {"F16": "<f2", "F32": "<f4", "F64": "<f8", "BF16": "<u2"}
READABLE = tuple(_FLOATS)
# The format's own bound: a larger header is no safetensors file but something else.
_MAX_HEADER = 100 * 1000 * 1000


class _Entry:
    __slots__ = ("dtype", "shape", "begin", "end")

    def __init__(self, dtype: str, shape: Tuple[int, ...], begin: int, end: int) -> None:
        self.dtype, self.shape, self.begin, self.end = dtype, shape, begin, end


def _refuse(path: str, message: str) -> QuillonError:
    return QuillonError("%s: %s" % (path, message))


def _header_length(path: str, size: int, raw: bytes) -> int:
    if size < 8:
        raise _refuse(path, "cut short: %d bytes, less than the 8 of a safetensors header length" % size)
    length = int.from_bytes(raw, "little")
    if length > _MAX_HEADER:
        raise _refuse(path, "not a safetensors file (its header length would be %d bytes)" % length)
    if 8 + length > size:
        raise _refuse(path, "cut short: %d bytes, but its header alone needs %d" % (size, 8 + length))
    return length


def _entry(path: str, name: str, spec: object) -> _Entry:
    """One tensor's record, checked: its byte range is as long as its dtype and shape say."""
    try:
        dtype = spec["dtype"]  # type: ignore[index]
        shape = tuple(spec["shape"])  # type: ignore[index]
        begin, end = spec["data_offsets"]  # type: ignore[index]
        if not (isinstance(dtype, str) and all(type(d) is int and d >= 0 for d in shape)
                and type(begin) is int and type(end) is int and 0 <= begin <= end):
            raise ValueError
    except (KeyError, TypeError, ValueError):
        raise _refuse(path, "the header's record of tensor %s is malformed: %.200r" % (name, spec)) from None
    item = _ITEM_SIZES.get(dtype)
    if item is not None and end - begin != math.prod(shape) * item:
        raise _refuse(path, "tensor %s holds %d bytes, but %s %s needs %d"
                      % (name, end - begin, dtype, list(shape), math.prod(shape) * item))
    return _Entry(dtype, shape, begin, end)


class SafetensorsFile:
    """One safetensors file, memory-mapped; tensors are read by name with tensor()."""

    def __init__(self, path: str) -> None:
        self.path = path
        try:
            size = os.path.getsize(path)
            with open(path, "rb") as f:
                length = _header_length(path, size, f.read(8))
                header = f.read(length)
        except OSError as e:
            raise _refuse(path, e.strerror or str(e)) from None
        try:
            records = json.loads(header)
            if not isinstance(records, dict):
                raise ValueError
        except ValueError:  # UnicodeDecodeError and JSONDecodeError are ValueErrors
            raise _refuse(path, "not a safetensors file (its header is not a JSON object)") from None
        self._data_start = 8 + length
        data_size = size - self._data_start
        self._entries = {name: _entry(path, name, spec) for name, spec in records.items() if name != "__metadata__"}
        needed = max((e.end for e in self._entries.values()), default=0)
        if needed > data_size:
            raise _refuse(path, "cut short: %d bytes, but its header says the tensors need %d "
                          "(an interrupted download? fetch it again)" % (size, self._data_start + needed))
        # np.memmap cannot map an empty range; such a file holds only empty tensors
        self._data = np.memmap(path, dtype=np.uint8, mode="r") if needed else np.zeros(0, np.uint8)

    def names(self) -> List[str]:
        return list(self._entries)

    def shape(self, name: str) -> Tuple[int, ...]:
        return self._entries[name].shape

    def dtype(self, name: str) -> str:
        return self._entries[name].dtype

    def tensor(self, name: str) -> np.ndarray:
        """The tensor as float16, float32 or float64 (bfloat16 widened to float32, exactly)."""
        entry = self._entries[name]
        if entry.dtype not in _FLOATS:
            raise _refuse(self.path, "tensor %s is %s, not a floating-point dtype the converter reads "
                          "(F16, BF16, F32, F64)" % (name, entry.dtype))
        raw = self._data[self._data_start + entry.begin:self._data_start + entry.end]
        values = np.frombuffer(raw, dtype=_FLOATS[entry.dtype]).reshape(entry.shape)
        if entry.dtype == "BF16":
            # bfloat16 is the top half of a float32
            return (values.astype(np.uint32) << 16).view(np.float32)
        return values


class Checkpoint:
    """The tensors of a checkpoint folder, from model.safetensors or from the shards its
    index names; a mapping of the tensor names to their files, read on demand."""

    def __init__(self, folder: str) -> None:
        self.folder = folder
        self._files: Dict[str, SafetensorsFile] = {}
        self._where: Dict[str, SafetensorsFile] = {}
        self._indexed = False
        if os.path.isfile(os.path.join(folder, SINGLE)):
            shard = self._open(SINGLE)
            self._where = {name: shard for name in shard.names()}
        elif os.path.isfile(os.path.join(folder, INDEX)):
            self._read_index()
            self._indexed = True
        else:
            raise QuillonError(_missing_weights(folder))

    def _open(self, file_name: str) -> SafetensorsFile:
        if file_name not in self._files:
            self._files[file_name] = SafetensorsFile(os.path.join(self.folder, file_name))
        return self._files[file_name]

    def _read_index(self) -> None:
        index_path = os.path.join(self.folder, INDEX)
        try:
            with open(index_path, encoding="utf-8") as f:
                weight_map = json.load(f)["weight_map"]
            if not isinstance(weight_map, dict):
                raise ValueError
        except OSError as e:
            raise _refuse(index_path, e.strerror or str(e)) from None
        except (ValueError, KeyError, TypeError):
            raise _refuse(index_path, "not a safetensors index (no weight_map object)") from None
        for name, file_name in weight_map.items():
            if not isinstance(file_name, str) or os.path.basename(file_name) != file_name:
                raise _refuse(index_path, "tensor %s is mapped to %r, not to a file beside the index"
                              % (name, file_name))
            if not os.path.isfile(os.path.join(self.folder, file_name)):
                raise _refuse(index_path, "its shard %s is missing (tensor %s is in it)" % (file_name, name))
            shard = self._open(file_name)
            if name not in shard.names():
                raise _refuse(index_path, "tensor %s is not in %s, where the index puts it" % (name, file_name))
            self._where[name] = shard

    def files(self) -> List[str]:
        """The names of the files read, the index first when there is one."""
        return ([INDEX] if self._indexed else []) + sorted(self._files)

    def __contains__(self, name: object) -> bool:
        return name in self._where

    def __iter__(self) -> Iterator[str]:
        return iter(self._where)

    def shape(self, name: str) -> Tuple[int, ...]:
        return self._where[name].shape(name)

    def dtype(self, name: str) -> str:
        return self._where[name].dtype(name)

    def path(self, name: str) -> str:
        return self._where[name].path

    def tensor(self, name: str) -> np.ndarray:
        return self._where[name].tensor(name)


def _missing_weights(folder: str) -> str:
    torch_only = [n for n in _TORCH_ONLY if os.path.isfile(os.path.join(folder, n))]
    if torch_only:
        return ("%s: has only %s, which needs torch to read; load and save it once where torch is "
                "installed, which writes %s: python -c \"from transformers import "
                "WhisperForConditionalGeneration as W; W.from_pretrained('%s').save_pretrained('%s')\""
                % (folder, torch_only[0], SINGLE, folder, folder))
    return "%s: not a checkpoint folder (no %s or %s in it)" % (folder, SINGLE, INDEX)
