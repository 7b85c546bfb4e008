"""What the package's tests share: paths, fixtures and checks. The tests run against the
real library and the generated test models:

    QUILLON_LIBRARY=.../build/libquillon.so QUILLON_TEST_MODELS=.../build/models \\
    PYTHONPATH=.../python python3 -m unittest discover -s .../python/tests -v

The test model is deterministic but untrained, so transcripts are compared with
each other, never with real words.
"""

import array
import math
import os
import struct
import subprocess
import sys
import unittest
import wave
from pathlib import Path
from unittest import mock

import quillon


MODELS = os.environ.get("QUILLON_TEST_MODELS", "")
TINY = os.path.join(MODELS, "test-tiny.bin")
BAD = os.path.join(MODELS, "bad-tensor.bin")
TOP = Path(__file__).resolve().parents[2]
HELLO = str(TOP / "samples" / "hello.wav")
EN371 = str(TOP / "samples" / "en-371.wav")
DIGITS = str(TOP / "models" / "ggml-quillon-digits.bin")
PACKAGE_DIR = Path(quillon.__file__).resolve().parent
BAD_ARGS = "pcm is NULL or n_samples <= 0"


# One second of a tone: long enough to decode, short enough to stay fast.
TONE = [0.4 * math.sin(2 * math.pi * 440 * i / 16000) for i in range(16000)]


def needs_models(cls):
    return unittest.skipUnless(os.path.isfile(TINY), "QUILLON_TEST_MODELS has no test-tiny.bin")(cls)


def needs_digits(cls):
    return unittest.skipUnless(os.path.isfile(DIGITS), "no digits model in models/")(cls)


def wav_samples(path):
    """A 16-bit mono WAV file's samples as floats."""
    with wave.open(path) as w:
        pcm = array.array("h", w.readframes(w.getnframes()))
    return array.array("f", (v / 32768.0 for v in pcm))


def with_sample(samples, index, value):
    samples[index] = value
    return samples


def assert_result_document(test, doc):
    test.assertEqual(set(doc), {"language", "text_full", "segments"})
    test.assertIsInstance(doc["language"], str)
    test.assertIsInstance(doc["text_full"], str)
    test.assertIsInstance(doc["segments"], list)
    for seg in doc["segments"]:
        test.assertEqual(set(seg), {"t0_ms", "t1_ms", "text", "start", "end"})
        test.assertLessEqual(0, seg["t0_ms"])
        test.assertLessEqual(seg["t0_ms"], seg["t1_ms"])
        # t0_ms and t1_ms count 10 ms units; start and end are seconds
        test.assertEqual((seg["start"], seg["end"]), (seg["t0_ms"] / 100, seg["t1_ms"] / 100))


def riff_wav(pcm, channels=1, rate=16000, fmt=1, bits=16, data_size=None, data=True):
    """A WAV file's bytes; data_size other than the data's length makes a damaged one."""
    block = channels * bits // 8
    body = b"WAVE" + struct.pack("<4sIHHIIHH", b"fmt ", 16, fmt, channels, rate, rate * block, block, bits)
    if data:
        body += struct.pack("<4sI", b"data", len(pcm) if data_size is None else data_size) + pcm
    else:
        body += struct.pack("<4sI", b"LIST", len(pcm)) + pcm
    return struct.pack("<4sI", b"RIFF", len(body)) + body


def fake_ffmpeg(folder, script):
    """An ffmpeg of the test's own on a PATH of its own: folder."""
    path = os.path.join(folder, "ffmpeg")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nPATH=/usr/bin:/bin\n" + script)
    os.chmod(path, 0o755)
    return mock.patch.dict(os.environ, {"PATH": folder})


THREE_SEVEN_ONE = " three seven one"


def built_library(test):
    """The built library that QUILLON_LIBRARY names, or the test is skipped."""
    built = os.environ.get("QUILLON_LIBRARY", "")
    if not os.path.isfile(built):
        test.skipTest("QUILLON_LIBRARY does not name the built library")
    return built


def built_version(test):
    """The project version, as the build writes it into the library's file name."""
    return os.path.realpath(built_library(test)).rsplit(".so.", 1)[1]


def run_python(package_parent, env_changes, code):
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUILLON_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(env_changes)
    env["PYTHONPATH"] = str(package_parent)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                          text=True, timeout=60)
