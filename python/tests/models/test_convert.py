"""The converter: transformers Whisper checkpoints, made here with numpy and random
weights in the shapes of real models, become whisper.cpp model files that the library
loads and runs; a checkpoint that cannot convert is refused by name, with no file left.
"""

import json
import os
import struct
import tempfile
import unittest

import numpy as np

import quillon
from quillon.models._convert import convert
from quillon.models._mel import mel_filters

SECOND_OF_SILENCE = np.zeros(16000, dtype=np.float32)


def write_safetensors(path, tensors, dtype):
    """tensors: name -> float32 array, stored as dtype F32, F16 or BF16."""
    header, blobs, offset = {"__metadata__": {"format": "pt"}}, [], 0
    for name, values in tensors.items():
        if dtype == "BF16":
            blob = (values.astype("<f4").view("<u4") >> 16).astype("<u2").tobytes()
        else:
            blob = values.astype({"F32": "<f4", "F16": "<f2"}[dtype]).tobytes()
        header[name] = {"dtype": dtype, "shape": list(values.shape), "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    encoded = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(encoded)) + encoded + b"".join(blobs))


def hf_tensors(d, mels, vocab, encoder_layers, decoder_layers, rng):
    """A WhisperForConditionalGeneration's tensors under transformers' names."""
    def matrix(*shape):
        return rng.normal(0, 0.05, shape).astype(np.float32)

    def attention(prefix):
        return {prefix + "k_proj.weight": matrix(d, d), prefix + "q_proj.weight": matrix(d, d),
                prefix + "q_proj.bias": matrix(d), prefix + "v_proj.weight": matrix(d, d),
                prefix + "v_proj.bias": matrix(d), prefix + "out_proj.weight": matrix(d, d),
                prefix + "out_proj.bias": matrix(d)}

    def norm(prefix):
        return {prefix + "weight": np.ones(d, np.float32), prefix + "bias": np.zeros(d, np.float32)}

    def layer(prefix, cross):
        t = {**attention(prefix + "self_attn."), **norm(prefix + "self_attn_layer_norm.")}
        if cross:
            t.update({**attention(prefix + "encoder_attn."), **norm(prefix + "encoder_attn_layer_norm.")})
        t.update({prefix + "fc1.weight": matrix(4 * d, d), prefix + "fc1.bias": matrix(4 * d),
                  prefix + "fc2.weight": matrix(d, 4 * d), prefix + "fc2.bias": matrix(d),
                  **norm(prefix + "final_layer_norm.")})
        return t

    t = {"model.encoder.conv1.weight": matrix(d, mels, 3), "model.encoder.conv1.bias": matrix(d),
         "model.encoder.conv2.weight": matrix(d, d, 3), "model.encoder.conv2.bias": matrix(d),
         "model.encoder.embed_positions.weight": matrix(1500, d), **norm("model.encoder.layer_norm."),
         "model.decoder.embed_tokens.weight": matrix(vocab, d),
         "model.decoder.embed_positions.weight": matrix(448, d), **norm("model.decoder.layer_norm."),
         "proj_out.weight": np.zeros((1, 1), np.float32)}  # tied to embed_tokens; never read
    for i in range(encoder_layers):
        t.update(layer("model.encoder.layers.%d." % i, cross=False))
    for i in range(decoder_layers):
        t.update(layer("model.decoder.layers.%d." % i, cross=True))
    return t


def make_checkpoint(folder, d=64, heads=2, mels=80, vocab=51865, encoder_layers=2, decoder_layers=2,
                    dtype="F32", shards=1, prefix="model.", seed=1):
    """A checkpoint folder as save_pretrained writes one; returns its tensors as written."""
    config = {"model_type": "whisper", "vocab_size": vocab, "num_mel_bins": mels, "d_model": d,
              "encoder_layers": encoder_layers, "decoder_layers": decoder_layers,
              "encoder_attention_heads": heads, "decoder_attention_heads": heads,
              "encoder_ffn_dim": 4 * d, "decoder_ffn_dim": 4 * d,
              "max_source_positions": 1500, "max_target_positions": 448}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config, f)
    # 50257 ordinary tokens, as in openai's multilingual vocabulary; "\u0120" stands for a
    # space, and whisper.cpp needs the token " " (220, as in GPT-2's)
    tokens = {"\u0120hello": 0, **{"t%d" % i: i for i in range(1, 50257)}, "<|endoftext|>": 50257}
    del tokens["t220"]
    tokens["\u0120"] = 220
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(tokens, f)
    tensors = hf_tensors(d, mels, vocab, encoder_layers, decoder_layers, np.random.default_rng(seed))
    # a WhisperModel's own tensors have no "model." before their names
    tensors = {prefix + k[len("model."):] if k.startswith("model.") else k: v for k, v in tensors.items()}
    if shards == 1:
        write_safetensors(os.path.join(folder, "model.safetensors"), tensors, dtype)
        return tensors
    names = list(tensors)
    weight_map = {}
    for i in range(shards):
        file_name = "model-%05d-of-%05d.safetensors" % (i + 1, shards)
        part = names[i::shards]
        write_safetensors(os.path.join(folder, file_name), {n: tensors[n] for n in part}, dtype)
        weight_map.update((n, file_name) for n in part)
    with open(os.path.join(folder, "model.safetensors.index.json"), "w") as f:
        json.dump({"metadata": {}, "weight_map": weight_map}, f)
    return tensors


def read_model_file(path):
    """A whisper.cpp model file's header, vocabulary and tensor records (name -> type, dims, data)."""
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack_from("<12i", data, 0)
    n_mel, n_fft = struct.unpack_from("<ii", data, 48)
    p = 56 + 4 * n_mel * n_fft
    (count,) = struct.unpack_from("<i", data, p)
    p += 4
    words = []
    for _ in range(count):
        (n,) = struct.unpack_from("<i", data, p)
        words.append(data[p + 4:p + 4 + n])
        p += 4 + n
    records = {}
    while p < len(data):
        n_dims, name_length, kind = struct.unpack_from("<iii", data, p)
        dims = struct.unpack_from("<%di" % n_dims, data, p + 12)
        p += 12 + 4 * n_dims
        name = data[p:p + name_length].decode()
        p += name_length
        values = np.frombuffer(data, "<f2" if kind == 1 else "<f4", int(np.prod(dims)), p)
        records[name] = (kind, dims, values)
        p += values.nbytes
    return header, words, records


class ConvertedModelsLoadAndRun(unittest.TestCase):
    # (label, the checkpoint's shape, weight type, n_mels, n_vocab, decoder layers)
    CASES = [
        ("tiny-like, f16", dict(), "f16", 80, 51865, 2),
        ("tiny-like, f32", dict(), "f32", 80, 51865, 2),
        ("large-v3-like, bf16 in three shards", dict(mels=128, vocab=51866, dtype="BF16", shards=3), "f16", 128, 51866, 2),
        ("turbo-like, f16 weights of a WhisperModel", dict(mels=128, vocab=51866, decoder_layers=4, dtype="F16",
                                                          prefix=""), "f16", 128, 51866, 4),
    ]

    def test_convert_load_and_transcribe(self):
        for label, shape, weight_type, n_mels, n_vocab, decoder_layers in self.CASES:
            with self.subTest(label), tempfile.TemporaryDirectory() as top:
                tensors = make_checkpoint(top, **shape)
                output = os.path.join(top, "ggml-test.bin")
                read = convert(top, output, weight_type)
                self.assertEqual(os.listdir(top).count("ggml-test.bin"), 1)
                self.assertFalse([n for n in os.listdir(top) if n.endswith(".part")])
                self.assertIn("config.json", read)
                header, words, records = read_model_file(output)
                self.assertEqual(header, (0x67676D6C, n_vocab, 1500, 64, 2, 2, 448, 64, 2, decoder_layers,
                                          n_mels, 1 if weight_type == "f16" else 0))
                # special tokens are the loader's to name; the byte encoding is undone
                self.assertEqual((len(words), words[0], words[1], words[220]), (50257, b" hello", b"t1", b" "))
                self.assertNotIn("decoder.proj.weight", records)
                self.assert_records(records, tensors, weight_type, shape.get("prefix", "model."))
                with quillon.Model(output) as model:
                    doc = model.transcribe(SECOND_OF_SILENCE)
                self.assertEqual(set(doc), {"language", "text_full", "segments"})

    def assert_records(self, records, tensors, weight_type, prefix):
        for name, (kind, dims, values) in records.items():
            small = len(dims) == 1 or name.endswith(("positional_embedding", "conv1.bias", "conv2.bias"))
            self.assertEqual(kind, 1 if weight_type == "f16" and not small else 0, name)
        kind, dims, values = records["encoder.conv1.bias"]
        self.assertEqual(dims, (1, 64))  # [64, 1], innermost first
        source = tensors[prefix + "encoder.conv1.weight"]
        kind, dims, values = records["encoder.conv1.weight"]
        self.assertEqual(dims, tuple(reversed(source.shape)))
        # bf16 and f16 checkpoints hold fewer bits: compare what was stored with what was written
        stored = tensors[prefix + "decoder.embed_tokens.weight"]
        written = records["decoder.token_embedding.weight"][2].reshape(stored.shape)
        np.testing.assert_allclose(written, stored, rtol=1e-2, atol=1e-3)


class RefusedCheckpoints(unittest.TestCase):
    def cut(self, name, keep):
        def change(folder):
            path = os.path.join(folder, name)
            size = os.path.getsize(path)
            with open(path, "r+b") as f:
                f.truncate(keep(size))
        return change

    def edit_json(self, name, **changes):
        def change(folder):
            path = os.path.join(folder, name)
            with open(path) as f:
                document = json.load(f)
            document.update(changes)
            with open(path, "w") as f:
                json.dump(document, f)
        return change

    def rewrite_tensors(self, edit):
        def change(folder):
            tensors = make_checkpoint(folder)
            edit(tensors)
            write_safetensors(os.path.join(folder, "model.safetensors"), tensors, "F32")
        return change

    def remove(self, name):
        return lambda folder: os.remove(os.path.join(folder, name))

    def test_refusals_name_the_fault_and_leave_no_file(self):
        def torch_only(folder):
            os.rename(os.path.join(folder, "model.safetensors"), os.path.join(folder, "pytorch_model.bin"))

        def nan_in(tensors):
            tensors["model.decoder.layers.1.fc2.weight"][3, 4] = np.nan

        def huge_in(tensors):
            tensors["model.encoder.conv2.weight"][0, 0, 0] = 1e6

        def wrong_shape(tensors):
            tensors["model.encoder.layers.1.fc1.weight"] = tensors["model.encoder.layers.1.fc1.weight"].T.copy()

        def lying_record(folder):
            # conv1's record says [2, 2] over the bytes of [64, 80, 3]
            path = os.path.join(folder, "model.safetensors")
            with open(path, "rb") as f:
                length = struct.unpack("<Q", f.read(8))[0]
                header, data = json.loads(f.read(length)), f.read()
            header["model.encoder.conv1.weight"]["shape"] = [2, 2]
            encoded = json.dumps(header).encode()
            with open(path, "wb") as f:
                f.write(struct.pack("<Q", len(encoded)) + encoded + data)

        def garbage(folder):
            with open(os.path.join(folder, "model.safetensors"), "wb") as f:
                f.write(b"<html>" + b" " * 100)

        cases = [
            # (label, change to a good checkpoint, weight type, message)
            ("an empty folder", lambda folder: [os.remove(os.path.join(folder, n)) for n in os.listdir(folder)],
             "f16", "not a checkpoint folder (no config.json in it)"),
            ("no weights", self.remove("model.safetensors"), "f16",
             "not a checkpoint folder (no model.safetensors or model.safetensors.index.json in it)"),
            ("only pytorch_model.bin", torch_only, "f16", "has only pytorch_model.bin, which needs torch to read"),
            ("no vocabulary", self.remove("vocab.json"), "f16", "not a checkpoint folder (no vocab.json in it)"),
            ("another architecture", self.edit_json("config.json", model_type="wav2vec2"), "f16",
             'model_type is "wav2vec2", not "whisper"'),
            ("a vocabulary with a hole", self.edit_json("vocab.json", t7=50300), "f16",
             "vocab.json: no token has id 7 (the ids run from 0 without a gap)"),
            ("a config without a field", self.edit_json("config.json", d_model=None), "f16",
             "d_model is null, not a positive whole number"),
            ("an MLP whisper.cpp cannot hold", self.edit_json("config.json", decoder_ffn_dim=100), "f16",
             "decoder_ffn_dim is 100, but whisper.cpp's models need 4 \u00d7 d_model (256)"),
            ("a tensor missing", self.rewrite_tensors(lambda t: t.pop("model.decoder.layers.1.fc2.bias")), "f16",
             "the checkpoint has no tensor model.decoder.layers.1.fc2.bias (whisper.cpp's decoder.blocks.1.mlp.2.bias)"),
            ("a tensor misshapen", self.rewrite_tensors(wrong_shape), "f16",
             "tensor model.encoder.layers.1.fc1.weight has shape [64, 256], but config.json wants [256, 64]"),
            ("a config of another size", self.edit_json("config.json", num_mel_bins=128), "f16",
             "tensor model.encoder.conv1.weight has shape [64, 80, 3], but config.json wants [64, 128, 3]"),
            ("a cut download", self.cut("model.safetensors", lambda size: size - 1000), "f16", "cut short: "),
            ("a cut header", self.cut("model.safetensors", lambda size: 100), "f16",
             "cut short: 100 bytes, but its header alone needs"),
            ("a record that does not fit its shape", lying_record, "f16",
             "tensor model.encoder.conv1.weight holds 61440 bytes, but F32 [2, 2] needs 16"),
            ("not safetensors", garbage, "f16", "not a safetensors file"),
            ("a missing shard", self.remove("model-00002-of-00002.safetensors"), "f16",
             "its shard model-00002-of-00002.safetensors is missing"),
            ("NaN in a weight", self.rewrite_tensors(nan_in), "f16",
             "tensor model.decoder.layers.1.fc2.weight holds NaN or infinite values"),
            ("beyond float16", self.rewrite_tensors(huge_in), "f16",
             "tensor model.encoder.conv2.weight has values beyond the range of float16 (largest 1e+06): "
             "convert with weight type f32"),
            ("an unknown weight type", lambda folder: None, "q4_0", 'unknown weight type "q4_0": use one of f16, f32'),
        ]
        for label, change, weight_type, message in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as checkpoint, \
                    tempfile.TemporaryDirectory() as out:
                make_checkpoint(checkpoint, vocab=51865, shards=2 if "shard" in label else 1)
                change(checkpoint)
                with self.assertRaises(quillon.QuillonError) as caught:
                    convert(checkpoint, os.path.join(out, "ggml-out.bin"), weight_type)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(os.listdir(out), [])

    def test_cut_download_says_how_big_it_is_and_should_be(self):
        with tempfile.TemporaryDirectory() as checkpoint, tempfile.TemporaryDirectory() as out:
            make_checkpoint(checkpoint)
            path = os.path.join(checkpoint, "model.safetensors")
            size = os.path.getsize(path)
            os.truncate(path, size - 1000)
            with self.assertRaises(quillon.QuillonError) as caught:
                convert(checkpoint, os.path.join(out, "ggml-out.bin"))
            self.assertEqual(str(caught.exception),
                             "%s: cut short: %d bytes, but its header says the tensors need %d "
                             "(an interrupted download? fetch it again)" % (path, size - 1000, size))

    def test_an_output_that_is_a_folder_or_in_no_folder(self):
        with tempfile.TemporaryDirectory() as checkpoint, tempfile.TemporaryDirectory() as out:
            make_checkpoint(checkpoint)
            for output, message in ((out, "is a folder"), (os.path.join(out, "none", "x.bin"), "cannot write in")):
                with self.subTest(output), self.assertRaises(quillon.QuillonError) as caught:
                    convert(checkpoint, output)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(os.listdir(out), [])


class FilterBank(unittest.TestCase):
    def test_the_bank_is_the_feature_extractors(self):
        from transformers import WhisperFeatureExtractor

        for n_mels in (80, 128):
            with self.subTest(n_mels=n_mels):
                expected = WhisperFeatureExtractor(feature_size=n_mels).mel_filters  # 201 x n_mels
                ours = mel_filters(n_mels)
                self.assertEqual((ours.shape, ours.dtype), ((n_mels, 201), np.float32))
                np.testing.assert_allclose(ours, expected.T, rtol=0, atol=1e-6)


if __name__ == "__main__":
    unittest.main()
