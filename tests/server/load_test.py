#!/usr/bin/env python3
"""Many clients at once against --queue 8: two rounds of 200 requests from 16 concurrent
clients, over the short recordings, both endpoints and every response format. Each answer
is the tool's document for its file, or a 503 server_busy with Retry-After; never a wrong
document, a dropped connection or another status. The server's resident memory after the
second round stays within a few MB of that after the first: what a round holds is freed.

usage: load_test.py SERVER TOOL MODEL SAMPLES_DIR
"""
import itertools
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as h  # noqa: E402

SERVER, TOOL, MODEL, SAMPLES = sys.argv[1:5]
REQUESTS, CLIENTS = 200, 16
# what a second round may add to the resident memory of the first (allocator slack)
RSS_SLACK_KB = 3 * 1024
SAMPLE_NAMES = ("en-371.wav", "en-90482.wav", "de-4096.wav", "de-5813.wav", "zh-761.wav", "zh-2580.wav")


def one_round(port, cases, refs, failures):
    """Runs REQUESTS requests from CLIENTS threads; returns how many were answered 200."""
    todo = iter(range(REQUESTS))
    lock = threading.Lock()
    answered = [0]
    # a refused client waits as Retry-After asks, up to half a second; one that
    # asked again at once would make nearly every answer a 503
    backoff = threading.Event()

    def client():
        while True:
            with lock:
                i = next(todo, None)
            if i is None:
                return
            path, endpoint, fmt = cases[i % len(cases)]
            try:
                answer = h.post_file(port, path, endpoint, fmt, timeout=120)
            except (OSError, TimeoutError) as e:
                with lock:
                    failures.append("%s %s %s: %s" % (endpoint, os.path.basename(path), fmt, e))
                continue
            if answer.status == 503:
                problem = h.error_problem(answer, 503, None, "server_busy")
                if not (answer.header("retry-after") or "").isdigit():
                    problem = "Retry-After %r" % answer.header("retry-after")
                else:
                    backoff.wait(min(int(answer.header("retry-after")), 0.5))
            else:
                task = "translate" if endpoint == h.TRANSLATE else "transcribe"
                problem = h.answer_problem(answer, fmt, refs[endpoint][path], task, h.wav_seconds(path))
            with lock:
                if problem:
                    failures.append("%s %s %s: %s" % (endpoint, os.path.basename(path), fmt, problem))
                elif answer.status == 200:
                    answered[0] += 1

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
        if t.is_alive():
            failures.append("a client still waits after 10 minutes")
            break
    return answered[0]


def main():
    h.exit_on_sigterm()
    failures = []
    files = [os.path.join(SAMPLES, n) for n in SAMPLE_NAMES]
    refs = {h.TRANSCRIBE: h.tool_outputs(TOOL, MODEL, files),
            h.TRANSLATE: h.tool_outputs(TOOL, MODEL, files, translate=True)}
    cases = list(itertools.product(files, (h.TRANSCRIBE, h.TRANSLATE), h.FORMATS))
    with h.Server(SERVER, MODEL, "-t", "2", "--queue", "8") as srv:
        rss = []
        for n in (1, 2):
            ok = one_round(srv.port, cases, refs, failures)
            rss.append(h.vm_rss_kb(srv.pid))
            print("round %d: %d of %d answered 200, the rest 503; VmRSS %d kB" % (n, ok, REQUESTS, rss[-1]))
            if ok == 0:
                failures.append("round %d: not one request was answered 200" % n)
        if rss[1] > rss[0] + RSS_SLACK_KB:
            failures.append("resident memory grew by %d kB in the second round (%d kB after the first)"
                            % (rss[1] - rss[0], rss[0]))
        status = srv.stop()
        if status != 0:
            failures.append("after SIGTERM the server exited with %s, not 0" % status)
    return h.report("load", failures[:40] + (["... %d more" % (len(failures) - 40)] if len(failures) > 40 else []))


if __name__ == "__main__":
    sys.exit(main())
