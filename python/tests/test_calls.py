"""The library through the package: loading, transcribing, their errors."""

import array
import ctypes
import math
import os
import struct
import tempfile
import unittest
from pathlib import Path

import quillon

try:
    import numpy
except ImportError:
    numpy = None

from support import (
    MODELS,
    TINY,
    HELLO,
    BAD_ARGS,
    TONE,
    needs_models,
    with_sample,
    assert_result_document,
    built_version,
)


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


if __name__ == "__main__":
    unittest.main()
