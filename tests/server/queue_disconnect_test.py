#!/usr/bin/env python3
"""A client that hangs up while its request waits loses its place. With --queue 1 and the
worker busy on a long recording: one request waits, the next is refused (503, Retry-After);
the waiting one hangs up, and a new request is then taken into the queue while the long
one still runs. Nothing is transcribed for the one that left (access log: 499, no
transcribe time), and the one that took its place gets its answer.

usage: queue_disconnect_test.py SERVER TOOL MODEL SAMPLES_DIR
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as h  # noqa: E402

SERVER, TOOL, MODEL, SAMPLES = sys.argv[1:5]


def upload(port, path, fmt="text"):
    ctype, body = h.multipart(h.upload_fields(path, fmt))
    return h.Exchange(port, "POST", h.TRANSCRIBE, body, {"Content-Type": ctype})


def main():
    h.exit_on_sigterm()
    failures = []
    tmp = tempfile.mkdtemp()
    short = os.path.join(SAMPLES, "zh-761.wav")
    try:
        # 32 s of speech: some 9 s on one thread here, long enough for the steps below
        long_wav = os.path.join(tmp, "long.wav")
        h.ffmpeg("-i", os.path.join(SAMPLES, "de-long.wav"), "-i", os.path.join(SAMPLES, "zh-long.wav"),
                 "-filter_complex", "concat=n=2:v=0:a=1", "-t", "32", "-c:a", "pcm_s16le", long_wav)
        ref = h.tool_outputs(TOOL, MODEL, [short], threads=1)[short]
        with h.Server(SERVER, MODEL, "-t", "1", "--queue", "1") as srv:
            running = upload(srv.port, long_wav)
            started = time.monotonic()
            time.sleep(0.5)  # the worker takes it
            waiting = upload(srv.port, short)
            if waiting.answered_within(0.5):
                failures.append("the request behind the running one was answered at once: %r" % waiting.answer(10))
            refused = h.post_file(srv.port, short, response_format="text", timeout=10)
            problem = h.error_problem(refused, 503, None, "server_busy")
            if problem or not (refused.header("retry-after") or "").isdigit():
                failures.append("the request past --queue 1: %s, Retry-After %r"
                                % (problem or refused.status, refused.header("retry-after")))
            waiting.close()
            # The server learns of the hang-up on its own time; its place must be free
            # before the long transcription ends, and a request refused until then is retried.
            taker = None
            while taker is None and not running.answered_within(0):
                candidate = upload(srv.port, short)
                if candidate.answered_within(0.5):
                    answer = candidate.answer(10)
                    candidate.close()
                    if answer.status != 503:
                        failures.append("a request after the hang-up: %r" % answer)
                        break
                    time.sleep(0.2)
                else:
                    taker = candidate
            took = time.monotonic() - started
            if taker is not None and running.answered_within(0):
                # it may have ended in the half second that showed the request waiting
                failures.append("the long transcription ended (after %.1f s) before a waiting request could "
                                "be told from one that follows it: it needs a longer recording" % took)
            long_answer = running.answer(120)
            running.close()
            if long_answer.status != 200:
                failures.append("the long transcription: %r" % long_answer)
            if taker is None:
                failures.append("no request was taken into the queue in the %.1f s the long transcription "
                                "ran after the waiting client hung up: it kept its place" % took)
            else:
                problem = h.answer_problem(taker.answer(60), "text", ref)
                taker.close()
                if problem:
                    failures.append("the request that took the freed place: " + problem)
            gone = srv.wait_for_log(lambda e: e[3] == "499", timeout=5)
            if gone is None:
                failures.append("no access-log line with 499 for the client that hung up:\n"
                                + srv.stderr_text())
            elif gone[6] != "-":
                failures.append("the client that hung up was transcribed: %s" % " ".join(gone))
            answered = lambda: [e for e in srv.access_log() if e[3] == "200"]  # noqa: E731
            srv.wait_for_log(lambda _: len(answered()) >= 2, timeout=5)  # a line may follow its answer
            done = answered()
            if len(done) != 2:
                failures.append("%d transcriptions answered, not 2 (the long one and the one that took "
                                "the freed place)" % len(done))
    finally:
        shutil.rmtree(tmp)
    return h.report("queue and hang-up", failures)


if __name__ == "__main__":
    sys.exit(main())
