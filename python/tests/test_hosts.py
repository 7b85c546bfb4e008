"""The package inside its host: one model per process, other threads, fork, asyncio, Ctrl-C, exit, forked workers."""

import asyncio
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import quillon

from support import (
    TINY,
    BAD,
    HELLO,
    EN371,
    DIGITS,
    TONE,
    needs_models,
    needs_digits,
    wav_samples,
    assert_result_document,
    fake_ffmpeg,
)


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


if __name__ == "__main__":
    unittest.main()
