#!/usr/bin/env python3
"""What uploads cost the server's memory, with --max-upload-mb 4 and --max-uploads-mb 8: two
uploads of 3.9 MiB held (their bodies 100 bytes short) raise the resident memory by about
one copy of each; while they are held, a third is refused with 503 server_busy and
Retry-After, whether it declares its length or is sent chunked, and after its body has
been read, so that the client reads the answer. Once their clients leave, the memory falls
back to what it was before them, and a transcription is taken again.

usage: upload_memory_test.py SERVER TOOL MODEL SAMPLES_DIR
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as h  # noqa: E402

SERVER, TOOL, MODEL, SAMPLES = sys.argv[1:5]
UPLOAD = 39 * (1 << 20) // 10  # 3.9 MiB: two leave less of the budget than a recording of 680 kB
# beside the uploads' own bytes: the heap's and the kernel's slack
SLACK_KB = 3 * 1024


def held_upload(port):
    """A connection that has sent all of an upload's body but its last 100 bytes."""
    ctype, body = h.multipart([("file", ("noise.wav", os.urandom(UPLOAD))), ("model", "whisper-1")])
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (h.TRANSCRIBE, ctype, len(body)))
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(head.encode() + body[:-100])
    return sock


def chunked_upload(port, path):
    """An upload sent chunked, in pieces of 64 KiB, with no length to refuse it by."""
    ctype, body = h.multipart(h.upload_fields(path, "text"))
    ex = h.Exchange(port, "POST", h.TRANSCRIBE, headers={"Content-Type": ctype, "Transfer-Encoding": "chunked"})
    for i in range(0, len(body), 65536):
        piece = body[i:i + 65536]
        ex.sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
    ex.sock.sendall(b"0\r\n\r\n")
    return ex


def busy_problem(answer):
    problem = h.error_problem(answer, 503, None, "server_busy")
    if not problem and not (answer.header("retry-after") or "").isdigit():
        problem = "Retry-After %r" % answer.header("retry-after")
    return problem


def settled_rss_kb(pid, seconds=3):
    """The resident memory once it stops falling (the kernel takes unmapped pages back at once,
    but the connection threads end on their own time)."""
    deadline, last = time.monotonic() + seconds, h.vm_rss_kb(pid)
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = h.vm_rss_kb(pid)
        if now >= last:
            break
        last = now
    return min(last, h.vm_rss_kb(pid))


def main():
    h.exit_on_sigterm()
    failures = []
    sample = os.path.join(SAMPLES, "de-long.wav")
    ref = h.tool_outputs(TOOL, MODEL, [sample])[sample]
    with h.Server(SERVER, MODEL, "-t", "2", "--max-upload-mb", "4", "--max-uploads-mb", "8") as srv:
        # a transcription first, so that what the model's first use allocates is in the baseline
        problem = h.answer_problem(h.post_file(srv.port, sample, response_format="text"), "text", ref)
        if problem:
            failures.append("a transcription before the uploads: " + problem)
        before = settled_rss_kb(srv.pid)
        held = [held_upload(srv.port) for _ in range(2)]
        time.sleep(0.5)
        holding = h.vm_rss_kb(srv.pid)
        copies = (holding - before) / (2 * UPLOAD / 1024)
        print("VmRSS %d kB before, %d kB holding two uploads of %d kB (%.2f copies of each)"
              % (before, holding, UPLOAD // 1024, copies))
        if copies > 1.2:
            failures.append("two uploads of %d kB held raised the resident memory by %d kB: %.2f copies of each"
                            % (UPLOAD // 1024, holding - before, copies))
        try:
            refused = h.post_file(srv.port, sample, response_format="text", timeout=10)
            problem = busy_problem(refused)
        except (OSError, TimeoutError) as e:
            problem = str(e)
        if problem:
            failures.append("an upload while two fill the budget: %s" % problem)
        ex = chunked_upload(srv.port, sample)
        try:
            problem = busy_problem(ex.answer(10))
        except (OSError, TimeoutError) as e:
            problem = str(e)
        ex.close()
        if problem:
            failures.append("a chunked upload while two fill the budget: %s" % problem)
        for sock in held:
            sock.close()
        srv.wait_for_log(lambda _: sum(e[3] == "499" for e in srv.access_log()) >= 2, timeout=5)
        after = settled_rss_kb(srv.pid)
        print("VmRSS %d kB after their clients left" % after)
        if after > before + SLACK_KB:
            failures.append("resident memory %d kB after the uploads' clients left, %d kB before them"
                            % (after, before))
        problem = h.answer_problem(h.post_file(srv.port, sample, response_format="text"), "text", ref)
        if problem:
            failures.append("a transcription after the uploads were given up: " + problem)
    return h.report("upload memory", failures)


if __name__ == "__main__":
    sys.exit(main())
