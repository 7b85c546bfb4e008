"""Where the package finds the library and the default model."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path

from support import TOP, PACKAGE_DIR, built_library, built_version, run_python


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
