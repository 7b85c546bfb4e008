"""Models by name over a planted cache folder: finding, checking, refusing and removing
pulled models, quillon-models and Model(NAME), all without the network.

The planted model is the generated test model (QUILLON_TEST_MODELS) under a real name,
with a manifest written here; the hub's client and numpy are made unimportable wherever
the answer must come from the cache alone.
"""

import hashlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

import quillon
from quillon import models

PACKAGE_PARENT = str(Path(quillon.__file__).resolve().parents[1])
TEST_MODEL = os.path.join(os.environ.get("QUILLON_TEST_MODELS", ""), "test-tiny.bin")
# nothing listens there: a test that reached for the hub would fail at once, not hang
NO_HUB = "http://127.0.0.1:9"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def blocked_imports(folder):
    """A folder that, first on sys.path, makes these packages fail to import."""
    for name in ("huggingface_hub", "numpy"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
        with open(os.path.join(folder, name, "__init__.py"), "w") as f:
            f.write("raise ImportError('%s is blocked by the test')\n" % name)
    return folder


@unittest.skipUnless(os.path.isfile(TEST_MODEL), "QUILLON_TEST_MODELS has no test-tiny.bin")
class PlantedCache(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillon-models-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cache = os.path.join(self.dir, "cache")
        self.blocked = blocked_imports(os.path.join(self.dir, "blocked"))
        env = {"QUILLON_MODELS_DIR": self.cache, "HF_ENDPOINT": NO_HUB}
        patch = mock.patch.dict(os.environ, env)
        patch.start()
        self.addCleanup(patch.stop)

    def plant(self, name, manifest=True, sha=None):
        os.makedirs(self.cache, exist_ok=True)
        path = os.path.join(self.cache, "ggml-%s.bin" % name)
        shutil.copyfile(TEST_MODEL, path)
        if manifest:
            with open(os.path.join(self.cache, "%s.json" % name), "w") as f:
                json.dump({"name": name, "file": os.path.basename(path), "size": os.path.getsize(path),
                           "sha256": sha or sha256(path), "source": {"planted": True}}, f)
        return path

    def leftover(self, name):
        os.makedirs(self.cache, exist_ok=True)
        path = os.path.join(self.cache, ".ggml-%s.bin.x1y2z3.part" % name)
        shutil.copyfile(TEST_MODEL, path)
        return path

    def cli(self, *args, offline=True, blocked=True):
        """quillon-models, by default with the hub's client and numpy unimportable: (status, out, err)."""
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([self.blocked] * blocked + [PACKAGE_PARENT]))
        if offline:
            env["HF_HUB_OFFLINE"] = "1"
        started = time.monotonic()
        done = subprocess.run([sys.executable, "-m", "quillon.models.cli"] + list(args), env=env,
                              capture_output=True, text=True, timeout=60)
        self.assertLess(time.monotonic() - started, 30, "a cache answer took long: %s" % done.stderr)
        return done.returncode, done.stdout, done.stderr

    def test_path_and_list_answer_from_the_cache_alone(self):
        fine = self.plant("tiny")
        self.plant("base", sha="0" * 64)
        self.plant("small", manifest=False)
        self.leftover("tiny.en")
        os.makedirs(self.cache, exist_ok=True)
        Path(self.cache, "medium.json").write_text("{}")  # a manifest whose pull did not finish
        refused = "; quillon-models remove %s, then quillon-models pull %s\n"
        cases = [
            # what | arguments | status | stdout | stderr starts with, ends with
            ("a pulled model", ["path", "tiny"], 0, fine + "\n", ""),
            ("a pulled model, --no-download", ["path", "--no-download", "tiny"], 0, fine + "\n", ""),
            ("online too, never asking the hub", ["path", "tiny"], 0, fine + "\n", ""),
            ("SHA-256 mismatch", ["path", "base"], 1, "",
             ("quillon-models: model base is refused: the SHA-256 of ", refused % ("base", "base"))),
            ("no manifest", ["path", "small"], 1, "",
             ("quillon-models: model small is refused: ", "has no manifest %s to check it against"
              % os.path.join(self.cache, "small.json") + refused % ("small", "small"))),
            ("only a temporary file", ["path", "--no-download", "tiny.en"], 1, "",
             ("quillon-models: model tiny.en is not pulled: quillon-models pull tiny.en (an interrupted",
              "")),
            ("a manifest alone", ["path", "--no-download", "medium"], 1, "",
             ("quillon-models: model medium is not pulled: quillon-models pull medium\n", "")),
            ("missing, offline", ["path", "large-v3"], 1, "",
             ("quillon-models: model large-v3 is not pulled, and HF_HUB_OFFLINE=1 keeps the hub out "
              "of reach: quillon-models pull large-v3\n", "")),
            ("missing, pulled offline", ["pull", "tiny", "base.en"], 1, "tiny  %s\n" % fine,
             ("quillon-models: model base.en is not pulled, and HF_HUB_OFFLINE=1", "")),
            ("missing, --no-download, online", ["path", "--no-download", "base.en"], 1, "",
             ("quillon-models: model base.en is not pulled: quillon-models pull base.en\n", "")),
            ("unknown name", ["path", "huge"], 1, "",
             ("quillon-models: unknown model name 'huge': use one of tiny, tiny.en, base, ",
              "each also with a suffix -q4_0, -q4_1, -q5_0, -q5_1, -q8_0, -q2_k, -q3_k, -q4_k, -q5_k, "
              "-q6_k (e.g. tiny-q8_0), or the path of a model file\n")),
            ("a pull online needs the extra", ["pull", "base.en"], 1, "",
             ("quillon-models: pulling a model needs the hub's client and numpy (",
              "): pip install 'quillon[models]'\n")),
            ("no command", [], 2, "", ("usage: quillon-models", "")),
            ("unknown type to convert", ["convert", "a", "b", "--type", "q9"], 2, "", ("usage:", "")),
        ]
        for what, args, status, stdout, stderr in cases:
            with self.subTest(what):
                got = self.cli(*args, offline="online" not in what)
                self.assertEqual(got[:2], (status, stdout), got[2])
                if stderr:
                    self.assertTrue(got[2].startswith(stderr[0]) and got[2].endswith(stderr[1]), got[2])
                else:
                    self.assertEqual(got[2], "")
        listed = self.cli("list")
        self.assertEqual(listed[0], 0, listed[2])
        self.assertEqual([line.split()[0] for line in listed[1].splitlines()], ["base", "small", "tiny"])
        available = self.cli("list", "--available")[1].splitlines()
        self.assertEqual(len(available), len(models.all_names()))
        self.assertIn("tiny.en", [line.split()[0] for line in available if line.endswith("not pulled")])

    @unittest.skipUnless(os.path.isfile(os.environ.get("QUILLON_QUANTIZE", "")),
                         "QUILLON_QUANTIZE does not name the built quillon-quantize")
    def test_a_quantized_name_of_a_pulled_model_is_made_offline(self):
        tiny = self.plant("tiny")
        cases = [
            # name | status | stdout | the start of stderr
            ("tiny-q8_0", 0, "tiny-q8_0  %s\n" % os.path.join(self.cache, "ggml-tiny-q8_0.bin"), ""),
            ("tiny-q4_k", 1, "", "quillon-models: quillon-quantize: q4_k stores rows in blocks of 256 values"),
            ("base-q8_0", 1, "", "quillon-models: model base-q8_0 is not pulled, and HF_HUB_OFFLINE=1 keeps"),
        ]
        for name, status, stdout, said in cases:
            with self.subTest(name):
                got = self.cli("pull", name)
                self.assertEqual(got[:2], (status, stdout), got[2])
                self.assertTrue(got[2].startswith(said), got[2])
        self.assertEqual(json.loads(Path(self.cache, "tiny-q8_0.json").read_text())["source"],
                         {"quantized_from": {"name": "tiny", "sha256": sha256(tiny)}, "weight_type": "q8_0"})
        self.assertEqual(sorted(e for e in os.listdir(self.cache) if not e.startswith(".")),
                         ["ggml-tiny-q8_0.bin", "ggml-tiny.bin", "tiny-q8_0.json", "tiny.json"])
        with quillon.Model("tiny-q8_0", download=False) as model:
            self.assertEqual(model.transcribe([0.0] * 16000)["segments"][0]["start"], 0.0)

    def test_convert_says_what_it_needs_and_leaves_no_output(self):
        empty = os.path.join(self.dir, "empty")
        os.mkdir(empty)
        output = os.path.join(self.dir, "out", "ggml-mine.bin")
        os.mkdir(os.path.dirname(output))
        cases = [
            # the extra installed | what it says
            (False, "quillon-models: converting needs numpy (numpy is blocked by the test): "
                    "pip install 'quillon[models]'\n"),
            (True, "quillon-models: %s: not a checkpoint folder" % empty),
        ]
        for extra, said in cases:
            with self.subTest(extra=extra):
                if extra and importlib.util.find_spec("numpy") is None:
                    self.skipTest("no numpy here")
                status, out, err = self.cli("convert", empty, output, blocked=not extra)
                self.assertEqual((status, out), (1, ""), err)
                self.assertTrue(err.startswith(said), err)
                self.assertEqual(os.listdir(os.path.dirname(output)), [])

    def test_remove_takes_the_model_its_manifest_and_leftovers(self):
        self.plant("tiny")
        self.leftover("tiny")
        self.plant("base")
        self.assertEqual(self.cli("remove", "tiny")[:2], (0, ""))
        self.assertEqual(sorted(e for e in os.listdir(self.cache) if not e.endswith(".lock")),
                         ["base.json", "ggml-base.bin"])
        self.assertEqual(self.cli("remove", "tiny"), (1, "", "quillon-models: model tiny is not pulled\n"))
        self.assertEqual(self.cli("remove", "nope")[0], 1)

    def test_model_by_name_loads_the_checked_file(self):
        path = self.plant("tiny")
        with quillon.Model("tiny") as model:
            self.assertEqual(model.path, path)
            self.assertEqual(model.transcribe([0.0] * 16000)["segments"][0]["start"], 0.0)
        with quillon.Model("tiny", download=False) as model:
            self.assertEqual(model.path, path)
        with quillon.Model(path) as model:  # a path, as ever
            self.assertEqual(model.path, path)
        cases = [
            # argument | download | what it raises
            ("base", False, "model base is not pulled: quillon-models pull base"),
            ("huge", True, "unknown model name 'huge': use one of tiny, "),
        ]
        for name, download, message in cases:
            with self.subTest(name):
                with mock.patch.dict(os.environ, {"HF_HUB_OFFLINE": "1"}):
                    with self.assertRaises(quillon.QuillonError) as raised:
                        quillon.Model(name, download=download)
                self.assertTrue(raised.exception.message.startswith(message), raised.exception.message)
        with mock.patch.dict(os.environ, {"HF_HUB_OFFLINE": "1"}):
            with self.assertRaisesRegex(quillon.QuillonError, "HF_HUB_OFFLINE=1 .*quillon-models pull base$"):
                quillon.Model("base")
        # the file refused by its manifest is never handed to the library
        Path(self.cache, "tiny.json").write_text(json.dumps({"sha256": "1" * 64}))
        with self.assertRaisesRegex(quillon.QuillonError, "model tiny is refused: the SHA-256"):
            quillon.Model("tiny")

    def test_cache_folder(self):
        cases = [
            # QUILLON_MODELS_DIR | XDG_CACHE_HOME | HOME | folder
            ("/m", "/x", "/h", "/m"),
            ("", "/x", "/h", "/x/quillon/models"),
            ("", "", "/h", "/h/.cache/quillon/models"),
        ]
        for models_dir, xdg, home, folder in cases:
            with self.subTest(folder):
                env = {"QUILLON_MODELS_DIR": models_dir, "XDG_CACHE_HOME": xdg, "HOME": home}
                with mock.patch.dict(os.environ, env):
                    self.assertEqual(models.models_dir(), folder)


class NameOrPath(unittest.TestCase):
    def test_is_a_name(self):
        folder = tempfile.mkdtemp(prefix="quillon-names-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        Path(folder, "tiny").write_bytes(b"")
        os.mkdir(os.path.join(folder, "base"))
        cases = [
            # argument | a name
            ("tiny.en", True),
            ("large-v3-turbo-q5_0", True),
            ("no-such-model", True),  # a name, which then fails as an unknown one
            ("models/tiny", False),
            ("ggml-tiny.bin", False),
            ("/abs/tiny", False),
            ("", False),
            (b"tiny", False),
            (Path("tiny"), False),
            ("tiny (an existing file here)", False),
            ("base (an existing folder here)", True),
        ]
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(folder)
        for argument, expected in cases:
            with self.subTest(argument):
                name = argument.split(" (")[0] if isinstance(argument, str) else argument
                self.assertEqual(models.is_name(name), expected)

    def test_names_and_what_they_are_made_from(self):
        cases = [
            ("tiny", "openai/whisper-tiny", None),
            ("tiny.en-q8_0", "openai/whisper-tiny.en", "q8_0"),
            ("large-v3-turbo", "openai/whisper-large-v3-turbo", None),
            ("large-v3-turbo-q4_k", "openai/whisper-large-v3-turbo", "q4_k"),
        ]
        for name, repo, quantized in cases:
            with self.subTest(name):
                parsed = models.parse(name)
                self.assertEqual((parsed.hub_repo, parsed.quantized), (repo, quantized))
        self.assertEqual(len(models.all_names()), 12 * 11)
        for bad in ("tiny-q9_0", "large", "tiny-", "-q8_0", "Tiny"):
            with self.subTest(bad):
                self.assertRaises(quillon.QuillonError, models.parse, bad)


if __name__ == "__main__":
    unittest.main()
