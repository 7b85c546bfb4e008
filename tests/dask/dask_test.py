#!/usr/bin/python3
"""quillon.dask and quillon-dask on Dask's distributed scheduler, against the tool.

usage: dask_test.py CASE   (a TestCase of this file; ctest runs each as a test of its own)

The environment names the tool (QUILLON_TOOL), the library (QUILLON_LIBRARY) and the
digits model (QUILLON_DIGITS_MODEL). Every scheduler, worker and command runs on
127.0.0.1, under support.py's supervisor, which kills them all however the case ends.
"""
import glob
import json
import os
import re
import signal
import subprocess
import time
import unittest

import support
from support import MODEL, PYTHON, SAMPLES, THREADS, scratch

WORKER_DIED = "worker died while transcribing (%d attempts)"


def quillon_dask(*args):
    return [PYTHON, "-m", "quillon.dask"] + list(args)


def run_quillon_dask(args, seconds=120, env=None):
    proc = subprocess.run(quillon_dask(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=env or support.worker_env(), timeout=seconds)
    return proc.stdout, proc.returncode, proc.stderr.decode("utf-8", "replace")


def batch(client, files, seconds=60, on_each=None, **options):
    import quillon.dask
    return support.collect_in_time(
        quillon.dask.transcribe_batch(client, files, model=MODEL, threads=int(THREADS), **options),
        seconds, on_each)


def json_line(doc):
    import quillon.dask
    return quillon.dask.json_line(doc).rstrip("\n")


def count_lines(path):
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        return len(f.readlines())


def media_folder(name):
    folder = os.path.join(scratch(), name)
    os.makedirs(folder, exist_ok=True)
    return folder


class LocalClusterMatchesTheTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        folder = media_folder("media")
        cls.bad = support.make_not_audio(folder)
        # the long recordings would only time the speech library, at one thread a worker
        cls.files = sorted(set(glob.glob(os.path.join(SAMPLES, "*.wav"))) -
                           set(glob.glob(os.path.join(SAMPLES, "*-long.wav")))) + [
            support.make_mp3("en-90482.wav", folder), cls.bad]
        cls.expected = support.tool_lines(cls.files)
        cls.cluster, cls.client = support.local_cluster()

    @classmethod
    def tearDownClass(cls):
        support.close_quietly(cls.client, cls.cluster)

    def test_documents_in_input_order_as_the_tool_prints_them(self):
        for send_bytes in (False, True):
            with self.subTest(send_bytes=send_bytes):
                results = batch(self.client, self.files, send_bytes=send_bytes)
                self.assertEqual([doc.get("file") for doc in results], self.files)
                for doc in results:
                    if doc["file"] == self.bad:
                        self.assertEqual(sorted(doc), ["error", "file"])
                        self.assertIsInstance(doc["error"], str)
                        self.assertTrue(doc["error"])
                        continue
                    self.assertEqual(json_line(doc), self.expected[doc["file"]])
                # the reason itself is the Python package's (the ffmpeg program's words), not
                # the tool's (FFmpeg's libraries'): the line says which file failed, and that it did
                self.assertEqual(without_reasons(json_line(results[-1])), without_reasons(self.expected[self.bad]))

    def test_longest_submitted_first_and_yielded_in_input_order(self):
        folder = media_folder("lengths")
        # shortest first in input order, so that the longest-first order is its reverse
        files = [support.make_repeated("en-371.wav", times, folder, ext)
                 for times, ext in ((1, "wav"), (2, "wav"), (3, "mp3"), (4, "wav"))]
        expected = support.tool_lines(files)
        opens = support.OpenCounter(folder)
        self.addCleanup(opens.close)
        results = batch(self.client, files)
        self.assertEqual([json_line(doc) for doc in results], [expected[f] for f in files])
        # the client reads each file's header first; a worker's first open starts its task
        order = opens.order()
        started = []
        for k, path in enumerate(order):
            if path in order[:k] and path not in started:
                started.append(path)
        self.assertEqual(sorted(started), sorted(files))
        # two workers: the two longest start at once, the others only as those end
        self.assertEqual(set(started[:2]), {files[3], files[2]}, started)

    def test_lengths_from_headers_without_decoding(self):
        from quillon.dask import _order
        folder = media_folder("lengths")
        one = support.make_repeated("en-371.wav", 1, folder)
        seconds = (os.path.getsize(one) - 44) / 32000
        text = support.make_not_audio(folder, "text.mp3")
        cases = [
            ("WAV, its data chunk", support.make_repeated("en-371.wav", 2, folder), 2 * seconds),
            ("MP3, ffprobe's duration", support.make_repeated("en-371.wav", 3, folder, "mp3"), 3 * seconds),
            ("not audio: its size", text, os.path.getsize(text) / 16000),
            ("standard input: unknown, first", "-", float("inf")),
            ("only the workers see it: unknown, first", os.path.join(folder, "absent.wav"), float("inf")),
        ]
        for what, path, want in cases:
            with self.subTest(what):
                self.assertAlmostEqual(_order._length(path), want, delta=0.15 if want < float("inf") else 0)
        paths = [path for _, path, _ in cases]
        for window, first_probes, order in ((5, 64, [3, 4, 1, 0, 2]), (3, 64, [1, 0, 2, 3, 4]),
                                            (5, 1, [1, 0, 3, 4, 2])):
            with self.subTest(window=window, first_probes=first_probes):
                self.assertEqual(list(_order.longest_first(range(5), paths, window, first_probes)), order)


class WorkerKilledMidBatch(unittest.TestCase):
    """A worker SIGKILLed once results have come: each result once, none read again after.

    Transcriptions are counted from outside, by the opens of each input file (inotify on
    its folder): every read of a file, by the library or by ffmpeg, on any worker, opens
    it. The count taken as a result is yielded must be its final count: a file read again
    after its result arrived was recomputed after it was written. The kill may also cost
    the file the dead worker was transcribing and, at most, one it had just finished and
    not yet handed over; more means finished results were left in the workers' memory.
    """

    def setUp(self):
        folder = media_folder("batch")
        self.files = support.make_batch(folder, 16)
        self.expected = support.tool_lines(self.files)
        self.opens = support.OpenCounter(folder)
        self.addCleanup(self.opens.close)
        self.cluster, self.client = support.local_cluster()
        self.addCleanup(support.close_quietly, self.client, self.cluster)

    def test_every_result_once_and_none_recomputed_after_it_arrived(self):
        victim = support.worker_pids(self.client)[0]
        baseline = self.opens.counts()
        self.assertEqual(baseline, {}, "the tool's run is over before the batch starts")
        opens_when_yielded = {}
        killed_after = []

        def on_each(doc):
            opens_when_yielded[doc["file"]] = self.opens.counts().get(doc["file"], 0)
            if len(opens_when_yielded) == 3:
                os.kill(victim, signal.SIGKILL)
                killed_after.append(len(opens_when_yielded))

        results = batch(self.client, self.files, on_each=on_each)
        time.sleep(1.0)  # a recomputation that the end of the batch left running would show
        final = self.opens.counts()

        self.assertEqual(killed_after, [3])
        self.assertEqual([doc["file"] for doc in results], self.files)
        for doc in results:
            self.assertEqual(json_line(doc), self.expected[doc["file"]], doc["file"])
        per_transcription = min(final.values())
        self.assertGreater(per_transcription, 0)
        read_after_yield = {f: final[f] - opens_when_yielded[f] for f in self.files
                            if final[f] != opens_when_yielded[f]}
        self.assertEqual(read_after_yield, {}, "files read again after their result was yielded")
        read_again = [f for f in self.files if final[f] > per_transcription]
        self.assertLessEqual(len(read_again), 2, "recomputed: %s (opens %s)" % (read_again, final))


class FileThatKillsItsWorker(unittest.TestCase):
    """A file whose every attempt kills its worker process: its error, all others right.

    The worker that dies may still hold the result of the file it finished before, which
    Dask then computes again: that is no attempt that killed a worker, and must not cost
    the file its place (with attempts=1 it would at once).
    """

    def test_error_document_for_it_and_the_rest_of_the_batch_done(self):
        from kill_on_open import KillOnOpen

        folder = media_folder("fatal")
        fatal = support.make_mp3("en-371.wav", folder, name="kills-its-worker.mp3")
        innocent = [os.path.join(SAMPLES, name) for name in support.SHORT_SAMPLES]
        files = innocent[:3] + [fatal] + innocent[3:]
        expected = support.tool_lines(innocent)
        for allowed in (2, 1):
            with self.subTest(attempts=allowed):
                attempts_log = os.path.join(scratch(), "attempts-%d.log" % allowed)
                cluster, client = support.local_cluster()
                try:
                    client.register_worker_plugin(KillOnOpen("kills-its-worker", attempts_log))
                    results = batch(client, files, attempts=allowed)
                finally:
                    support.close_quietly(client, cluster)

                made = count_lines(attempts_log)
                self.assertEqual([doc["file"] for doc in results], files)
                self.assertIn(made, range(1, allowed + 1), "attempts at the fatal file")
                # one attempt may also be said in the singular
                said = WORKER_DIED % made
                if made == 1 and results[3].get("error") == said.replace("attempts", "attempt"):
                    said = results[3]["error"]
                self.assertEqual(results[3], {"file": fatal, "error": said})
                for doc in results[:3] + results[4:]:
                    self.assertEqual(json_line(doc), expected[doc["file"]], doc["file"])


class SchedulerAndWorkersOverTcpAndTls(unittest.TestCase):
    """`dask scheduler` and two `dask worker --preload quillon.dask` processes, as across machines."""

    @classmethod
    def setUpClass(cls):
        folder = media_folder("media")
        cls.files = [os.path.join(SAMPLES, name) for name in support.SHORT_SAMPLES[:3]] + [
            support.make_mp3("zh-2580.wav", folder)]
        cls.expected = support.tool_lines(cls.files)
        cls.tool_stdout, cls.tool_status = support.run_tool(["-f", "json"] + cls.files)

    def check_cluster(self, tls, send_bytes):
        processes = support.Processes()
        self.addCleanup(processes.kill_all)
        certificates = support.Certificates() if tls else None
        cluster = support.SeparateCluster(processes, tls=certificates)
        self.assertTrue(cluster.address.startswith("tls://127.0.0.1:" if tls else "tcp://127.0.0.1:"),
                        cluster.address)
        client = cluster.client()
        self.addCleanup(support.close_quietly, client, None)

        results = batch(client, self.files, send_bytes=send_bytes)
        self.assertEqual([json_line(doc) for doc in results], [self.expected[f] for f in self.files])

        options = ["--scheduler-file", cluster.scheduler_file, "-m", MODEL, "-t", THREADS, "-f", "json"]
        if send_bytes:
            options.append("--send-bytes")
        tls_options = certificates.options() if tls else []
        stdout, status, stderr = run_quillon_dask(tls_options + options + self.files)
        self.assertEqual((stdout.decode(), status), (self.tool_stdout.decode(), self.tool_status), stderr)
        if tls:
            # the scheduler runs pickled code from its clients: one without the certificates is refused
            env = support.worker_env(DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="5s")
            stdout, status, stderr = run_quillon_dask(options + self.files, seconds=90, env=env)
            self.assertNotEqual(status, 0, stderr)
            self.assertEqual(stdout, b"")

    def test_plain_tcp_with_shared_paths(self):
        self.check_cluster(tls=False, send_bytes=False)

    def test_tls_with_the_bytes_sent_along(self):
        self.check_cluster(tls=True, send_bytes=True)


class ResumedBatch(unittest.TestCase):
    """quillon-dask -o DIR interrupted partway, then run again with the same DIR."""

    FORMATS = "json,srt"

    @classmethod
    def setUpClass(cls):
        cls.files = support.make_batch(media_folder("resume-inputs"), 16)
        reference = media_folder("resume-tool")
        _, status = support.run_tool(["-f", cls.FORMATS] + cls.files, output_dir=reference)
        assert status == 0
        cls.reference = support.folder_contents(reference)
        cls.outputs_of = {f: [os.path.splitext(os.path.basename(f))[0] + ext for ext in (".json", ".srt")]
                          for f in cls.files}

    def test_interrupted_then_resumed(self):
        cases = [
            # how the client is stopped | signal | to its whole process group (a terminal's Ctrl-C)
            ("Ctrl-C", signal.SIGINT, True),
            ("SIGKILL of the client alone", signal.SIGKILL, False),
        ]
        for number, (name, signum, to_group) in enumerate(cases):
            with self.subTest(name):
                self.check_resume(os.path.join(scratch(), "resume-%d" % number), signum, to_group,
                                  check_sockets=number == 0)

    def test_rerun_keeps_only_outputs_made_with_the_same_model_and_options(self):
        import shutil
        files = [os.path.join(SAMPLES, name) for name in ("de-4096.wav", "en-371.wav")]
        other_model = shutil.copy(MODEL, os.path.join(scratch(), "the-same-model-elsewhere.bin"))
        folder = os.path.join(scratch(), "rerun")
        both, neither = ["de-4096", "en-371"], []
        runs = [
            # one run after the other into the same folder: options | whose outputs are made again
            ("first run", [], both),
            ("the same model and options", [], neither),
            ("--translate", ["--translate"], both),
            ("--translate again", ["--translate"], neither),
            ("-l en", ["-l", "en"], both),
            ("the model at another path", ["-l", "en", "-m", other_model], both),
            ("one output written over by the tool since", ["-l", "en", "-m", other_model], ["de-4096"]),
        ]
        for number, (name, options, made_again) in enumerate(runs):
            with self.subTest(name):
                if name.startswith("one output written over"):
                    support.run_tool(["-f", "text", files[0]], output_dir=folder)
                before = {n: os.stat(os.path.join(folder, n)).st_mtime_ns
                          for n in support.folder_contents(folder)} if os.path.isdir(folder) else {}
                stdout, status, stderr = run_quillon_dask(
                    ["--local", "1", "-m", MODEL, "-t", THREADS, "-f", "text,json", "-o", folder]
                    + options + files)
                self.assertEqual((status, stdout), (0, b""), stderr)
                tools = os.path.join(scratch(), "rerun-tool-%d" % number)
                support.run_tool(["-f", "text,json"] + options + files, output_dir=tools)
                self.assertEqual(support.folder_contents(folder), support.folder_contents(tools))
                rewritten = sorted({os.path.splitext(n)[0] for n in support.folder_contents(folder)
                                    if os.stat(os.path.join(folder, n)).st_mtime_ns != before.get(n)})
                self.assertEqual(rewritten, made_again)

    def complete_files(self, folder):
        present = set(os.listdir(folder)) if os.path.isdir(folder) else set()
        return [f for f in self.files if set(self.outputs_of[f]) <= present]

    def recorded_files(self, folder):
        """The complete files whose line in quillon-dask's record was written: one whose
        outputs the kill left without it is rightly made again."""
        try:
            with open(os.path.join(folder, support.RECORD), "rb") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        recorded = set()
        for line in lines:
            try:
                recorded.update(json.loads(line)["outputs"])
            except ValueError:
                pass  # cut short by the kill
        return [f for f in self.complete_files(folder) if set(self.outputs_of[f]) <= recorded]

    def check_resume(self, folder, signum, to_group, check_sockets):
        argv = quillon_dask("--local", "2", "-m", MODEL, "-t", THREADS, "-f", self.FORMATS, "-o", folder,
                            *self.files)
        processes = support.Processes()
        self.addCleanup(processes.kill_all)
        first = processes.start(argv, os.path.basename(folder) + ".log", own_group=True)
        support.wait_for(lambda: len(self.complete_files(folder)) >= 2 or first.poll() is not None,
                         90, "two files' outputs")
        if check_sockets:
            # the local cluster's scheduler, workers and their HTTP servers: none reachable from outside
            with self.subTest("the local cluster listens on 127.0.0.1 only"):
                listening = support.listening_addresses(support.group_members(first.pid))
                self.assertTrue(listening)
                self.assertEqual([(str(a), port) for a, port in listening if not a.is_loopback], [])
        if to_group:
            os.killpg(first.pid, signum)
        else:
            os.kill(first.pid, signum)
        try:
            first.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the interrupted run did not end within 30 s")
        support.kill(first)  # and what is left of its local cluster

        done = self.complete_files(folder)
        self.assertLess(len(done), len(self.files), "the batch ended before it was interrupted")
        left = support.folder_contents(folder)
        for name, data in left.items():
            if name in self.reference:
                self.assertEqual(data, self.reference[name], "%s written partly" % name)
        strays = set(left) - set(self.reference)
        if signum == signal.SIGINT:
            self.assertEqual(strays, set(), "left by the interrupted run")
        written = {name: os.stat(os.path.join(folder, name))
                   for f in self.recorded_files(folder) for name in self.outputs_of[f]}
        self.assertTrue(written, "no file recorded as done")

        stdout, status, stderr = run_quillon_dask(argv[3:])
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, b"")
        # the killed run's workers left their folders; finding them is no news without -v
        self.assertNotIn("stale lock", stderr)
        self.assertEqual(support.folder_contents(folder),
                         dict(self.reference, **{name: left[name] for name in strays}))
        for name, before in written.items():
            after = os.stat(os.path.join(folder, name))
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns),
                             "%s written again" % name)


def settled_listening(pid):
    """The TCP ports the process group listens on, once the same for half a second: its
    scheduler, nannies, workers and their HTTP servers."""
    members = support.group_members(pid)
    first = sorted(support.listening_addresses(members))
    time.sleep(0.5)
    again = sorted(support.listening_addresses(support.group_members(pid)))
    return again if len(members) > 1 and len(again) >= 4 and again == first else None


def accepted_without_the_run_certificates(listening):
    """The addresses among these that let in a Dask client without the run's certificates:
    a plain one, and one over TLS with certificates of its own. Either could then have
    the workers run its code as the batch's user."""
    import asyncio
    from distributed.comm import connect
    from distributed.security import Security

    foreign = Security.temporary().get_connection_args("client")

    async def attempt(address, args):
        try:
            comm = await connect(address, timeout=5, **args)
        except (OSError, asyncio.TimeoutError, ValueError):  # ValueError: TLS to a plain port
            return None
        await comm.close()
        return address

    async def every_attempt():
        return await asyncio.gather(*[
            attempt("%s://%s:%d" % (scheme, host, port), args)
            for host, port in listening for scheme, args in (("tcp", {}), ("tls", foreign))])

    return [address for address in asyncio.run(every_attempt()) if address]


WHISPER_LOG = re.compile(r"^whisper_\w+: ", re.MULTILINE)


def without_reasons(lines):
    """JSON lines with each error's reason replaced: a file the decoders cannot read is
    refused in the ffmpeg program's words on the workers and in FFmpeg's libraries' in the
    tool, while everything else in the line must be the tool's."""
    out = []
    for line in lines.splitlines(keepends=True):
        try:
            doc = json.loads(line)
        except ValueError:
            out.append(line)
            continue
        if isinstance(doc, dict) and "error" in doc:
            doc["error"] = "<reason>"
            line = json.dumps(doc, ensure_ascii=False, separators=(",", ":")) + "\n"
        out.append(line)
    return "".join(out)


class CommandLineAgainstTheTool(unittest.TestCase):
    """quillon-dask --local 2 and the tool with the same options: output, files, exit status."""

    @classmethod
    def setUpClass(cls):
        folder = media_folder("media")
        cls.good = [os.path.join(SAMPLES, name) for name in ("en-371.wav", "de-4096.wav", "zh-761.wav")] + [
            support.make_mp3("en-90482.wav", folder)]
        cls.bad = support.make_not_audio(folder)
        # a title for the terminal, a clear screen and a line feed in the names of a file
        # that is not audio and of one that is missing
        cls.escapes = support.make_not_audio(folder, "\x1b]0;owned\x07\x1b[2J\nnot-audio.mp3")
        cls.escapes_missing = os.path.join(folder, "\x1b[2Jmissing\t.wav")

    def test_same_output_and_exit_status_as_the_tool(self):
        good, bad = self.good, [self.bad]
        escaped = os.path.join(os.path.dirname(self.bad), r"\x1b]0;owned\x07\x1b[2J\nnot-audio.mp3: ")
        escaped_missing = os.path.join(os.path.dirname(self.bad), r"\x1b[2Jmissing\t.wav: No such file")
        cases = [
            # name | options and files | -o | whisper.cpp's log on stderr | lines on stderr
            ("json", ["-f", "json"] + good, False, False, []),
            ("json, verbose", ["-v", "-f", "json"] + good[:2], False, True, []),
            ("json, one fails", ["-f", "json"] + good + bad, False, None, []),
            ("text, one fails", ["-f", "text"] + bad + good, False, None, []),
            ("every format into a folder", ["-f", "srt,vtt,json,text"] + good, True, None, []),
            ("terminal escapes in names", ["-f", "json", self.escapes, self.escapes_missing] + good[:1],
             False, None, [escaped_missing, escaped]),
            ("unknown option", ["--no-such-option"] + good, False, None, []),
            ("unknown option holding escapes, as a wildcard may give", ["-\x1b[2J.wav"] + good, False, None,
             [r"unrecognized arguments: -\x1b[2J.wav"]),
            ("unknown format", ["-f", "nope"] + good, False, None, []),
            ("no threads", ["-t", "0"] + good, False, None, []),
            ("no files", [], False, None, []),
        ]
        for number, (name, args, into_folder, whisper_log, said) in enumerate(cases):
            with self.subTest(name):
                ours = os.path.join(scratch(), "cli-%d" % number) if into_folder else None
                tools = os.path.join(scratch(), "cli-tool-%d" % number) if into_folder else None
                expected_stdout, expected_status = support.run_tool(args, output_dir=tools)
                stdout, status, stderr = run_quillon_dask(
                    ["--local", "2", "-m", MODEL, "-t", THREADS] + (["-o", ours] if ours else []) + args)
                self.assertEqual((status, without_reasons(stdout.decode())),
                                 (expected_status, without_reasons(expected_stdout.decode())), stderr)
                if into_folder:
                    self.assertEqual(support.folder_contents(ours), support.folder_contents(tools))
                if whisper_log is not None:
                    self.assertEqual(bool(WHISPER_LOG.search(stderr)), whisper_log, stderr[-2000:])
                lines = stderr.splitlines()
                for each in said:
                    self.assertTrue(any(line.startswith("quillon-dask: " + each) for line in lines), stderr)
                self.assertNotIn("\x1b", stderr)

    def test_model_by_name_resolved_once_by_the_client(self):
        cache = os.path.join(scratch(), "models-cache")
        support.plant_model(cache, "tiny", MODEL)
        files = self.good[:2]
        expected_stdout, _ = support.run_tool(["-f", "json"] + files)
        cases = [
            # name | exit status | stdout | the start of the last line on stderr
            ("tiny", 0, expected_stdout.decode(), None),
            ("base.en", 1, "", "quillon-dask: model base.en is not pulled, and HF_HUB_OFFLINE=1 keeps "
                               "the hub out of reach: quillon-models pull base.en"),
        ]
        for name, expected_status, expected_out, said in cases:
            with self.subTest(name):
                env = support.worker_env(QUILLON_MODELS_DIR=cache, HF_HUB_OFFLINE="1")
                stdout, status, stderr = run_quillon_dask(
                    ["--local", "1", "-m", name, "-t", THREADS, "-f", "json"] + files, env=env)
                self.assertEqual((status, without_reasons(stdout.decode())),
                                 (expected_status, without_reasons(expected_out)), stderr)
                if said:
                    self.assertTrue(stderr.splitlines()[-1].startswith(said), stderr)

    def test_local_cluster_refuses_clients_without_its_certificates(self):
        processes = support.Processes()
        self.addCleanup(processes.kill_all)
        # the batch reads its standard input once its cluster is up: until then it waits
        run = processes.start(quillon_dask("--local", "1", "-m", MODEL, "-t", THREADS, "-"), "foreign.log",
                              own_group=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        listening = support.wait_for(lambda: settled_listening(run.pid), 60, "the local cluster's ports")
        self.assertEqual(accepted_without_the_run_certificates(listening), [])
        # and its own client and workers still talk to each other
        with open(self.good[0], "rb") as f:
            stdout, _ = run.communicate(f.read(), timeout=60)
        self.assertEqual((run.returncode, stdout), support.run_tool([self.good[0]])[::-1], support.log_text(run))

    def test_without_distributed_the_import_error_names_the_fix_for_that_python(self):
        venv = os.path.join(scratch(), "venv")
        # a venv as the README makes it, which cannot see Debian's packages
        subprocess.run([PYTHON, "-m", "venv", "--without-pip", venv], check=True, timeout=60)
        venv_python = os.path.join(venv, "bin", "python")
        code = ("import sys\nsys.modules['distributed'] = sys.modules['dask'] = None\n"
                "try:\n    import quillon.dask\nexcept ImportError as e:\n    print(e)\n")
        cases = [
            # python | what it is told
            (PYTHON, "apt install python3-distributed python3-cryptography"),
            (venv_python, venv_python + " -m pip install distributed cryptography"),
        ]
        for python, fix in cases:
            with self.subTest(python):
                proc = subprocess.run([python, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      env=support.worker_env(), timeout=60)
                self.assertEqual(proc.stdout.decode(),
                                 "quillon.dask needs Dask's distributed scheduler: %s\n" % fix, proc.stderr.decode())


if __name__ == "__main__":
    support.main()
