"""What the server tests share: a server of their own on a free port, requests over plain
sockets that the tests can leave half-sent or close at will, and the tool's outputs that
every answer is held against.

Every wait has a deadline, and a started server dies with the test: it is stopped on every
exit path of a `with`, and the kernel kills it should the test itself be killed (ctest's
timeout), so that no server outlives its test on the machine.
"""
import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import wave

LISTENING = re.compile(r"^quillon-server: listening on http://(\[[^\]]+\]|[^\s:/]+):(\d+)$")
ACCESS = re.compile(r"^quillon-server: (\S+) (\S+) (\S+) (\d{3}) audio=(-|\d+\.\d+s) "
                    r"wait=(-|\d+\.\d+s) transcribe=(-|\d+\.\d+s)$")
FORMATS = ("json", "text", "srt", "vtt", "verbose_json")
# the tool's --output-dir extension of each format
TOOL_EXTENSIONS = {"json": "json", "text": "txt", "srt": "srt", "vtt": "vtt"}
CONTENT_TYPES = {"json": "application/json", "verbose_json": "application/json",
                 "text": "text/plain; charset=utf-8", "srt": "application/x-subrip", "vtt": "text/vtt"}
TRANSCRIBE = "/v1/audio/transcriptions"
TRANSLATE = "/v1/audio/translations"


def exit_on_sigterm():
    """ctest ends a test that overstays its timeout; `finally` blocks then still stop servers."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def die_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# every server a test started, whose stderr a failed test prints
STARTED = []


class Server:
    """quillon-server on port 0, its stderr collected line by line; model None gives no -m."""

    def __init__(self, binary, model, *args, env=None, start_timeout=60):
        STARTED.append(self)
        self.lines = []
        self.port = None
        self._listening = threading.Event()
        model_args = [] if model is None else ["-m", model]
        self.proc = subprocess.Popen([binary, *model_args, "--port", "0", *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, preexec_fn=die_with_parent)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + start_timeout
        while not self._listening.wait(0.05):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.kill()
                raise RuntimeError("quillon-server did not say it listens (status %s):\n%s"
                                   % (self.proc.returncode, "\n".join(self.lines[-30:])))

    def _read_stderr(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            m = LISTENING.match(line)
            if m and self.port is None:
                self.port = int(m.group(2))
                self._listening.set()

    @property
    def pid(self):
        return self.proc.pid

    def stderr_text(self):
        return "\n".join(self.lines)

    def access_log(self):
        """(client, method, path, status, audio, wait, transcribe) of each access-log line."""
        return [m.groups() for m in map(ACCESS.match, self.lines) if m]

    def wait_for_log(self, predicate, timeout=10):
        """Waits until some access-log line satisfies predicate; returns it or None."""
        deadline = time.monotonic() + timeout
        while True:
            for entry in self.access_log():
                if predicate(entry):
                    return entry
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Signals the server and returns its exit status, or None when it outlived timeout."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def wait_exit(self, timeout):
        """The server's exit status once it exits, or None (and it is killed) past timeout."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        self._reader.join(5)
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.kill()


def multipart(fields, boundary="quillon-test-boundary-7f3a"):
    """A multipart/form-data body: fields is a list of (name, value) or (name, (filename, bytes))."""
    parts = []
    for name, value in fields:
        if isinstance(value, tuple):
            filename, data = value
            head = ('Content-Disposition: form-data; name="%s"; filename="%s"\r\n'
                    "Content-Type: application/octet-stream\r\n" % (name, filename))
        else:
            head, data = 'Content-Disposition: form-data; name="%s"\r\n' % name, value.encode()
        parts.append(b"--" + boundary.encode() + b"\r\n" + head.encode() + b"\r\n" + data + b"\r\n")
    body = b"".join(parts) + b"--" + boundary.encode() + b"--\r\n"
    return "multipart/form-data; boundary=" + boundary, body


def upload_fields(path, response_format=None, **more):
    with open(path, "rb") as f:
        fields = [("file", (os.path.basename(path), f.read())), ("model", "whisper-1")]
    if response_format:
        fields.append(("response_format", response_format))
    fields += [(k, v) for k, v in more.items()]
    return fields


def upload(port, path, fmt="text"):
    """A transcription request for the file, sent and left to be answered."""
    ctype, body = multipart(upload_fields(path, fmt))
    return Exchange(port, "POST", TRANSCRIBE, body, {"Content-Type": ctype})


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower())

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "%d %r" % (self.status, self.body[:300])


class Exchange:
    """A connection with one request on it: sent at once, answered (or abandoned) later.
    With keep_alive, send() puts the next request on the same connection."""

    def __init__(self, port, method, path, body=b"", headers=None, key=None, keep_alive=False):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.port, self.keep_alive, self._rest = port, keep_alive, b""
        self.interim = 0  # interim answers read so far
        self.send(method, path, body, headers, key)

    def send(self, method, path, body=b"", headers=None, key=None):
        head = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % self.port]
        if not self.keep_alive:
            head.append("Connection: close")
        if key is not None:
            head.append("Authorization: Bearer " + key)
        for name, value in (headers or {}).items():
            head.append("%s: %s" % (name, value))
        if body or method == "POST":
            head.append("Content-Length: %d" % len(body))
        self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)

    def answered_within(self, seconds):
        """Whether the server has started to answer (or closed) within seconds."""
        return bool(select.select([self.sock], [], [], seconds)[0])

    def answer(self, timeout=60):
        """The whole answer; raises TimeoutError past timeout, ConnectionError on a close without one."""
        deadline = time.monotonic() + timeout
        data, self._rest = self._rest, b""

        def more():
            nonlocal data
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no complete answer within %.0f s" % timeout)
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise TimeoutError("no complete answer within %.0f s" % timeout) from None
            data += chunk
            return bool(chunk)

        while True:  # past interim answers (1xx), which a client must read and pass over
            while b"\r\n\r\n" not in data:
                if not more():
                    raise ConnectionError("connection closed after %d bytes of an answer" % len(data))
            head, data = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split()[1])
            self.interim += status < 200
            if status >= 200:
                break
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if "content-length" in headers:
            length = int(headers["content-length"])
            while len(data) < length and more():
                pass
            body, self._rest = data[:length], data[length:]
        elif "chunked" in headers.get("transfer-encoding", ""):
            while b"0\r\n\r\n" not in data and more():
                pass
            body = b""
            while data:
                size_line, _, data = data.partition(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    self._rest = data.partition(b"\r\n")[2]
                    break
                body, data = body + data[:size], data[size + 2:]
        else:
            while more():
                pass
            body = data
        return Answer(status, headers, body)

    def close(self):
        self.sock.close()


def request(port, method, path, body=b"", headers=None, key=None, timeout=60):
    ex = Exchange(port, method, path, body, headers, key)
    try:
        return ex.answer(timeout)
    finally:
        ex.close()


def post_file(port, path, endpoint=TRANSCRIBE, response_format=None, key=None, timeout=60, **more):
    content_type, body = multipart(upload_fields(path, response_format, **more))
    return request(port, "POST", endpoint, body, {"Content-Type": content_type}, key, timeout)


def tool_outputs(tool, model, files, threads=2, translate=False, language=None):
    """{file: {format: bytes}} in json, text, srt and vtt, from one run of the tool (one model
    load for all of them); its --output-dir files are what it prints for each format."""
    out = tempfile.mkdtemp()
    cmd = [tool, "-q", "-t", str(threads), "-m", model, "-f", "json,text,srt,vtt", "-o", out]
    if translate:
        cmd.append("--translate")
    if language:
        cmd += ["-l", language]
    try:
        done = subprocess.run(cmd + list(files), capture_output=True, timeout=300)
        if done.returncode != 0:
            raise RuntimeError("the tool failed (%d): %s" % (done.returncode, done.stderr.decode()[-2000:]))
        result = {}
        for f in files:
            name = os.path.splitext(os.path.basename(f))[0]
            result[f] = {}
            for fmt, ext in TOOL_EXTENSIONS.items():
                with open(os.path.join(out, name + "." + ext), "rb") as g:
                    result[f][fmt] = g.read()
        return result
    finally:
        shutil.rmtree(out, ignore_errors=True)


def wav_seconds(path):
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True, timeout=120)


def content_type_matches(got, want):
    """The same media type, the charset UTF-8 where got names one, and named where want does
    (text/plain without one is US-ASCII to a client)."""
    def split(value):
        kind, *params = [p.strip().lower() for p in (value or "").split(";")]
        return kind, dict(p.partition("=")[::2] for p in params if p)
    (got_kind, got_params), (want_kind, want_params) = split(got), split(want)
    charset = got_params.get("charset", None if "charset" in want_params else "utf-8")
    return got_kind == want_kind and (charset or "").strip('"') == "utf-8"


def answer_problem(answer, fmt, ref, task="transcribe", seconds=None, seconds_tolerance=0.01):
    """What is wrong with a 200 answer in response format fmt, held against the tool's outputs
    ref for that file (and its length in seconds, when known); None when nothing is."""
    if answer.status != 200:
        return "status %d, not 200: %r" % (answer.status, answer.body[:300])
    if not content_type_matches(answer.header("content-type"), CONTENT_TYPES[fmt]):
        return "Content-Type %r, not %r" % (answer.header("content-type"), CONTENT_TYPES[fmt])
    text = ref["text"].decode()
    text = text[:-1] if text.endswith("\n") else text
    if fmt in ("text", "srt", "vtt"):
        return None if answer.body == ref[fmt] else "%r, the tool: %r" % (answer.body, ref[fmt])
    try:
        got = answer.json()
    except ValueError:
        return "not JSON: %r" % answer.body[:300]
    if fmt == "json":
        return None if got == {"text": text} else "%r, expected %r" % (got, {"text": text})
    doc = json.loads(ref["json"])
    problems = []
    for key, want in (("task", task), ("language", doc["language"]), ("text", text)):
        if got.get(key) != want:
            problems.append("%s %r, not %r" % (key, got.get(key), want))
    if seconds is not None and not (isinstance(got.get("duration"), (int, float))
                                    and abs(got["duration"] - seconds) <= seconds_tolerance):
        problems.append("duration %r, the audio lasts %.3f s" % (got.get("duration"), seconds))
    segs = got.get("segments")
    if not isinstance(segs, list) or len(segs) != len(doc["segments"]):
        problems.append("segments %r, the tool has %d" % (segs, len(doc["segments"])))
    else:
        for i, (s, t) in enumerate(zip(segs, doc["segments"])):
            want = {"id": i, "start": t["t0_ms"] / 100, "end": t["t1_ms"] / 100, "text": t["text"]}
            have = {k: s.get(k) for k in want}
            close = all(isinstance(have[k], (int, float)) and abs(have[k] - want[k]) < 1e-6
                        for k in ("start", "end"))
            if not close or have["id"] != i or have["text"] != want["text"]:
                problems.append("segment %d %r, expected %r" % (i, have, want))
    return "; ".join(problems) or None


def error_problem(answer, status, param=None, code=None, says=None):
    """What is wrong with an error answer: its status, OpenAI's error shape, and its param,
    code and words of its message where they are given."""
    problems = []
    if answer.status != status:
        problems.append("status %d, not %d" % (answer.status, status))
    ctype = (answer.header("content-type") or "").split(";")[0].strip()
    if ctype != "application/json":
        problems.append("Content-Type %r" % answer.header("content-type"))
    try:
        err = answer.json()["error"]
        assert isinstance(err["message"], str) and err["message"]
        assert isinstance(err["type"], str)
        assert err["param"] is None or isinstance(err["param"], str)
        assert err["code"] is None or isinstance(err["code"], str)
    except (ValueError, KeyError, TypeError, AssertionError):
        return "; ".join(problems + ["not OpenAI's error shape: %r" % answer.body[:300]])
    want_type = {500: "server_error", 503: "server_error"}.get(status, "invalid_request_error")
    if status in (400, 401, 413, 415, 500, 503) and err["type"] != want_type:
        problems.append("type %r, not %r" % (err["type"], want_type))
    if param is not None and err["param"] != param:
        problems.append("param %r, not %r" % (err["param"], param))
    if code is not None and err["code"] != code:
        problems.append("code %r, not %r" % (err["code"], code))
    if says is not None and says not in err["message"]:
        problems.append("message %r, which does not say %r" % (err["message"], says))
    return "; ".join(problems) or None


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def report(name, failures):
    for f in failures:
        print("FAIL", f)
    if failures:
        for srv in STARTED:
            print("---- stderr of quillon-server (port %s), last 60 lines:\n%s" % (srv.port, "\n".join(srv.lines[-60:])))
    print("%s: %d failures" % (name, len(failures)))
    return 1 if failures else 0
