#!/usr/bin/env python3
"""Request heads that the HTTP library answers on its own, before the server sees a
request: each is answered with its status and, once its request line is read, has its
access-log line, and the server goes on serving. (Their bodies are the library's HTML, which the server
cannot replace with OpenAI's error shape; a Content-Length that is no number is the exception,
answered by the server in the library's stead, whose rows in the curl table check its shape.)

usage: malformed_heads_test.py SERVER TOOL MODEL SAMPLES_DIR
"""
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as h  # noqa: E402

SERVER, TOOL, MODEL, SAMPLES = sys.argv[1:5]

# name | head | status | logged: libmicrohttpd 0.9.75 refuses an unknown HTTP version while
# it reads the request line, before any request exists that the server could log
HEADS = [
    ("a head over any server's limit", b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 200000 + b"\r\n\r\n", 431,
     True),
    ("a Content-Length that is no number",
     b"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400, True),
    ("HTTP/9.9", b"GET /health HTTP/9.9\r\nHost: x\r\n\r\n", 505, False),
]


def send_head(port, head):
    """Everything the server sends back until it closes the connection."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    data = b""
    try:
        sock.sendall(head)
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data
            data += chunk
    finally:
        sock.close()


def main():
    h.exit_on_sigterm()
    failures = []
    with h.Server(SERVER, MODEL, "-t", "2") as srv:
        for name, head, status, logged_by_server in HEADS:
            logged = len(srv.access_log())
            try:
                data = send_head(srv.port, head)
            except OSError as e:
                failures.append("%s: %s" % (name, e))
                continue
            if not data.startswith(b"HTTP/1.1 %d " % status):
                failures.append("%s: %r, not %d" % (name, data[:200], status))
            if logged_by_server and not srv.wait_for_log(lambda _: any(e[3] == str(status) for e in srv.access_log()[logged:]), timeout=2):
                failures.append("%s: answered %d with no access-log line" % (name, status))
            after = h.request(srv.port, "GET", "/health", timeout=10)
            if after.status != 200:
                failures.append("/health after %s: %r" % (name, after))
        status = srv.stop()
        if status != 0:
            failures.append("after SIGTERM the server exited with %s, not 0" % status)
    return h.report("malformed heads", failures)


if __name__ == "__main__":
    sys.exit(main())
