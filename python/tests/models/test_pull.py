"""Pulls through the hub's client against a small hub of the test's own on 127.0.0.1:
the ready file whisper.cpp's repository refuses, the checkpoint checked against what
the hub states for each file, the manifest, quantized names, and the failures (a
checksum that does not match, a cut download, a hub that does not answer).

The converter and quillon-quantize are stand-ins that copy the generated test model:
what is tested here is the order and the checks around them, not what they write.
"""

import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

import quillon

PACKAGE_PARENT = str(Path(quillon.__file__).resolve().parents[1])
TEST_MODEL = os.path.join(os.environ.get("QUILLON_TEST_MODELS", ""), "test-tiny.bin")
REVISION = "0123456789abcdef0123456789abcdef01234567"
READY = "/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin"

# quillon-models with a converter that checks the checkpoint folder and writes the test model
DRIVER = r"""
import os, shutil, sys, time, types
def convert(checkpoint, output, weight_type="f16"):
    assert sorted(os.listdir(checkpoint)) == ["config.json", "model.safetensors", "vocab.json"], checkpoint
    with open(os.environ["CONVERT_LOG"], "a") as log:
        log.write(checkpoint + "\n")
    time.sleep(float(os.environ.get("CONVERT_SECONDS", "0")))
    shutil.copyfile(os.environ["TEST_MODEL"], output)
sys.modules["quillon.models._convert"] = types.SimpleNamespace(convert=convert)
from quillon.models.cli import main
sys.exit(main(sys.argv[1:]))
"""


def git_blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class FakeHub(http.server.ThreadingHTTPServer):
    """openai/whisper-tiny as the hub serves it (the answers its client reads), and a
    refusal for whisper.cpp's repository; every request is kept in asked."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _Answer)
        self.asked = []
        self.ready = None  # the bytes of a ready file to serve, else 403
        weights = b"\0" * 4096
        self.files = {
            # name: (bytes served, what the hub states: (etag, lfs), bytes it sends of them)
            "config.json": b'{"model_type": "whisper"}',
            "vocab.json": b'{"!": 0}',
            "model.safetensors": weights,
            "README.md": b"not wanted",
        }
        self.stated = {name: git_blob_id(data) for name, data in self.files.items()}
        self.stated["model.safetensors"] = hashlib.sha256(weights).hexdigest()
        self.cut = None


class _Answer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self._answer(body=False)

    def do_GET(self):
        self._answer(body=True)

    def _send(self, status, data=b"", headers=(), body=True, length=None):
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            self.wfile.write(data[:length])
        if length is not None:
            self.close_connection = True

    def _answer(self, body):
        hub = self.server
        hub.asked.append((self.command, self.path))
        if self.path == READY:
            if hub.ready is None:
                return self._send(403, b"forbidden", body=body)
            return self._send(200, hub.ready, [("ETag", '"%s"' % git_blob_id(hub.ready)),
                                               ("X-Repo-Commit", REVISION)], body)
        if self.path == "/api/models/openai/whisper-tiny":
            info = {"id": "openai/whisper-tiny", "sha": REVISION,
                    "siblings": [{"rfilename": name} for name in hub.files]}
            return self._send(200, json.dumps(info).encode(), [("Content-Type", "application/json")], body)
        prefix = "/openai/whisper-tiny/resolve/%s/" % REVISION
        name = self.path[len(prefix):] if self.path.startswith(prefix) else None
        if name not in hub.files:
            return self._send(404, b"not found", body=body)
        data = hub.files[name]
        headers = [("X-Repo-Commit", REVISION), ("ETag", '"%s"' % hub.stated[name])]
        if name.endswith(".safetensors"):
            headers += [("X-Linked-Etag", '"%s"' % hub.stated[name]), ("X-Linked-Size", str(len(data)))]
        self._send(200, data, headers, body, hub.cut if name == "model.safetensors" else None)


@unittest.skipUnless(os.path.isfile(TEST_MODEL), "QUILLON_TEST_MODELS has no test-tiny.bin")
class PullFromAHubOfOurOwn(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillon-pull-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cache = os.path.join(self.dir, "models")
        self.hub = FakeHub()
        thread = threading.Thread(target=self.hub.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(self.hub.server_close)
        self.addCleanup(self.hub.shutdown)
        self.endpoint = "http://127.0.0.1:%d" % self.hub.server_address[1]
        self.converted = os.path.join(self.dir, "converted.log")

    def conversions(self):
        return len(Path(self.converted).read_text().splitlines()) if os.path.exists(self.converted) else 0

    def quantizer(self, script):
        path = os.path.join(self.dir, "quillon-quantize")
        Path(path).write_text("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)
        return path

    def start(self, *args, endpoint=None, quantizer='cp "$1" "$2"\n', convert_seconds=0):
        env = {k: v for k, v in os.environ.items() if k != "HF_HUB_OFFLINE"}
        env.update(PYTHONPATH=PACKAGE_PARENT, QUILLON_MODELS_DIR=self.cache, TEST_MODEL=TEST_MODEL,
                   HF_ENDPOINT=endpoint or self.endpoint, HF_HOME=os.path.join(self.dir, "hf"),
                   HF_HUB_DISABLE_XET="1", QUILLON_QUANTIZE=self.quantizer(quantizer),
                   CONVERT_SECONDS=str(convert_seconds), CONVERT_LOG=self.converted)
        return subprocess.Popen([sys.executable, "-c", DRIVER] + list(args), env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def pull(self, *args, **options):
        started = time.monotonic()
        run = self.start(*args, **options)
        try:
            out, err = run.communicate(timeout=120)
        finally:
            run.kill()
        return run.returncode, out, err, time.monotonic() - started

    def manifest(self, name):
        return json.loads(Path(self.cache, name + ".json").read_text())

    def left_in_cache(self):
        return sorted(e for e in os.listdir(self.cache) if not e.endswith(".lock")) if os.path.isdir(self.cache) else []

    def test_pull_converts_the_checked_checkpoint_and_records_it(self):
        status, out, err, _ = self.pull("pull", "tiny", "tiny-q8_0")
        model = os.path.join(self.cache, "ggml-tiny.bin")
        self.assertEqual((status, out), (0, "tiny  %s\ntiny-q8_0  %s\n" % (model, model[:-4] + "-q8_0.bin")), err)
        self.assertEqual(self.hub.asked.count(("HEAD", READY)), 1)
        self.assertNotIn(("GET", READY), self.hub.asked)
        tiny = self.manifest("tiny")
        sha = hashlib.sha256(Path(TEST_MODEL).read_bytes()).hexdigest()
        self.assertEqual({k: tiny[k] for k in ("name", "file", "size", "sha256")},
                         {"name": "tiny", "file": "ggml-tiny.bin", "size": os.path.getsize(TEST_MODEL), "sha256": sha})
        checkpoint = tiny["source"]["checkpoint"]
        self.assertEqual((checkpoint["repo"], checkpoint["revision"]), ("openai/whisper-tiny", REVISION))
        self.assertEqual({f["file"]: f["sha256"] for f in checkpoint["files"]},
                         {n: hashlib.sha256(self.hub.files[n]).hexdigest()
                          for n in ("config.json", "vocab.json", "model.safetensors")})
        self.assertEqual(tiny["made_by"]["name"], "quillon.models")
        self.assertEqual(self.manifest("tiny-q8_0")["source"],
                         {"quantized_from": {"name": "tiny", "sha256": sha}, "weight_type": "q8_0"})
        self.assertEqual(self.left_in_cache(), ["ggml-tiny-q8_0.bin", "ggml-tiny.bin", "tiny-q8_0.json", "tiny.json"])
        # pulled once: a second pull asks nothing of the hub
        asked = len(self.hub.asked)
        self.assertEqual(self.pull("pull", "tiny")[0], 0)
        self.assertEqual(len(self.hub.asked), asked)

    def test_two_pulls_at_once_take_turns(self):
        runs = [self.start("pull", "tiny", convert_seconds=1) for _ in range(2)]
        for run in runs:
            self.addCleanup(run.kill)
        said = [run.communicate(timeout=120) + (run.returncode,) for run in runs]
        expected = "tiny  %s\n" % os.path.join(self.cache, "ggml-tiny.bin")
        self.assertEqual([(out, status) for out, _, status in said], [(expected, 0)] * 2, said)
        self.assertEqual(self.conversions(), 1)
        self.assertEqual(self.left_in_cache(), ["ggml-tiny.bin", "tiny.json"])

    def test_a_ready_file_that_is_not_the_published_one_is_not_used(self):
        self.hub.ready = b"not whisper.cpp's file"
        status, _, err, _ = self.pull("pull", "tiny")
        self.assertEqual(status, 0, err)
        self.assertIn("has SHA-1 %s, not the published bd577a113a864445d4c299885e0cb97d4ba92b5f: converting "
                      "openai's checkpoint instead" % hashlib.sha1(self.hub.ready).hexdigest(), err)
        self.assertIn("checkpoint", self.manifest("tiny")["source"])

    def test_failures_leave_nothing_in_the_cache(self):
        def wrong_checksum():
            self.hub.stated["model.safetensors"] = "f" * 64

        def cut():
            self.hub.cut = 1000

        nowhere = "http://127.0.0.1:9"  # nothing listens there
        cases = [
            # what | set up | command | hub | what it says | within seconds
            ("the checkpoint does not match the hub", wrong_checksum, ["pull", "tiny"], None,
             "quillon-models: openai/whisper-tiny/model.safetensors does not match the hub: its checksum is ", 60),
            ("a cut download", cut, ["pull", "tiny"], None,
             "quillon-models: cannot download openai/whisper-tiny/model.safetensors from the hub at ", 60),
            ("the quantizer refuses", None, ["pull", "tiny-q4_k"], None,
             "quillon-models: quillon-quantize: q4_k needs rows of 256\n", 60),
            ("no hub answers", None, ["pull", "base"], nowhere,
             "quillon-models: cannot download ggerganov/whisper.cpp/ggml-base.bin from the hub at " + nowhere, 10),
            ("no hub answers a host's path", None, ["path", "base"], nowhere,
             "quillon-models: model base is not pulled, and the hub cannot be reached (cannot download "
             "ggerganov/whisper.cpp/ggml-base.bin from the hub at %s: " % nowhere, 10),
        ]
        for what, set_up, command, endpoint, message, seconds in cases:
            with self.subTest(what):
                self.hub.cut = None
                if set_up:
                    set_up()
                shutil.rmtree(self.cache, True)
                shutil.rmtree(os.path.join(self.dir, "hf"), True)
                status, out, err, took = self.pull(
                    *command, endpoint=endpoint,
                    quantizer="echo 'quillon-quantize: q4_k needs rows of 256' >&2; exit 1\n")
                self.assertEqual((status, out), (1, ""), err)
                # the last line is ours; the hub's client may say what it retried before it
                self.assertTrue(err.splitlines()[-1].startswith(message.rstrip("\n")), err)
                if command[0] == "path":
                    self.assertTrue(err.endswith("): quillon-models pull %s\n" % command[1]), err)
                self.assertNotIn("Traceback", err)
                self.assertLess(took, seconds)
                kept = ["ggml-tiny.bin", "tiny.json"] if "quantizer" in what else []
                self.assertEqual(self.left_in_cache(), kept)
                self.hub.stated["model.safetensors"] = hashlib.sha256(self.hub.files["model.safetensors"]).hexdigest()


if __name__ == "__main__":
    unittest.main()
