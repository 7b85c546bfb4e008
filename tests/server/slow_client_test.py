#!/usr/bin/env python3
"""Clients that trickle: a request head sent one byte a second must be dropped after
--header-timeout without an answer, a body sent so after --body-timeout, each well within
a deadline however often its bytes arrive (an idle timeout, which every byte restarts,
never ends them). While they trickle, and after, the server answers others.

usage: slow_client_test.py SERVER TOOL MODEL SAMPLES_DIR
"""
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as h  # noqa: E402

SERVER, TOOL, MODEL, SAMPLES = sys.argv[1:5]
HEADER_TIMEOUT, BODY_TIMEOUT = 2, 3
# the longest a trickling connection may last: its timeout and some seconds of slack
GRACE = 4


def trickle(port, prefix, payload, result):
    """Sends prefix at once, then payload a byte a second; result gets how long the server
    kept the connection and what it answered before closing it."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    start = time.monotonic()
    answered = b""
    try:
        sock.sendall(prefix)
        for i in range(len(payload)):
            try:
                sock.sendall(payload[i:i + 1])
            except (BrokenPipeError, ConnectionResetError):
                break
            if select.select([sock], [], [], 1.0)[0]:
                try:
                    chunk = sock.recv(65536)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                answered += chunk
        else:
            result["still open"] = True
            return
        result["seconds"] = time.monotonic() - start
        result["answered"] = answered
    finally:
        sock.close()


def main():
    h.exit_on_sigterm()
    failures = []
    sample = os.path.join(SAMPLES, "en-371.wav")
    ref = h.tool_outputs(TOOL, MODEL, [sample])[sample]
    with h.Server(SERVER, MODEL, "-t", "2", "--header-timeout", str(HEADER_TIMEOUT),
                  "--body-timeout", str(BODY_TIMEOUT)) as srv:
        head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: trickle\r\nAccept: */*\r\n\r\n"
        ctype, body = h.multipart(h.upload_fields(sample, "text"))
        body_head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                     % (h.TRANSCRIBE, ctype, len(body))).encode()
        # enough bytes to outlast either timeout and its slack
        cases = [("head", b"", head[:HEADER_TIMEOUT + GRACE + 6], HEADER_TIMEOUT),
                 ("body", body_head, body[:BODY_TIMEOUT + GRACE + 6], BODY_TIMEOUT)]
        results = {name: {} for name, _, _, _ in cases}
        threads = [threading.Thread(target=trickle, args=(srv.port, prefix, payload, results[name]))
                   for name, prefix, payload, _ in cases]
        for t in threads:
            t.start()
        time.sleep(1.5)
        during = h.request(srv.port, "GET", "/health", timeout=10)
        if during.status != 200:
            failures.append("/health while two clients trickle: %r" % during)
        for t in threads:
            t.join(60)
        for name, _, _, timeout in cases:
            r = results[name]
            if r.get("still open"):
                failures.append("a %s sent a byte a second: still open after %d s (--%s-timeout %d)"
                                % (name, timeout + GRACE + 6, name if name == "body" else "header", timeout))
            elif "seconds" not in r:
                failures.append("a %s sent a byte a second: the client failed" % name)
            else:
                if not timeout - 0.5 <= r["seconds"] <= timeout + GRACE:
                    failures.append("a %s sent a byte a second: closed after %.1f s, its timeout is %d s"
                                    % (name, r["seconds"], timeout))
                if name == "head" and r["answered"]:
                    failures.append("a head sent a byte a second was answered: %r" % r["answered"][:200])
        after = h.post_file(srv.port, sample, response_format="text", timeout=30)
        problem = h.answer_problem(after, "text", ref)
        if problem:
            failures.append("a transcription after the slow clients: " + problem)
    return h.report("slow clients", failures)


if __name__ == "__main__":
    sys.exit(main())
