#!/usr/bin/env python3
"""A client that hangs up while its request waits loses its place; one that only shuts
down its sending side once its request is out (as `nc -N` does) keeps it. With --queue 2
and the worker busy on a long recording: two requests wait, the second of them half-closed,
the next is refused (503, Retry-After), and /health still answers at once; the head of the
queue hangs up, and a new request is then taken into the queue while the long one still
runs. Nothing is transcribed for the one that left (access log: its one 499, no transcribe
time), and the other two are answered in the order they came.

usage: queue_disconnect_test.py SERVER TOOL MODEL SAMPLES_DIR
"""
import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as h  # noqa: E402

SERVER, TOOL, MODEL, SAMPLES = sys.argv[1:5]


upload = h.upload


def main():
    h.exit_on_sigterm()
    failures = []
    tmp = tempfile.mkdtemp()
    # who hangs up (the head of the queue), who waits behind it half-closed, who takes the freed place:
    # three lengths, so that each one's access-log line tells which it is
    leaver, second, taker_wav = (os.path.join(SAMPLES, n) for n in ("en-371.wav", "zh-761.wav", "de-4096.wav"))
    try:
        # two minutes of speech: some 8 s on one thread here, long enough for the steps below
        long_wav = os.path.join(tmp, "long.wav")
        inputs = []
        for name in ("de-long.wav", "zh-long.wav", "en-long.wav") * 2:
            inputs += ["-i", os.path.join(SAMPLES, name)]
        h.ffmpeg(*inputs, "-filter_complex", "concat=n=6:v=0:a=1", "-t", "120", "-c:a", "pcm_s16le", long_wav)
        refs = h.tool_outputs(TOOL, MODEL, [second, taker_wav], threads=1)
        with h.Server(SERVER, MODEL, "-t", "1", "--queue", "2") as srv:
            running = upload(srv.port, long_wav)
            started = time.monotonic()
            time.sleep(1.0)  # the worker takes it
            waiting = []
            for path in (leaver, second):
                waiting.append(upload(srv.port, path))
                if waiting[-1].answered_within(0.3):
                    failures.append("a request behind the running one was answered at once: %r"
                                    % waiting[-1].answer(10))
                if path == second:  # the server may answer its end with an interim 100 Continue
                    waiting[-1].sock.shutdown(socket.SHUT_WR)
            health = h.request(srv.port, "GET", "/health", timeout=2)
            if health.status != 200:
                failures.append("/health with the worker busy and the queue full: %r" % health)
            refused = h.post_file(srv.port, second, response_format="text", timeout=10)
            problem = h.error_problem(refused, 503, None, "server_busy")
            if problem or not (refused.header("retry-after") or "").isdigit():
                failures.append("the request past --queue 2: %s, Retry-After %r"
                                % (problem or refused.status, refused.header("retry-after")))
            waiting[0].close()
            # The server learns of the hang-up on its own time; the place must be free
            # before the long transcription ends, and a request refused until then is retried.
            taker = None
            while taker is None and not running.answered_within(0):
                candidate = upload(srv.port, taker_wav)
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
            try:
                problem = h.answer_problem(waiting[1].answer(60), "text", refs[second])
            except (OSError, TimeoutError) as e:
                problem = str(e)
            waiting[1].close()
            if problem:
                failures.append("the half-closed request behind the one that hung up: " + problem)
            if taker is None:
                failures.append("no request was taken into the queue in the %.1f s the long transcription "
                                "ran after the waiting client hung up: it kept its place" % took)
            else:
                problem = h.answer_problem(taker.answer(60), "text", refs[taker_wav])
                taker.close()
                if problem:
                    failures.append("the request that took the freed place: " + problem)
            gone = srv.wait_for_log(lambda e: e[3] == "499", timeout=5)
            all_gone = [e for e in srv.access_log() if e[3] == "499"]
            if gone is None:
                failures.append("no access-log line with 499 for the client that hung up:\n"
                                + srv.stderr_text())
            elif gone[6] != "-":
                failures.append("the client that hung up was transcribed: %s" % " ".join(gone))
            if len(all_gone) > 1:
                failures.append("%d access-log lines with 499, one for the client that hung up" % len(all_gone))
            answered = lambda: [e for e in srv.access_log() if e[3] == "200" and e[2] == h.TRANSCRIBE]  # noqa: E731
            srv.wait_for_log(lambda _: len(answered()) >= 3, timeout=5)  # a line may follow its answer
            lengths = [round(float(e[4].rstrip("s")), 1) if e[4] != "-" else None for e in answered()]
            want = [round(h.wav_seconds(p), 1) for p in (long_wav, second, taker_wav)]
            if lengths != want:
                failures.append("transcribed in the order of audio lengths %s, not %s (the running one, the "
                                "one behind the hang-up, the one that took the place)" % (lengths, want))
    finally:
        shutil.rmtree(tmp)
    return h.report("queue and hang-up", failures)


if __name__ == "__main__":
    sys.exit(main())
