"""Converting a transformers Whisper checkpoint into a whisper.cpp model file.

The file is what whisper.cpp's loader reads: the magic, eleven int32 hyperparameters,
the mel filter bank, the vocabulary, then one record per tensor under openai's names.
Any checkpoint of Whisper's architecture converts, fine-tuned ones too: the shapes come
from its config.json, and every tensor is checked against them before the output is
begun. The tensors are written in the order of openai's own model (the loader finds them by
name, so the order only matters to whoever compares two files).

The output appears complete or not at all: it is written under a temporary name in its
own folder, flushed to the disk and renamed.
"""

import json
import os
import re
import secrets
import struct
from typing import BinaryIO, Callable, Dict, Iterator, List, NamedTuple, Tuple

import numpy as np

from .._types import QuillonError, StrPath
from ._mel import mel_filters
from ._safetensors import READABLE, Checkpoint

# Kept in the manifest of each model made here; raised when the files made change.
CONVERTER_VERSION = 1
WEIGHT_TYPES = ("f16", "f32")

_MAGIC = 0x67676D6C  # "ggml"
_FTYPE = {"f32": 0, "f16": 1}  # the header's file type, and each tensor record's type
_CONFIG, _VOCAB = "config.json", "vocab.json"
# whisper's special tokens look like <|endoftext|>, <|en|>, <|0.02|>; the loader names
# them itself from their ids, so they stay out of the vocabulary, as in whisper.cpp's files
_SPECIAL = re.compile(r"<\|[^|]+\|>")


class _Shape(NamedTuple):
    n_vocab: int
    n_audio_ctx: int
    n_state: int
    n_audio_head: int
    n_audio_layer: int
    n_text_ctx: int
    n_text_head: int
    n_text_layer: int
    n_mels: int


class _Tensor(NamedTuple):
    name: str  # whisper.cpp's
    source: str  # transformers', without the "model." prefix
    shape: Tuple[int, ...]


def _refuse(path: str, message: str) -> QuillonError:
    return QuillonError("%s: %s" % (path, message))


def _read_json(folder: str, file_name: str) -> object:
    path = os.path.join(folder, file_name)
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        raise _refuse(folder, "not a checkpoint folder (no %s in it)" % file_name) from None
    except OSError as e:
        raise _refuse(path, e.strerror or str(e)) from None
    except ValueError as e:
        raise _refuse(path, "not valid JSON (%s)" % e) from None


def _shape_from(config: object, folder: str) -> _Shape:
    path = os.path.join(folder, _CONFIG)
    if not isinstance(config, dict):
        raise _refuse(path, "not a JSON object")
    if config.get("model_type") != "whisper":
        raise _refuse(path, "model_type is %s, not \"whisper\": only Whisper checkpoints convert"
                      % json.dumps(config.get("model_type")))

    def field(key: str) -> int:
        value = config.get(key)
        if type(value) is not int or value <= 0:
            raise _refuse(path, "%s is %s, not a positive whole number" % (key, json.dumps(value)))
        return value

    shape = _Shape(field("vocab_size"), field("max_source_positions"), field("d_model"),
                   field("encoder_attention_heads"), field("encoder_layers"),
                   field("max_target_positions"), field("decoder_attention_heads"),
                   field("decoder_layers"), field("num_mel_bins"))
    # whisper.cpp's file has no field for these: its loader assumes openai's architecture
    for key in ("encoder_ffn_dim", "decoder_ffn_dim"):
        if field(key) != 4 * shape.n_state:
            raise _refuse(path, "%s is %d, but whisper.cpp's models need 4 \u00d7 d_model (%d)"
                          % (key, config[key], 4 * shape.n_state))
    for key in ("encoder_attention_heads", "decoder_attention_heads"):
        if shape.n_state % config[key]:
            raise _refuse(path, "d_model %d is not a multiple of %s (%d)" % (shape.n_state, key, config[key]))
    return shape


def _byte_decoder() -> Dict[str, int]:
    """GPT-2's table back from the characters that stand for bytes in vocab.json: the
    printable bytes stand for themselves, the others for the code points from 256 up."""
    printable = [*range(ord("!"), ord("~") + 1), *range(ord("\u00a1"), ord("\u00ac") + 1),
                 *range(ord("\u00ae"), ord("\u00ff") + 1)]
    table = {chr(b): b for b in printable}
    others = [b for b in range(256) if b not in table.values()]
    table.update((chr(256 + i), b) for i, b in enumerate(others))
    return table


def _vocabulary(folder: str, n_vocab: int) -> List[bytes]:
    """The ordinary tokens' bytes in id order; their ids must run from 0 without a gap."""
    path = os.path.join(folder, _VOCAB)
    tokens = _read_json(folder, _VOCAB)
    if not isinstance(tokens, dict) or not all(type(i) is int for i in tokens.values()):
        raise _refuse(path, "not an object of tokens and their ids")
    ordinary = sorted((i, t) for t, i in tokens.items() if not _SPECIAL.fullmatch(t))
    decoder = _byte_decoder()
    words = []
    for expected, (token_id, token) in enumerate(ordinary):
        if token_id != expected:
            raise _refuse(path, "no token has id %d (the ids run from 0 without a gap)" % expected)
        try:
            words.append(bytes(decoder[c] for c in token))
        except KeyError as e:
            raise _refuse(path, "token %d (%r) has %r, which is no byte in GPT-2's encoding"
                          % (token_id, token, e.args[0])) from None
    if len(words) > n_vocab:
        raise _refuse(path, "has %d tokens, more than config.json's vocab_size %d" % (len(words), n_vocab))
    return words


def _blocks(side: str, layers: int, d: int, attentions: Tuple[Tuple[str, str], ...]) -> Iterator[_Tensor]:
    """One side's layers as openai orders them: attentions, each with its norm, then the MLP."""
    for i in range(layers):
        ours, theirs = "%s.blocks.%d." % (side, i), "%s.layers.%d." % (side, i)
        for attn, source in attentions:
            for part, proj, bias in (("query", "q_proj", True), ("key", "k_proj", False),
                                     ("value", "v_proj", True), ("out", "out_proj", True)):
                yield _Tensor(ours + attn + "." + part + ".weight", theirs + source + "." + proj + ".weight", (d, d))
                if bias:
                    yield _Tensor(ours + attn + "." + part + ".bias", theirs + source + "." + proj + ".bias", (d,))
            for end in ("weight", "bias"):
                yield _Tensor(ours + attn + "_ln." + end, theirs + source + "_layer_norm." + end, (d,))
        for mlp, fc, weight, bias in (("mlp.0.", "fc1.", (4 * d, d), (4 * d,)), ("mlp.2.", "fc2.", (d, 4 * d), (d,))):
            yield _Tensor(ours + mlp + "weight", theirs + fc + "weight", weight)
            yield _Tensor(ours + mlp + "bias", theirs + fc + "bias", bias)
        for end in ("weight", "bias"):
            yield _Tensor(ours + "mlp_ln." + end, theirs + "final_layer_norm." + end, (d,))


def _layout(s: _Shape) -> List[_Tensor]:
    """Every tensor whisper.cpp loads, in openai's order, with its source and its shape.
    proj_out, tied to the token embedding, is not among them: whisper.cpp reuses that."""
    d = s.n_state
    tensors = [
        _Tensor("encoder.positional_embedding", "encoder.embed_positions.weight", (s.n_audio_ctx, d)),
        _Tensor("encoder.conv1.weight", "encoder.conv1.weight", (d, s.n_mels, 3)),
        _Tensor("encoder.conv1.bias", "encoder.conv1.bias", (d,)),
        _Tensor("encoder.conv2.weight", "encoder.conv2.weight", (d, d, 3)),
        _Tensor("encoder.conv2.bias", "encoder.conv2.bias", (d,)),
    ]
    tensors += _blocks("encoder", s.n_audio_layer, d, (("attn", "self_attn"),))
    tensors += [_Tensor("encoder.ln_post.weight", "encoder.layer_norm.weight", (d,)),
                _Tensor("encoder.ln_post.bias", "encoder.layer_norm.bias", (d,)),
                _Tensor("decoder.positional_embedding", "decoder.embed_positions.weight", (s.n_text_ctx, d)),
                _Tensor("decoder.token_embedding.weight", "decoder.embed_tokens.weight", (s.n_vocab, d))]
    tensors += _blocks("decoder", s.n_text_layer, d, (("attn", "self_attn"), ("cross_attn", "encoder_attn")))
    tensors += [_Tensor("decoder.ln.weight", "decoder.layer_norm.weight", (d,)),
                _Tensor("decoder.ln.bias", "decoder.layer_norm.bias", (d,))]
    return tensors


def _source_names(tensors: Checkpoint, layout: List[_Tensor]) -> Dict[str, str]:
    """Each tensor's name in the checkpoint, checked for presence, dtype and shape. A
    WhisperForConditionalGeneration saves its tensors under "model.", a WhisperModel not."""
    prefix = "model." if "model.encoder.conv1.weight" in tensors else ""
    names = {}
    for t in layout:
        name = prefix + t.source
        if name not in tensors:
            raise _refuse(tensors.folder, "the checkpoint has no tensor %s (whisper.cpp's %s)" % (name, t.name))
        if tensors.shape(name) != t.shape:
            raise _refuse(tensors.path(name), "tensor %s has shape %s, but config.json wants %s"
                          % (name, list(tensors.shape(name)), list(t.shape)))
        if tensors.dtype(name) not in READABLE:
            raise _refuse(tensors.path(name), "tensor %s is %s, not a floating-point dtype the "
                          "converter reads (%s)" % (name, tensors.dtype(name), ", ".join(READABLE)))
        names[t.name] = name
    return names


def _stays_f32(t: _Tensor) -> bool:
    # whisper.cpp wants these in float32 whatever the file's type: the vectors, the conv
    # biases it reads as [n, 1], and the positional embeddings that it adds as they are
    return len(t.shape) == 1 or t.name.endswith("positional_embedding")


def _write_tensor(out: BinaryIO, t: _Tensor, values: np.ndarray, f16: bool, source: str, where: str) -> None:
    if not np.isfinite(values).all():
        raise _refuse(where, "tensor %s holds NaN or infinite values" % source)
    shape = (t.shape[0], 1) if t.name.startswith("encoder.conv") and len(t.shape) == 1 else t.shape
    kind = "f16" if f16 and not _stays_f32(t) else "f32"
    with np.errstate(over="ignore"):  # a value beyond the type's range becomes inf, refused below
        data = np.ascontiguousarray(values, dtype="<f2" if kind == "f16" else "<f4")
    if not np.isfinite(data).all():
        raise _refuse(where, "tensor %s has values beyond the range of %s (largest %g)%s"
                      % (source, "float16" if kind == "f16" else "float32", float(np.abs(values).max()),
                         ": convert with weight type f32" if kind == "f16" else ""))
    name = t.name.encode("ascii")
    out.write(struct.pack("<iii", len(shape), len(name), _FTYPE[kind]))
    out.write(struct.pack("<%di" % len(shape), *reversed(shape)))  # ggml counts dims innermost first
    out.write(name)
    out.write(data.data)


def _write_model(out: BinaryIO, s: _Shape, f16: bool, words: List[bytes], tensors: Checkpoint,
                 layout: List[_Tensor], sources: Dict[str, str]) -> None:
    out.write(struct.pack("<12i", _MAGIC, s.n_vocab, s.n_audio_ctx, s.n_state, s.n_audio_head,
                          s.n_audio_layer, s.n_text_ctx, s.n_state, s.n_text_head, s.n_text_layer,
                          s.n_mels, _FTYPE["f16" if f16 else "f32"]))
    bank = mel_filters(s.n_mels)
    out.write(struct.pack("<ii", *bank.shape))
    out.write(bank.astype("<f4").tobytes())
    out.write(struct.pack("<i", len(words)))
    for word in words:
        out.write(struct.pack("<i", len(word)) + word)
    for t in layout:
        source = sources[t.name]
        _write_tensor(out, t, tensors.tensor(source), f16, source, tensors.path(source))


def _fsync_folder(folder: str) -> None:
    # the rename lasts once the folder's entry is on the disk too
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _create_beside(output: str) -> Tuple[int, str]:
    """A new file under a temporary name in output's folder, with the mode the umask
    gives (mkstemp's 0600 would outlive the rename)."""
    folder = os.path.dirname(os.path.abspath(output))
    for _ in range(100):
        temporary = os.path.join(folder, ".%s.%s.part" % (os.path.basename(output), secrets.token_hex(4)))
        try:
            return os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666), temporary
        except FileExistsError:
            continue
        except OSError as e:
            raise _refuse(output, "cannot write in %s: %s" % (folder, e.strerror or e)) from None
    raise _refuse(output, "cannot find a free temporary name in %s" % folder)


def _write_atomically(output: str, write: Callable[[BinaryIO], None]) -> None:
    if os.path.isdir(output):
        raise _refuse(output, "is a folder; give the path of the model file to write")
    fd, temporary = _create_beside(output)
    try:
        with os.fdopen(fd, "wb") as out:
            write(out)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, output)
    except BaseException as e:  # Ctrl-C included: no half-written file stays behind
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise _refuse(output, e.strerror or str(e)) from None
        raise
    _fsync_folder(os.path.dirname(os.path.abspath(output)))


def convert(checkpoint: StrPath, output: StrPath, weight_type: str = "f16") -> List[str]:
    """Writes the whisper.cpp model file output from the transformers checkpoint folder.

    weight_type "f16" (the usual, half the size) or "f32" is the type of the matrices;
    vectors and positional embeddings are float32 in both. Returns the names of the
    checkpoint's files that were read. Raises QuillonError with the reason, leaving no
    output file, when the folder is no Whisper checkpoint or one that whisper.cpp cannot
    hold, when a tensor is missing or misshapen, or when a file is cut short.
    """
    if weight_type not in WEIGHT_TYPES:
        raise QuillonError("unknown weight type %s: use one of %s" % (json.dumps(weight_type), ", ".join(WEIGHT_TYPES)))
    folder, output = os.fsdecode(checkpoint), os.fsdecode(output)
    if not os.path.isdir(folder):
        raise _refuse(folder, "not a checkpoint folder" if os.path.exists(folder) else "No such file or directory")
    shape = _shape_from(_read_json(folder, _CONFIG), folder)
    words = _vocabulary(folder, shape.n_vocab)
    tensors = Checkpoint(folder)
    layout = _layout(shape)
    sources = _source_names(tensors, layout)
    _write_atomically(output, lambda out: _write_model(out, shape, weight_type == "f16", words, tensors, layout, sources))
    return [_CONFIG, _VOCAB] + tensors.files()
