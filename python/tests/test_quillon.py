"""Runs against the real library and the generated test models:

    QUILLON_LIBRARY=.../build/libquillon.so QUILLON_TEST_MODELS=.../build/models \\
    PYTHONPATH=.../python python3 -m unittest discover -s .../python/tests -v

The test model is deterministic but untrained, so transcripts are compared with
each other, never with real words.
"""

import array
import asyncio
import ctypes
import json
import math
import multiprocessing
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave
from pathlib import Path
from unittest import mock

import quillon

try:
    import numpy
except ImportError:
    numpy = None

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


@needs_models
class Loading(unittest.TestCase):
    def tearDown(self):
        quillon.Model(TINY).close()

    def test_failures_carry_the_library_message(self):
        missing = os.path.join(MODELS, "does-not-exist.bin")
        bad = os.path.join(MODELS, "bad-tensor.bin")
        cases = [
            (missing, "failed to load whisper model: " + missing),
            (bad, "failed to load whisper model: " + bad),
            (Path(missing), "failed to load whisper model: " + missing),
            ("", "model_path is NULL or empty"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                with self.assertRaises(quillon.QuillonError) as caught:
                    quillon.Model(path)
                self.assertIsInstance(caught.exception, Exception)
                self.assertEqual(caught.exception.message, message)
                self.assertEqual(str(caught.exception), message)

    def test_version(self):
        # the build names the library file after the project version it answers with
        self.assertEqual(quillon.version(), built_version(self))
        self.assertEqual(quillon.__version__, quillon.version())


@needs_models
class Transcribing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = quillon.Model(TINY)
        cls.reference = cls.model.transcribe(TONE, "en")

    @classmethod
    def tearDownClass(cls):
        cls.model.close()

    def test_wav_file_gives_a_result_document(self):
        for path in (HELLO, Path(HELLO), os.fsencode(HELLO)):
            with self.subTest(path=path):
                assert_result_document(self, self.model.transcribe_file(path))

    def test_every_sample_form_gives_the_same_document(self):
        packed = struct.pack("=%df" % len(TONE), *TONE)
        forms = [
            ("list", list(TONE)),
            ("tuple", tuple(TONE)),
            ("generator", (x for x in TONE)),
            ("array f", array.array("f", TONE)),
            ("array d, converted", array.array("d", TONE)),
            ("bytes", packed),
            ("bytearray", bytearray(packed)),
            ("memoryview of bytes", memoryview(packed)),
            ("memoryview of floats", memoryview(array.array("f", TONE))),
            ("strided memoryview", memoryview(array.array("f", [v for v in TONE for _ in (0, 1)]))[::2]),
            ("ctypes float32, big-endian", (ctypes.c_float.__ctype_be__ * len(TONE))(*TONE)),
            ("ctypes float32, little-endian", (ctypes.c_float.__ctype_le__ * len(TONE))(*TONE)),
            ("ctypes float64, big-endian", (ctypes.c_double.__ctype_be__ * len(TONE))(*TONE)),
        ]
        if numpy is not None:
            forms += [
                ("numpy float32", numpy.asarray(TONE, dtype=numpy.float32)),
                ("numpy float64", numpy.asarray(TONE, dtype=numpy.float64)),
                ("numpy column", numpy.asarray([TONE, TONE], dtype=numpy.float32).T[:, 0]),
                ("numpy float32, big-endian", numpy.asarray(TONE, dtype=">f4")),
                ("numpy float64, big-endian, strided", numpy.repeat(numpy.asarray(TONE, dtype=">f8"), 2)[::2]),
            ]
        assert_result_document(self, self.reference)
        self.assertEqual(self.reference["language"], "english")
        for name, samples in forms:
            with self.subTest(form=name):
                self.assertEqual(self.model.transcribe(samples, "en"), self.reference)

    @unittest.skipIf(numpy is None, "numpy is not installed")
    def test_float16_is_converted(self):
        half = numpy.asarray(TONE, dtype=numpy.float16)
        expected = self.model.transcribe(half.astype(numpy.float32), "en")
        for name, samples in [("native", half), ("big-endian, strided", numpy.repeat(half.astype(">f2"), 2)[::2])]:
            with self.subTest(form=name):
                self.assertEqual(self.model.transcribe(samples, "en"), expected)

    def test_refused_buffers_name_what_was_given(self):
        # Integers are refused whatever their width, as a guessed scale would
        # turn ordinary 16-bit PCM into noise; so is anything not mono.
        count = len(TONE)
        cases = [
            (array.array("h", [1000, -1000]), "got int16 (array.array, format 'h'): integers are not scaled"),
            (array.array("b", [1, 2, 3, 4]), "got int8 (array.array, format 'b')"),
            (array.array("B", [1, 2, 3, 4]), "got uint8 (array.array, format 'B'): only bytes and bytearray"),
            (memoryview(b"\0" * 8).cast("b"), "got int8 (memoryview, format 'b')"),
            ((ctypes.c_int16 * 4)(), "got int16 (%s.c_short_Array_4, format '<h')" % __name__),
            ((ctypes.c_float * count * 2)(), "one-dimensional (mono), got shape (2, %d) of float32" % count),
            (memoryview(array.array("f", TONE)).cast("B").cast("f", (count // 2, 2)),
             "one-dimensional (mono), got shape (%d, 2) of float32 (memoryview, format 'f')" % (count // 2)),
            ((ctypes.c_longdouble * 4)(), "samples must be a buffer of floats, got %s.c_longdouble_Array_4" % __name__),
        ]
        if numpy is not None:
            cases += [
                (numpy.zeros(4, dtype=numpy.int16), "got int16 (numpy.ndarray, format 'h')"),
                (numpy.zeros(4, dtype=numpy.uint8), "got uint8 (numpy.ndarray, format 'B')"),
                (numpy.zeros(4, dtype=numpy.int8), "got int8 (numpy.ndarray, format 'b')"),
                (numpy.zeros((2, 4), dtype=numpy.float32), "got shape (2, 4) of float32 (numpy.ndarray"),
                (numpy.zeros((4, 1), dtype=numpy.float64), "got shape (4, 1) of float64 (numpy.ndarray"),
                (numpy.float32(0.5), "got shape () of float32"),
            ]
        for samples, message in cases:
            with self.subTest(samples=type(samples).__name__, message=message):
                with self.assertRaises(TypeError) as caught:
                    self.model.transcribe(samples)
                self.assertIn(message, str(caught.exception))

    def test_error_documents_become_exceptions(self):
        unknown = 'unknown language code: xx (use "auto" or e.g. "en","zh")'
        missing = os.path.join(tempfile.gettempdir(), "quillon-no-such.wav")
        cases = [
            ("empty list", lambda: self.model.transcribe([]), BAD_ARGS),
            ("empty bytes", lambda: self.model.transcribe(b""), BAD_ARGS),
            ("unknown language", lambda: self.model.transcribe(TONE, "xx"), unknown),
            ("language is case-sensitive", lambda: self.model.transcribe(TONE, "English"),
             unknown.replace("xx", "English")),
            ("file, unknown language", lambda: self.model.transcribe_file(HELLO, "xx"), unknown),
            # samples reach the library as float32, and its rule, unchanged
            ("float64 past float32's range",
             lambda: self.model.transcribe(with_sample(array.array("d", TONE), 96, 1e300)),
             "sample 96 (at 0.006 s) is not a finite number (+inf)"),
            ("a NaN in a list", lambda: self.model.transcribe(with_sample(list(TONE), 8000, math.nan)),
             "sample 8000 (at 0.500 s) is not a finite number (nan)"),
        ]
        for name, call, message in cases:
            with self.subTest(case=name):
                with self.assertRaises(quillon.QuillonError) as caught:
                    call()
                self.assertEqual(caught.exception.message, message)
        # a file's failure names the file apart, and reads as the quillon tool's
        for path, shown in ((missing, missing), ("/nonexistent/\udcff.wav", "/nonexistent/\\xff.wav")):
            with self.subTest(case="missing file", path=shown):
                with self.assertRaises(quillon.QuillonError) as caught:
                    self.model.transcribe_file(path)
                self.assertEqual(caught.exception.message, "No such file or directory")
                self.assertEqual(caught.exception.file, shown)
                self.assertEqual(str(caught.exception), shown + ": No such file or directory")

    def test_null_returns_raise_the_last_error(self):
        # surrogateescape turns "\udcff" back into the byte 0xff, which the library
        # cannot put into a UTF-8 document, so it returns NULL.
        cases = [
            ("language", lambda: self.model.transcribe(TONE, "\udcff"),
             'unknown language code: \\xff (use "auto" or e.g. "en","zh")'),
        ]
        for name, call, message in cases:
            with self.subTest(case=name):
                with self.assertRaises(quillon.QuillonError) as caught:
                    call()
                self.assertEqual(caught.exception.message, message)

    def test_bad_python_arguments(self):
        cases = [
            (TypeError, lambda: self.model.transcribe("0.5 0.5")),
            (TypeError, lambda: self.model.transcribe(array.array("i", [1, 2]))),
            (TypeError, lambda: self.model.transcribe(["a"])),
            (ValueError, lambda: self.model.transcribe(b"\0\0\0")),
            (ValueError, lambda: self.model.transcribe_file(HELLO + "\0x")),
            (ValueError, lambda: self.model.transcribe(TONE, "en\0")),
            (TypeError, lambda: self.model.transcribe(TONE, b"en")),
        ]
        for error, call in cases:
            with self.subTest(error=error):
                with self.assertRaises(error):
                    call()

    def test_translate_keeps_the_spoken_language(self):
        calls = [
            ("samples", lambda **kw: self.model.transcribe(TONE, **kw)),
            ("file", lambda **kw: self.model.transcribe_file(HELLO, **kw)),
        ]
        for name, call in calls:
            with self.subTest(source=name):
                doc = call(language="de", translate=True)
                assert_result_document(self, doc)
                self.assertEqual(doc["language"], "german")

    def test_every_returned_text_is_freed_once(self):
        lib = quillon._library()
        returned, freed = [], []
        originals = {n: getattr(lib, n) for n in
                     ("quillon_transcribe_pcm", "quillon_transcribe_file", "quillon_free_string")}

        def recording(name):
            def call(*args):
                ptr = originals[name](*args)
                returned.append(ptr)
                return ptr
            return call

        def free(ptr):
            freed.append(ptr)
            originals["quillon_free_string"](ptr)

        lib.quillon_transcribe_pcm = recording("quillon_transcribe_pcm")
        lib.quillon_transcribe_file = recording("quillon_transcribe_file")
        lib.quillon_free_string = free
        try:
            for call in (lambda: self.model.transcribe(TONE),
                         lambda: self.model.transcribe([]),
                         lambda: self.model.transcribe_file(HELLO),
                         lambda: self.model.transcribe_file(HELLO, "\udcff")):
                try:
                    call()
                except quillon.QuillonError:
                    pass
        finally:
            for name, fn in originals.items():
                setattr(lib, name, fn)
        self.assertEqual(len(returned), 4)
        self.assertIsNone(returned[3])
        self.assertEqual(freed, returned[:3])


@needs_models
class OneModelPerProcess(unittest.TestCase):
    def tearDown(self):
        quillon.Model(TINY).close()

    def test_a_replaced_or_closed_model_refuses_to_transcribe(self):
        def replaced(old):
            quillon.Model(TINY)

        def replaced_then_successor_closed(old):
            quillon.Model(TINY).close()

        def closed(old):
            old.close()

        def left_by_its_context(old):
            with old:
                pass

        def replaced_by_a_failed_load(old):
            with self.assertRaises(quillon.QuillonError):
                quillon.Model(BAD)

        replacement = "this Model was replaced by Model(%r)" % TINY
        cases = [
            (replaced, replacement),
            (replaced_then_successor_closed, replacement),
            (closed, "this Model is closed"),
            (left_by_its_context, "this Model is closed"),
            (replaced_by_a_failed_load, "this Model was replaced by Model(%r), which failed to load" % BAD),
        ]
        for change, message in cases:
            with self.subTest(change=change.__name__):
                old = quillon.Model(TINY)
                change(old)
                self.assertFalse(old.is_current)
                for call in (lambda: old.transcribe(TONE), lambda: old.transcribe_file(HELLO)):
                    with self.assertRaises(quillon.QuillonError) as caught:
                        call()
                    self.assertTrue(caught.exception.message.startswith(message), caught.exception.message)

    def test_an_empty_path_keeps_the_current_model(self):
        # the library refuses it before it frees anything
        model = quillon.Model(TINY)
        with self.assertRaises(quillon.QuillonError):
            quillon.Model("")
        self.assertTrue(model.is_current)
        assert_result_document(self, model.transcribe(TONE))

    def test_closing_a_replaced_model_leaves_its_successor_alone(self):
        first = quillon.Model(TINY)
        second = quillon.Model(TINY)
        first.close()
        self.assertTrue(second.is_current)
        assert_result_document(self, second.transcribe(TONE))

    def test_a_model_unloaded_behind_the_package_says_so(self):
        model = quillon.Model(TINY)
        quillon._library().quillon_unload()
        for call in (lambda: model.transcribe(TONE), lambda: model.transcribe_file(HELLO)):
            with self.assertRaises(quillon.QuillonError) as caught:
                call()
            self.assertNotIn("quillon_load", caught.exception.message)
            self.assertIn("create a new Model()", caught.exception.message)


@needs_models
@needs_digits
class LoadsOnOtherThreads(unittest.TestCase):
    def test_a_load_never_lets_the_old_model_transcribe_with_the_new_one(self):
        # Two models that hear the same recording differently: any document of
        # the tiny model's on the digits Model would be a transcription with
        # another Model's model.
        samples = wav_samples(EN371)
        with quillon.Model(TINY) as tiny:
            tiny_doc = tiny.transcribe(samples, "en")
        with quillon.Model(DIGITS) as digits:
            digits_doc = digits.transcribe(samples, "en")
        self.assertNotEqual(tiny_doc, digits_doc)
        replaced = "this Model was replaced by Model(%r)" % TINY
        for delay in (0.0, 0.02, 0.1):
            with self.subTest(load_after=delay):
                old = quillon.Model(DIGITS)
                outcomes = {"main": [], "thread": []}
                stop = threading.Event()
                loaded = threading.Event()

                def transcribe_until_refused(who):
                    # A call that starts after the load has returned is refused.
                    while not stop.is_set():
                        after_load = loaded.is_set()
                        try:
                            outcomes[who].append(old.transcribe(samples, "en"))
                        except quillon.QuillonError as exc:
                            outcomes[who].append(exc.message)
                            return
                        if after_load:
                            outcomes[who].append("not refused after the load")
                            return

                def load():
                    time.sleep(delay)
                    new = quillon.Model(TINY)
                    loaded.set()
                    outcomes["new"] = new.transcribe(samples, "en")

                threads = [threading.Thread(target=transcribe_until_refused, args=("thread",)),
                           threading.Thread(target=load)]
                for t in threads:
                    t.start()
                try:
                    transcribe_until_refused("main")  # through the main thread's helper
                finally:
                    stop.set()
                    for t in threads:
                        t.join(120)
                self.assertEqual(outcomes["new"], tiny_doc)
                for who in ("main", "thread"):
                    *documents, last = outcomes[who]
                    self.assertEqual(documents, [digits_doc] * len(documents))
                    self.assertTrue(last.startswith(replaced), (who, last))
        quillon.Model(TINY).close()


def _transcribe_in_fork(queue, samples):
    queue.put(_forked_model.transcribe(samples, "en"))


@needs_models
class ForkWhileTranscribing(unittest.TestCase):
    def test_a_child_forked_during_a_transcription_can_transcribe(self):
        # The child has no thread that held the package's lock in the parent.
        global _forked_model
        with quillon.Model(TINY) as model:
            _forked_model = model
            expected = model.transcribe(TONE, "en")
            busy = threading.Thread(target=model.transcribe, args=(TONE * 60, "en"))
            busy.start()
            time.sleep(0.05)
            context = multiprocessing.get_context("fork")
            queue = context.Queue()
            child = context.Process(target=_transcribe_in_fork, args=(queue, TONE))
            child.start()
            child.join(60)
            busy.join()
            if child.is_alive():
                child.kill()
                self.fail("the forked child hung")
            self.assertEqual(queue.get(timeout=5), expected)


@needs_models
@needs_digits
class Asyncio(unittest.TestCase):
    def test_the_event_loop_runs_during_a_transcription(self):
        samples = TONE * 20

        async def main(model):
            ticks = []
            stop = asyncio.Event()

            async def tick():
                while not stop.is_set():
                    ticks.append(time.monotonic())
                    await asyncio.sleep(0.005)

            ticker = asyncio.ensure_future(tick())
            await asyncio.sleep(0)
            started = time.monotonic()
            doc = await asyncio.to_thread(model.transcribe, samples)
            ended = time.monotonic()
            stop.set()
            await ticker
            return doc, [t for t in ticks if started < t < ended]

        with quillon.Model(DIGITS) as model:
            doc, ticks_during = asyncio.run(main(model))
        assert_result_document(self, doc)
        self.assertTrue(ticks_during, "no tick of the event loop while the transcription ran")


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


@needs_digits
class MediaFiles(unittest.TestCase):
    """Files the library's WAV reader refuses, decoded through the ffmpeg program."""

    @classmethod
    def setUpClass(cls):
        cls.model = quillon.Model(DIGITS)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        with open(EN371, "rb") as f:
            cls.wav = f.read()
        cls.pcm = cls.wav[44:]

    @classmethod
    def tearDownClass(cls):
        cls.model.close()
        cls.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def encode(self, name, *options, video=False):
        if shutil.which("ffmpeg") is None:
            self.skipTest("no ffmpeg on PATH")
        path = os.path.join(self.dir, name)
        source = ["-f", "lavfi", "-i", "color=c=black:s=64x48:r=5"] if video else []
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", EN371, *source,
                        *options, path], check=True)
        return path

    def test_media_and_refused_wav_layouts_are_decoded(self):
        cases = [
            ("en-371.mp3", ("-c:a", "libmp3lame", "-b:a", "64k")),
            ("en-371.m4a", ("-c:a", "aac", "-b:a", "96k")),
            ("en-371.flac", ("-c:a", "flac")),
            ("en-371.ogg", ("-c:a", "libvorbis", "-q:a", "4")),
            ("en-371.opus", ("-c:a", "libopus", "-b:a", "48k")),
            ("en-371-44k-stereo.wav", ("-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le")),
            ("en-371-rf64.wav", ("-rf64", "always", "-c:a", "pcm_s16le")),
            ("en-371-u8.wav", ("-c:a", "pcm_u8")),
            ("en-371-f64.wav", ("-c:a", "pcm_f64le")),
        ]
        for name, options in cases:
            with self.subTest(file=name):
                doc = self.model.transcribe_file(self.encode(name, *options))
                assert_result_document(self, doc)
                self.assertEqual(doc["text_full"], THREE_SEVEN_ONE)
        with self.subTest(file="data chunk cut short"):
            if shutil.which("ffmpeg") is None:
                self.skipTest("no ffmpeg on PATH")
            cut = self.write("cut.wav", self.wav[: len(self.wav) - 4000])
            self.assertEqual(self.model.transcribe_file(cut)["text_full"], THREE_SEVEN_ONE)

    def test_a_video_gives_the_tools_document(self):
        # The tool decodes through FFmpeg's libraries into the same samples.
        tool = Path(os.path.realpath(built_library(self))).parent / "quillon"
        if not tool.is_file():
            self.skipTest("no quillon tool beside the built library")
        video = self.encode("en-371.mp4", "-c:a", "aac", "-b:a", "96k", "-c:v", "mpeg4", "-shortest", video=True)
        doc = self.model.transcribe_file(video)
        for seg in doc["segments"]:
            del seg["start"], seg["end"]
        out = subprocess.run([str(tool), "-q", "-t", "2", "-m", DIGITS, "-f", "json", video],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(doc, json.loads(out.stdout))

    def test_option_and_url_like_names_are_local_files(self):
        mp3 = self.encode("names.mp3", "-c:a", "libmp3lame", "-b:a", "64k")
        folder = os.path.join(self.dir, "names")
        os.makedirs(os.path.join(folder, "http:"))
        for name in ("-i", "-", "file:x", "concat:a|b", "http:/x"):
            shutil.copy(mp3, os.path.join(folder, name))
        cwd = os.getcwd()
        os.chdir(folder)
        self.addCleanup(os.chdir, cwd)
        for name in ("-i", "-", "file:x", "concat:a|b", "http://x"):
            with self.subTest(name=name):
                self.assertEqual(self.model.transcribe_file(name)["text_full"], THREE_SEVEN_ONE)

    def test_without_ffmpeg_only_refused_layouts_need_it(self):
        pcm = self.pcm
        refused = [
            ("not RIFF", b"ID3" + bytes(100)),
            ("no data chunk", riff_wav(pcm, data=False)),
            ("data chunk cut short", riff_wav(pcm, data_size=len(pcm) + 2)),
            ("stereo", riff_wav(pcm, channels=2)),
            ("44.1 kHz", riff_wav(pcm, rate=44100)),
            ("8-bit", riff_wav(pcm, bits=8)),
            ("extensible", riff_wav(pcm, fmt=0xFFFE)),
            ("no samples", riff_wav(b"")),
        ]
        with tempfile.TemporaryDirectory() as empty, mock.patch.dict(os.environ, {"PATH": empty}):
            for case, data in refused:
                with self.subTest(file=case):
                    path = self.write("refused.wav", data)
                    with self.assertRaises(quillon.QuillonError) as caught:
                        self.model.transcribe_file(path)
                    message = str(caught.exception)
                    self.assertTrue(message.startswith(path + ": "), message)
                    self.assertIn("needs the ffmpeg program to read this file: install ffmpeg "
                                  "(Debian: apt install ffmpeg)", message)
            with self.subTest(file="a WAV the library reads"):
                self.assertEqual(self.model.transcribe_file(EN371)["text_full"], THREE_SEVEN_ONE)
            missing = os.path.join(self.dir, "missing.mp3")
            with self.subTest(file="missing"):
                with self.assertRaises(quillon.QuillonError) as caught:
                    self.model.transcribe_file(missing)
                self.assertEqual(str(caught.exception), missing + ": No such file or directory")

    def test_ffmpeg_failures_carry_what_it_said(self):
        text = self.write("notes.txt", b"these are not samples\n" * 10)
        flood = "echo first line >&2; head -c 1000000 /dev/zero | tr '\\0' x >&2; echo; echo last line >&2; exit 3\n"
        with tempfile.TemporaryDirectory() as fakes:
            cases = [
                ("unreadable", None, ["Invalid data found when processing input"]),
                ("long stderr", flood, ["ffmpeg could not decode it (exit status 3): first line", "last line"]),
                ("no samples", "exit 0\n", ["the audio stream holds no samples"]),
                ("killed", "kill -9 $$\n", ["ffmpeg could not decode it (signal 9)"]),
            ]
            for case, script, parts in cases:
                with self.subTest(case=case):
                    if script is None:
                        if shutil.which("ffmpeg") is None:
                            self.skipTest("no ffmpeg on PATH")
                        path_env = mock.patch.dict(os.environ, {})
                    else:
                        path_env = fake_ffmpeg(fakes, script)
                    with path_env, self.assertRaises(quillon.QuillonError) as caught:
                        self.model.transcribe_file(text)
                    message = str(caught.exception)
                    self.assertTrue(message.startswith(text + ": "), message[:300])
                    self.assertEqual(caught.exception.file, text)
                    for part in parts:
                        self.assertIn(part, message[:300] + message[-300:])
                    self.assertLess(len(message), 10000)

    def test_files_that_name_other_files_are_refused(self):
        # An upload saved as x.wav that is a playlist or a list of files would
        # otherwise be transcribed as the recording its lines name.
        mp3 = self.encode("secret.mp3", "-c:a", "libmp3lame", "-b:a", "64k")
        up = os.path.join(self.dir, "up")
        os.makedirs(up, exist_ok=True)
        shutil.copy(mp3, os.path.join(up, "neighbour.mp3"))
        refused = " are refused: a file is decoded from its own bytes only, not from the files it names"
        cases = [
            ("hls playlist, a name above", b"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n../secret.mp3\n"
             b"#EXT-X-ENDLIST\n", "hls playlists" + refused),
            ("hls playlist, an absolute name", b"#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n"
             + os.fsencode(mp3) + b"\n#EXT-X-ENDLIST\n", "hls playlists" + refused),
            ("ffconcat list", b"ffconcat version 1.0\nfile 'neighbour.mp3'\n", "concat lists" + refused),
            ("subtitles", b"1\n00:00:01,000 --> 00:00:02,000\nhello\n\n",
             "the format srt is not among the audio and video formats decoded here"),
        ]
        for case, data, message in cases:
            with self.subTest(case=case):
                path = os.path.join(up, "upload.wav")
                with open(path, "wb") as f:
                    f.write(data)
                with self.assertRaises(quillon.QuillonError) as caught:
                    self.model.transcribe_file(path)
                self.assertEqual((caught.exception.file, caught.exception.message), (path, message))

    def test_audio_past_the_limit_is_refused_while_decoded(self):
        en90482 = str(TOP / "samples" / "en-90482.wav")  # 1.97 s
        mp3 = self.encode("limit.mp3", "-c:a", "libmp3lame", "-b:a", "64k")  # 1.69 s and the encoder's padding
        # a 31 KB WAV whose header says 1 Hz: 8.75 hours at 16 kHz, which ffmpeg
        # makes of it as fast as it is read
        one_hz = self.write("one-hz.wav", riff_wav(bytes(63000), rate=1))
        cases = [
            ("decoded file", mp3, 1, "longer than the limit of 1 s of audio"),
            ("library WAV", en90482, 1.8, "longer than the limit of 1.8 s of audio"),
            ("hours from a small file", one_hz, 2.5, "longer than the limit of 2.5 s of audio"),
            ("library WAV of exactly the limit", EN371, 1.69, None),
            ("no limit", en90482, None, None),
        ]
        for case, path, limit, message in cases:
            with self.subTest(case=case):
                if message is None:
                    self.assertTrue(self.model.transcribe_file(path, max_audio_seconds=limit)["text_full"])
                    continue
                started = time.monotonic()
                with self.assertRaises(quillon.QuillonError) as caught:
                    self.model.transcribe_file(path, max_audio_seconds=limit)
                self.assertEqual((caught.exception.file, caught.exception.message), (path, message))
                self.assertLess(time.monotonic() - started, 30)
        for bad, error in ((0, ValueError), (-5, ValueError), (float("nan"), ValueError),
                           (float("inf"), ValueError), ("60", TypeError), (True, TypeError)):
            with self.subTest(max_audio_seconds=bad):
                with self.assertRaises(error):
                    self.model.transcribe_file(EN371, max_audio_seconds=bad)



INTERRUPTED_CHILD = """
import json, math, sys, time
import quillon

lib = quillon._library()
returned, freed = [], []
pcm, free = lib.quillon_transcribe_pcm, lib.quillon_free_string
def counted_pcm(*args):
    ptr = pcm(*args)
    returned.append(ptr)
    return ptr
def counted_free(ptr):
    freed.append(ptr)
    free(ptr)
lib.quillon_transcribe_pcm, lib.quillon_free_string = counted_pcm, counted_free

tone = [0.4 * math.sin(2 * math.pi * 440 * i / 16000) for i in range(16000)]
model = quillon.Model(sys.argv[1])
long_samples = tone * 30  # seconds of work at one thread
print("ready", flush=True)
ending = sys.argv[2]
try:
    model.transcribe(long_samples)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    if ending == "uncaught":
        raise
    if ending == "next call":
        doc = model.transcribe(tone)
        print(json.dumps({"text_full": doc["text_full"], "all freed": returned == freed,
                          "calls": len(returned)}), flush=True)
"""


@needs_digits
class CtrlC(unittest.TestCase):
    """SIGINT sent to a child Python while it transcribes."""

    def start(self, code, *args, threads="1", path=None):
        env = dict(os.environ, QUILLON_THREADS=threads)
        if path is not None:
            env["PATH"] = path
        child = subprocess.Popen([sys.executable, "-c", code, *args], env=env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(child.kill)
        self.assertEqual(child.stdout.readline(), "ready\n", child.stderr.read() if child.poll() else "")
        return child

    def interrupt(self, child):
        """Sends SIGINT during the call; the delay until the child reports it."""
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        delay = time.monotonic() - sent
        self.assertEqual(line, "interrupted\n")
        self.assertLess(delay, 2.0, "KeyboardInterrupt came %.2f s after SIGINT" % delay)
        return sent

    def test_the_interrupted_call_finishes_behind_the_next(self):
        child = self.start(INTERRUPTED_CHILD, DIGITS, "next call")
        self.interrupt(child)
        out, err = child.communicate(timeout=300)
        self.assertEqual(child.returncode, 0, err[-2000:])
        report = json.loads(out)
        self.assertTrue(report["text_full"], report)
        # the abandoned document was freed too, before the next call ran
        self.assertEqual((report["calls"], report["all freed"]), (2, True), report)

    def test_exiting_while_the_interrupted_call_runs(self):
        # More than one speech thread: teardown under a running call crashed there.
        cases = [
            ("caught", 0, False),
            ("uncaught", -signal.SIGINT, True),
        ]
        for ending, status, at_once in cases:
            with self.subTest(ending=ending):
                child = self.start(INTERRUPTED_CHILD, DIGITS, ending, threads="2")
                sent = self.interrupt(child)
                out, err = child.communicate(timeout=300)
                self.assertEqual(child.returncode, status, err[-2000:])
                if at_once:
                    self.assertLess(time.monotonic() - sent, 2.0)

    def test_ffmpeg_is_stopped(self):
        code = ("import sys, quillon\n"
                "model = quillon.Model(sys.argv[1])\n"
                "print('ready', flush=True)\n"
                "try:\n"
                "    model.transcribe_file(sys.argv[2])\n"
                "except KeyboardInterrupt:\n"
                "    print('interrupted', flush=True)\n")
        with tempfile.TemporaryDirectory() as tmp:
            pid_file = os.path.join(tmp, "pid")
            notes = os.path.join(tmp, "notes.txt")
            with open(notes, "w") as f:
                f.write("not audio\n")
            fake_ffmpeg(tmp, "echo $$ > %s.tmp && mv %s.tmp %s\nexec sleep 60\n" % (pid_file, pid_file, pid_file))
            child = self.start(code, DIGITS, notes, path=tmp)
            for _ in range(200):
                if os.path.exists(pid_file):
                    break
                time.sleep(0.05)
            with open(pid_file) as f:
                ffmpeg_pid = int(f.read())
            self.interrupt(child)
            child.communicate(timeout=60)
            self.assertEqual(child.returncode, 0)
            with self.assertRaises(ProcessLookupError, msg="ffmpeg still runs"):
                os.kill(ffmpeg_pid, 0)


@needs_models
class AtExit(unittest.TestCase):
    def test_exit_handlers_that_run_after_the_packages_can_still_call(self):
        # Handlers run last-registered first: this one comes after the package's,
        # which keeps other threads from calling during the teardown.
        code = ("import atexit, math, sys\n"
                "def last():\n"
                "    print(model.transcribe([0.1, -0.1] * 8000)['language'], flush=True)\n"
                "    model.close()\n"
                "    print(model.is_current, flush=True)\n"
                "atexit.register(last)\n"
                "import quillon\n"
                "model = quillon.Model(sys.argv[1])\n")
        out = subprocess.run([sys.executable, "-c", code, TINY], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr[-2000:])
        self.assertEqual(out.stdout.split("\n")[1:], ["False", ""], out.stdout)


def _transcribe_in_worker(samples):
    return _forked_model.transcribe(samples, "auto")


@needs_models
class ForkedWorkers(unittest.TestCase):
    """multiprocessing with the fork start method, after the parent has transcribed."""

    def test_workers_transcribe_like_the_parent(self):
        global _forked_model
        with quillon.Model(TINY) as model:
            _forked_model = model
            expected = model.transcribe(TONE, "auto")
            with multiprocessing.get_context("fork").Pool(2) as pool:
                got = pool.map_async(_transcribe_in_worker, [TONE] * 4).get(timeout=120)
            self.assertEqual(got, [expected] * 4)
            self.assertEqual(model.transcribe(TONE, "auto"), expected, "the parent goes on as before")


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


class FindingTheLibrary(unittest.TestCase):
    """Each case runs in a fresh interpreter, as the library is opened once per process."""

    def run_python(self, package_parent, env_changes, code):
        return run_python(package_parent, env_changes, code)

    def test_search_order(self):
        built = built_library(self)
        ok = "ok %s " % built_version(self)
        report = ("import quillon\n"
                  "try:\n"
                  "    print('ok', quillon.version(), quillon._library()._name)\n"
                  "except quillon.QuillonError as e:\n"
                  "    print('error', e.message)\n")
        with tempfile.TemporaryDirectory() as tmp:
            bare = Path(tmp, "bare")
            beside = Path(tmp, "beside")
            shutil.copytree(PACKAGE_DIR, bare / "quillon")
            shutil.copytree(PACKAGE_DIR, beside / "quillon")
            os.symlink(os.path.realpath(built), beside / "quillon" / "libquillon.so.1")
            bogus = os.path.join(tmp, "missing", "libquillon.so")
            cases = [
                ("bogus QUILLON_LIBRARY", beside, {"QUILLON_LIBRARY": bogus},
                 "error cannot load the Quillon library from QUILLON_LIBRARY=" + bogus),
                ("QUILLON_LIBRARY wins", beside, {"QUILLON_LIBRARY": built}, ok + built),
                ("next to the package", beside, {}, ok + str(beside / "quillon" / "libquillon.so.1")),
                ("system library path", bare, {"LD_LIBRARY_PATH": os.path.dirname(built)},
                 ok + "libquillon.so.1"),
            ]
            import ctypes.util
            if ctypes.util.find_library("quillon") is None:
                cases.append(("nowhere", bare, {}, "error cannot find the Quillon library"))
            for name, parent, env, expected in cases:
                with self.subTest(case=name):
                    out = self.run_python(parent, env, report)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertTrue(out.stdout.startswith(expected), out.stdout)

    def test_import_needs_no_library(self):
        out = self.run_python(PACKAGE_DIR.parent, {"QUILLON_LIBRARY": "/nonexistent/libquillon.so"},
                              "import quillon; print(quillon.Model.__name__)")
        self.assertEqual((out.returncode, out.stdout), (0, "Model\n"), out.stderr)


class DefaultModel(unittest.TestCase):
    """Model() without a path, in copies of the package laid out as the wheel has them."""

    def test_the_bundled_model_or_a_message_naming_where_it_was_looked_for(self):
        built = built_library(self)
        ok = "ok %s " % built_version(self)
        report = ("import quillon\n"
                  "try:\n"
                  "    model = quillon.Model()\n"
                  "    print(model.path)\n"
                  "    print(repr(model.transcribe_file(%r)['text_full']))\n"
                  "except quillon.QuillonError as e:\n"
                  "    print('error', e.message)\n") % str(TOP / "samples" / "en-90482.wav")
        with tempfile.TemporaryDirectory() as tmp:
            for layout in ("bundled", "bare"):
                package = Path(tmp, layout, "quillon")
                shutil.copytree(PACKAGE_DIR, package)
                os.symlink(os.path.realpath(built), package / "libquillon.so.1")
            model = Path(tmp, "bundled", "quillon", "ggml-quillon-digits.bin")
            os.symlink(TOP / "models" / "ggml-quillon-digits.bin", model)
            missing = Path(tmp, "bare", "quillon", "ggml-quillon-digits.bin")
            cases = [
                ("bundled", "%s\n' nine zero four eight two'\n" % model),
                ("bare", "error no model path given, and this copy of the package has no bundled "
                         "model (%s): pass the path of a whisper.cpp model file\n" % missing),
            ]
            for layout, expected in cases:
                with self.subTest(layout=layout):
                    out = run_python(Path(tmp, layout), {"QUILLON_THREADS": "2"}, report)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertEqual(out.stdout, expected)


if __name__ == "__main__":
    unittest.main()
