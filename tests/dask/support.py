"""What the quillon.dask tests share: a supervisor that owns every process a case starts,
the reference tool's output, media and certificates made at test time, a scheduler and
workers as separate processes, and a count of file opens seen from outside the workers.

Every case runs in a child process that leads a session of its own, with the supervisor
as its parent and child subreaper: the schedulers, workers, local clusters and commands
a case starts (and whatever they start) stay in that session, so whatever way the case
ends (a pass, a failure, a hang past its deadline, SIGTERM from ctest, the supervisor
killed outright), every one of them is killed with it.
"""
import ctypes
import hashlib
import json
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

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PYTHON = "/usr/bin/python3"  # Debian's, the one with python3-distributed
TOOL = os.environ.get("QUILLON_TOOL", "")
LIBRARY = os.environ.get("QUILLON_LIBRARY", "")
MODEL = os.environ.get("QUILLON_DIGITS_MODEL", os.path.join(REPO, "models", "ggml-quillon-digits.bin"))
SAMPLES = os.path.join(REPO, "samples")
THREADS = "1"  # per transcription, in the tool and on every worker alike

_CHILD = "QUILLON_DASK_TEST_SCRATCH"  # set in the child: the supervisor's scratch folder


def worker_env(**extra):
    """The environment of every Python process of a case: the package from the source tree."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(REPO, "python"), HERE])
    env["QUILLON_LIBRARY"] = LIBRARY
    env["QUILLON_MODEL"] = MODEL
    env["QUILLON_THREADS"] = THREADS
    # the workers' folders, also those a killed run leaves, go with the case's scratch
    env["TMPDIR"] = scratch()
    env.update(extra)
    return env


def plant_model(cache, name, model):
    """A models cache holding model as the pulled model name, with its manifest."""
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, "ggml-%s.bin" % name)
    shutil.copyfile(model, path)
    with open(path, "rb") as f:
        sha256 = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(cache, "%s.json" % name), "w") as f:
        json.dump({"name": name, "file": os.path.basename(path), "size": os.path.getsize(path),
                   "sha256": sha256}, f)
    return path


def scratch():
    return os.environ[_CHILD]


# --- the supervisor -------------------------------------------------------------------

def _session_members(sid):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        # state, ppid, pgrp, session: a zombie is already dead and only waits to be reaped
        if fields[0] != b"Z" and int(fields[3]) == sid:
            members.append(int(entry))
    return members


def kill_session(sid, seconds=10.0):
    """SIGKILL every process of the session, again until none is left (or the deadline)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        members = [pid for pid in _session_members(sid) if pid != os.getpid()]
        if not members:
            return
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        _reap_orphans()
        time.sleep(0.05)


def _reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


class _Stopped(BaseException):
    pass


def _supervise(deadline):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER: orphans of the case come back here
    folder = tempfile.mkdtemp(prefix="quillon-dask-test-")

    def stop(signum, frame):
        raise _Stopped(signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, stop)
    child = None
    status = 1
    try:
        child = subprocess.Popen([sys.executable] + sys.argv, env=dict(os.environ, **{_CHILD: folder}),
                                 start_new_session=True)
        try:
            code = child.wait(timeout=deadline)
            status = code if code >= 0 else 1
        except subprocess.TimeoutExpired:
            print("the case did not finish within %d s: killed" % deadline, file=sys.stderr)
    except _Stopped as stopped:
        print("stopped by signal %d: killing the case's processes" % stopped.args[0], file=sys.stderr)
        status = 128 + stopped.args[0]
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if child is not None:
            kill_session(child.pid)
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        _reap_orphans()
        shutil.rmtree(folder, ignore_errors=True)
    return status


def _watch_the_supervisor():
    # If the supervisor is killed outright, nobody else would kill this session.
    parent = os.getppid()
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            kill_session(os.getsid(0))
            shutil.rmtree(scratch(), ignore_errors=True)
            os._exit(1)


def main():
    """Runs the unittest case named by argv[1] of the calling script, supervised."""
    if not (os.access(TOOL, os.X_OK) and os.path.isfile(LIBRARY)):
        sys.exit("QUILLON_TOOL and QUILLON_LIBRARY name the build's tool and library")
    # ahead of ctest's own timeout, so that the case's processes are killed and it says so
    deadline = float(os.environ.get("QUILLON_DASK_DEADLINE", "240")) - 10
    if _CHILD not in os.environ:
        if subprocess.run([PYTHON, "-c", "import distributed"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=60).returncode != 0:
            print("skipped: %s has no distributed (apt install python3-distributed)" % PYTHON)
            sys.exit(SKIP)
        sys.exit(_supervise(deadline))
    threading.Thread(target=_watch_the_supervisor, daemon=True).start()
    sys.path[:0] = [os.path.join(REPO, "python"), HERE]
    os.environ.update(worker_env())
    module = sys.modules["__main__"]
    suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:], module)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    sys.stdout.flush()
    sys.stderr.flush()
    # Threads left waiting on a cluster that broke must not hold the exit: the
    # supervisor kills whatever is left of the session.
    os._exit(0 if result.wasSuccessful() else 1)


# --- processes a case starts ----------------------------------------------------------

class Processes:
    """The processes of one case, each killed (with its process group) at cleanup."""

    def __init__(self):
        self._started = []

    def start(self, argv, log_name, env=None, own_group=False, **kwargs):
        log = open(os.path.join(scratch(), log_name), "wb")
        proc = subprocess.Popen(argv, env=env or worker_env(), stdin=kwargs.pop("stdin", subprocess.DEVNULL),
                                stdout=kwargs.pop("stdout", log), stderr=log,
                                process_group=0 if own_group else None, **kwargs)
        proc.own_group = own_group
        proc.log_path = log.name
        log.close()
        self._started.append(proc)
        return proc

    def kill_all(self):
        for proc in reversed(self._started):
            kill(proc)
        self._started.clear()


def kill(proc):
    try:
        if getattr(proc, "own_group", False):
            os.killpg(proc.pid, signal.SIGKILL)
        else:
            proc.kill()
    except ProcessLookupError:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass


def log_text(proc):
    with open(proc.log_path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def group_members(pgid):
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getpgid(int(entry)) == pgid:
                    members.append(int(entry))
            except ProcessLookupError:
                pass
    return members


def _socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        pass
    return inodes


def _address_of(hex_address):
    host, port = hex_address.split(":")
    raw = bytes.fromhex(host)
    # /proc/net/tcp* holds each 32-bit word in the machine's order
    raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4)) if sys.byteorder == "little" else raw
    import ipaddress
    address = ipaddress.ip_address(raw)
    if address.version == 6 and address.ipv4_mapped:
        address = address.ipv4_mapped
    return address, int(port, 16)


def listening_addresses(pids):
    """The (address, port) of every TCP socket these processes listen on."""
    inodes = set()
    for pid in pids:
        inodes |= _socket_inodes(pid)
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    found.append(_address_of(fields[1]))
    return found


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("%s did not happen within %g s" % (what, seconds))


class SeparateCluster:
    """A scheduler and workers as separate processes on 127.0.0.1, plain or over TLS."""

    def __init__(self, processes, workers=2, tls=None):
        self.tls = tls
        self.scheduler_file = os.path.join(scratch(), "scheduler-%s.json" % ("tls" if tls else "tcp"))
        # --no-dashboard leaves the HTTP server (health, metrics) on every interface
        options = ["--no-dashboard", "--dashboard-address", "127.0.0.1:0"] + (
            ["--protocol", "tls"] + tls.options() if tls else [])
        self.scheduler = processes.start(
            [PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
             "--scheduler-file", self.scheduler_file] + options, "scheduler.log")
        wait_for(self._address, 30, "the scheduler's file")
        self.workers = [
            processes.start([PYTHON, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                             self.scheduler_file, "--host", "127.0.0.1", "--nthreads", "1",
                             "--preload", "quillon.dask"] + options, "worker-%d.log" % i)
            for i in range(workers)]

    def _address(self):
        if self.scheduler.poll() is not None:
            raise AssertionError("the scheduler exited:\n" + log_text(self.scheduler))
        try:
            with open(self.scheduler_file) as f:
                return json.load(f)["address"]
        except (OSError, ValueError, KeyError):
            return None

    @property
    def address(self):
        return self._address()

    def client(self):
        import distributed
        security = self.tls.security() if self.tls else None
        client = distributed.Client(self.address, security=security, timeout=30)
        client.wait_for_workers(len(self.workers), timeout=60)
        return client


class Certificates:
    """A CA and one certificate for 127.0.0.1 that it signed, made with openssl."""

    def __init__(self):
        folder = os.path.join(scratch(), "tls")
        os.makedirs(folder)
        self.ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
        self.cert, self.key = os.path.join(folder, "cert.pem"), os.path.join(folder, "cert.key")
        csr, extensions = os.path.join(folder, "cert.csr"), os.path.join(folder, "ext.cnf")
        with open(extensions, "w") as f:
            # both ends of every connection present it: scheduler, workers and client
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth,clientAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for argv in (
            ["openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", self.ca, "-days", "2",
                                                "-subj", "/CN=quillon test CA"],
            ["openssl", "req", "-new"] + ec + ["-keyout", self.key, "-out", csr, "-subj", "/CN=127.0.0.1"],
            ["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial",
             "-days", "2", "-extfile", extensions, "-out", self.cert],
        ):
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)

    def options(self):
        return ["--tls-ca-file", self.ca, "--tls-cert", self.cert, "--tls-key", self.key]

    def security(self):
        from distributed.security import Security
        return Security(tls_ca_file=self.ca, tls_client_cert=self.cert, tls_client_key=self.key,
                        require_encryption=True)


def local_cluster(workers=2):
    import distributed
    # without a worker_dashboard_address each worker's HTTP server listens on every interface
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None, host="127.0.0.1",
                                       worker_dashboard_address="127.0.0.1:0")
    client = distributed.Client(cluster, timeout=30)
    return cluster, client


def close_quietly(client, cluster):
    for closing in (client, cluster):
        try:
            closing.close(timeout=10)
        except Exception:
            pass  # the supervisor kills what does not close


def worker_pids(client):
    return sorted(client.run(os.getpid).values())


# --- media and the reference tool -----------------------------------------------------

SHORT_SAMPLES = ["en-371.wav", "en-90482.wav", "de-4096.wav", "de-5813.wav", "zh-2580.wav", "zh-761.wav"]


def ffmpeg(inputs, out, options):
    argv = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    for path in inputs:
        argv += ["-i", path]
    subprocess.run(argv + options + [out], check=True, timeout=60)
    return out


def make_mp3(sample, folder, name=None):
    name = name or os.path.splitext(sample)[0] + ".mp3"
    return ffmpeg([os.path.join(SAMPLES, sample)], os.path.join(folder, name),
                  ["-c:a", "libmp3lame", "-b:a", "64k"])


def make_repeated(sample, times, folder, ext="wav"):
    """The sample `times` over, one after the other: files of the same speech, of other lengths."""
    out = os.path.join(folder, "%s-x%d.%s" % (os.path.splitext(sample)[0], times, ext))
    codec = ["-c:a", "libmp3lame", "-b:a", "64k"] if ext == "mp3" else ["-c:a", "pcm_s16le"]
    return ffmpeg([], out, ["-stream_loop", str(times - 1), "-i", os.path.join(SAMPLES, sample),
                            "-ar", "16000", "-ac", "1"] + codec)


def make_not_audio(folder, name="not-audio.mp3"):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("this is text, not audio\n")
    return path


def make_batch(folder, count):
    """count WAV files the library reads itself, each two digit recordings one after the other."""
    os.makedirs(folder, exist_ok=True)
    pairs = [(a, b) for a in SHORT_SAMPLES for b in SHORT_SAMPLES if a != b][:count]
    files, jobs = [], []
    for i, (a, b) in enumerate(pairs):
        out = os.path.join(folder, "batch-%02d.wav" % i)
        jobs.append(subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", os.path.join(SAMPLES, a),
             "-i", os.path.join(SAMPLES, b), "-filter_complex", "[0:a][1:a]concat=n=2:v=0:a=1",
             "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", out]))
        files.append(out)
    for job in jobs:
        if job.wait(timeout=60) != 0:
            raise AssertionError("ffmpeg could not make a batch file")
    return files


def run_tool(args, output_dir=None):
    """The tool's stdout (bytes) and exit status for these arguments, on the same threads."""
    argv = [TOOL, "-m", MODEL, "-t", THREADS] + (["-o", output_dir] if output_dir else []) + args
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return proc.stdout, proc.returncode


def tool_lines(files):
    """The tool's JSON line of each file, by file (one run, so every line names its file)."""
    out, _ = run_tool(["-f", "json"] + list(files) + ([files[0]] if len(files) == 1 else []))
    lines = out.decode("utf-8").splitlines()
    return {json.loads(line)["file"]: line for line in lines}


# quillon-dask's record of what made each output, which the tool does not write
RECORD = ".quillon-dask.jsonl"


def folder_contents(folder):
    """The outputs in a folder, by name (without quillon-dask's record)."""
    contents = {}
    for name in sorted(set(os.listdir(folder)) - {RECORD}):
        with open(os.path.join(folder, name), "rb") as f:
            contents[name] = f.read()
    return contents


# --- opens seen from outside ----------------------------------------------------------

class OpenCounter:
    """Counts the opens of each file in a folder, by any process, through inotify.

    Whatever route a worker reads a file by (the library's own reader, ffmpeg), each
    transcription opens it, so the count of opens shows how often each file was read
    without relying on anything inside the module under test.
    """

    _IN_OPEN = 0x20
    # Closes are watched too, though not counted: inotify merges an event into the one
    # before it when both are alike and unread, so two opens in a row would count once.
    _IN_CLOSE = 0x08 | 0x10
    _IN_NONBLOCK = os.O_NONBLOCK
    _HEADER = struct.Struct("iIII")

    def __init__(self, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.inotify_init1(self._IN_NONBLOCK)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self._fd, os.fsencode(folder), self._IN_OPEN | self._IN_CLOSE) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self._folder = folder
        self._counts = {}
        self._order = []
        self._lock = threading.Lock()

    def counts(self):
        """The opens so far, by path: every open made before this call is counted."""
        with self._lock:
            while True:
                try:
                    data = os.read(self._fd, 65536)
                except BlockingIOError:
                    break
                at = 0
                while at < len(data):
                    _, mask, _, length = self._HEADER.unpack_from(data, at)
                    name = data[at + self._HEADER.size:at + self._HEADER.size + length].rstrip(b"\0")
                    at += self._HEADER.size + length
                    if name and mask & self._IN_OPEN:
                        path = os.path.join(self._folder, os.fsdecode(name))
                        self._counts[path] = self._counts.get(path, 0) + 1
                        self._order.append(path)
            return dict(self._counts)

    def order(self):
        """Every open so far, its file's path, in the order they were made."""
        self.counts()
        with self._lock:
            return list(self._order)

    def close(self):
        os.close(self._fd)


def collect_in_time(iterable, seconds, on_each=None):
    """The items of a (blocking) iterator, failing if it does not end in time."""
    items, errors = [], []

    def drain():
        try:
            for item in iterable:
                items.append(item)
                if on_each:
                    on_each(item)
        except BaseException as exc:  # handed to the test's thread
            errors.append(exc)

    thread = threading.Thread(target=drain, daemon=True)
    thread.start()
    thread.join(seconds)
    if thread.is_alive():
        raise AssertionError("the batch did not finish within %g s (%d results so far)" % (seconds, len(items)))
    if errors:
        raise errors[0]
    return items
