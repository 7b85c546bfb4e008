"""The clients bench/server.py loads quillon-server with: OpenAI's transcription requests
built and sent over plain sockets, the least a client can add to what is measured, and
--clients threads sending them on kept connections. Its own unit so that server.py holds
the runs and the tables alone. Standard library only.
"""
import os
import socket
import threading
import time

BOUNDARY = "quillonbenchboundary7MA4YWxkTrZu0gW"


def multipart(path):
    with open(path, "rb") as f:
        data = f.read()
    kind = "audio/mpeg" if path.endswith(".mp3") else "audio/wav"
    head = ("--%s\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\nverbose_json\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\nContent-Type: %s\r\n\r\n"
            % (BOUNDARY, BOUNDARY, BOUNDARY, os.path.basename(path), kind)).encode()
    return head + data + ("\r\n--%s--\r\n" % BOUNDARY).encode()


def read_answer(sock, deadline):
    """One HTTP/1.1 answer: (status, headers dict, body). Raises on a closed or late socket."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += recv_by(sock, deadline)
    head, _, body = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        body += recv_by(sock, deadline)
    return status, headers, body[:length]


def recv_by(sock, deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("no answer in time")
    sock.settimeout(left)
    chunk = sock.recv(65536)
    if not chunk:
        raise ConnectionError("connection closed")
    return chunk


def post_request(port, body):
    return (("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
             "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n")
            % (port, BOUNDARY, len(body))).encode() + body


class Clients:
    """--clients threads, each on its own kept connection, taking the next file in turn:
    once through the list, or round and round until stopped."""

    def __init__(self, port, bodies, n, loop=False, timeout=600):
        self.port, self.bodies, self.loop, self.timeout = port, bodies, loop, timeout
        self.next = 0
        self.mu = threading.Lock()
        self.stopping = threading.Event()
        self.answers = {}   # file index -> (status, body), first answer only
        self.refused = 0
        self.connections = 0  # opened: as many as clients when the server keeps every one
        self.errors = []
        self.threads = [threading.Thread(target=self._client, daemon=True) for _ in range(n)]

    def _take(self):
        with self.mu:
            if self.stopping.is_set() or (not self.loop and self.next >= len(self.bodies)):
                return None
            i = self.next % len(self.bodies)
            self.next += 1
            return i

    def _client(self):
        sock = None
        try:
            while True:
                i = self._take()
                if i is None:
                    return
                deadline = time.monotonic() + self.timeout
                for attempt in (0, 1):  # a kept connection the server has closed is opened again once
                    try:
                        if sock is None:
                            sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout)
                            with self.mu:
                                self.connections += 1
                        sock.sendall(post_request(self.port, self.bodies[i]))
                        status, headers, body = read_answer(sock, deadline)
                        break
                    except (ConnectionError, OSError):
                        if sock:
                            sock.close()
                        sock = None
                        if attempt:
                            raise
                if headers.get("connection", "").lower() == "close":
                    sock.close()
                    sock = None
                with self.mu:
                    if status == 503:
                        self.refused += 1
                    self.answers.setdefault(i, (status, body))
        except Exception as e:  # noqa: BLE001  (reported, and the run fails)
            self.errors.append(repr(e))
        finally:
            if sock:
                sock.close()

    def start(self):
        for t in self.threads:
            t.start()

    def join(self, deadline):
        for t in self.threads:
            t.join(max(0.0, deadline - time.monotonic()))
        if any(t.is_alive() for t in self.threads):
            raise RuntimeError("clients still waiting at their deadline")
