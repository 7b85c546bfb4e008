"""Writes the trained network as a whisper.cpp ggml model file.

Matrices are stored as q8_0 (ftype 7), the conv kernels as f16 (whisper.cpp's conv type
for any non-f32 file), everything one-dimensional and the positional embeddings as f32.
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common

GGML_MAGIC = 0x67676D6C
FTYPE_Q8_0 = 7
QNT_VERSION = 2
T_F32, T_F16, T_Q8_0 = 0, 1, 8

def q8_0(a):
    """ggml's block_q8_0: per 32 values one f16 scale then 32 int8."""
    b = a.astype(np.float32).reshape(-1, 32)
    amax = np.abs(b).max(1)
    d = amax / 127.0
    inv = np.where(d > 0, 1.0 / np.where(d > 0, d, 1), 0.0)
    q = np.round(b * inv[:, None]).clip(-127, 127).astype(np.int8)
    out = np.empty((len(b), 34), dtype=np.uint8)
    out[:, :2] = d.astype(np.float16).view(np.uint8).reshape(-1, 2)
    out[:, 2:] = q.view(np.uint8)
    return out.tobytes()

def tensor_type(name, arr):
    if name in ("encoder.conv1.weight", "encoder.conv2.weight"):
        return T_F16
    if arr.ndim == 2 and not name.endswith("bias") and "positional_embedding" not in name:
        return T_Q8_0
    return T_F32

def write(model, filters, path):
    sd = {k: v.detach().cpu().float().numpy() for k, v in model.state_dict().items()}
    tmp = path + ".tmp"
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(tmp, "wb") as f:
        f.write(struct.pack("<I", GGML_MAGIC))
        f.write(struct.pack("<11i", common.N_VOCAB, common.N_AUDIO_CTX, common.N_STATE, common.N_HEAD,
                            common.N_AUDIO_LAYER, common.N_TEXT_CTX, common.N_STATE, common.N_HEAD,
                            common.N_TEXT_LAYER, common.N_MELS, FTYPE_Q8_0 + 1000 * QNT_VERSION))
        f.write(struct.pack("<ii", filters.shape[0], filters.shape[1]))
        f.write(filters.astype("<f4").tobytes())
        toks = common.vocab_strings()
        f.write(struct.pack("<i", len(toks)))
        for t in toks:
            f.write(struct.pack("<I", len(t)) + t)
        for name, a in sd.items():
            if "conv" in name and name.endswith("bias"):
                a = a.reshape(-1, 1)   # whisper.cpp keeps conv biases as [1, n_state]
            ttype = tensor_type(name, a)
            dims = list(reversed(a.shape))
            nb = name.encode()
            f.write(struct.pack("<iii", len(dims), len(nb), ttype))
            f.write(struct.pack("<%di" % len(dims), *dims))
            f.write(nb)
            if ttype == T_Q8_0:
                f.write(q8_0(a))
            elif ttype == T_F16:
                f.write(a.astype("<f2").tobytes())
            else:
                f.write(a.astype("<f4").tobytes())
    os.replace(tmp, path)
