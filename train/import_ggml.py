"""Reads a model file written by export.py back into the PyTorch network, so training can
go on from a shipped model when its checkpoint is gone (q8_0 matrices are dequantised,
so the weights carry that rounding).

    /usr/bin/python3 train/import_ggml.py models/ggml-quillon-digits.bin out.pt
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common
import export


def read_tensors(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def take(n):
        nonlocal pos
        b = data[pos:pos + n]
        if len(b) != n:
            raise ValueError("%s: truncated" % path)
        pos += n
        return b

    magic, = struct.unpack("<I", take(4))
    if magic != export.GGML_MAGIC:
        raise ValueError("%s: not a ggml model file" % path)
    hp = struct.unpack("<11i", take(44))
    want = (common.N_VOCAB, common.N_AUDIO_CTX, common.N_STATE, common.N_HEAD, common.N_AUDIO_LAYER,
            common.N_TEXT_CTX, common.N_STATE, common.N_HEAD, common.N_TEXT_LAYER, common.N_MELS)
    if hp[:10] != want:
        raise ValueError("%s: hyperparameters %s, this network has %s" % (path, hp[:10], want))
    n_mel, n_fft = struct.unpack("<ii", take(8))
    take(4 * n_mel * n_fft)
    n_tok, = struct.unpack("<i", take(4))
    for _ in range(n_tok):
        ln, = struct.unpack("<I", take(4))
        take(ln)
    out = {}
    while pos < len(data):
        n_dims, n_name, ttype = struct.unpack("<iii", take(12))
        dims = struct.unpack("<%di" % n_dims, take(4 * n_dims))
        name = take(n_name).decode()
        shape = tuple(reversed(dims))
        count = int(np.prod(shape))
        if ttype == export.T_F32:
            a = np.frombuffer(take(4 * count), "<f4")
        elif ttype == export.T_F16:
            a = np.frombuffer(take(2 * count), "<f2").astype(np.float32)
        elif ttype == export.T_Q8_0:
            blk = np.frombuffer(take(34 * (count // 32)), np.uint8).reshape(-1, 34)
            d = blk[:, :2].copy().view("<f2").astype(np.float32)
            q = blk[:, 2:].copy().view(np.int8).astype(np.float32)
            a = (q * d).reshape(-1)
        else:
            raise ValueError("%s: tensor %s has type %d" % (path, name, ttype))
        out[name] = a.reshape(shape).copy()
    return out


def load_into(model, path):
    import torch
    tensors = read_tensors(path)
    sd = model.state_dict()
    for name, ref in sd.items():
        a = tensors.pop(name)
        sd[name] = torch.from_numpy(a.reshape(ref.shape))
    if tensors:
        raise ValueError("%s: tensors this network lacks: %s" % (path, sorted(tensors)))
    model.load_state_dict(sd)


if __name__ == "__main__":
    import torch
    m = common.build_model()
    load_into(m, sys.argv[1])
    torch.save({"model": m.state_dict()}, sys.argv[2])
