#!/usr/bin/env python3
"""SIGTERM while a transcription runs, two requests wait behind it and two connections idle
(one kept alive after its answer, one with half a head): the running one is finished and
answered with its document, the waiting ones get 503 shutting_down, new connections are
refused, and the server exits 0 soon after, without waiting out the idle ones. Then the
two ways a stop does not wait for a long transcription: a second signal ends the server at
once, by that signal, and past --stop-timeout the running request gets 503 shutting_down
and the server exits 0.

usage: shutdown_test.py SERVER TOOL MODEL SAMPLES_DIR
"""
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as h  # noqa: E402

SERVER, TOOL, MODEL, SAMPLES = sys.argv[1:5]


upload = h.upload


def answer_or_error(ex, timeout):
    """The exchange's answer, or the error that came instead of one."""
    try:
        return ex.answer(timeout)
    except (OSError, TimeoutError) as e:
        return e


def signalled_during(long_wav, signals, *options):
    """Starts a transcription of long_wav, then sends each of signals half a second apart;
    returns the server's exit status (None: still running 10 s after the last), the seconds
    from the first signal to its exit, and what the running request's client got."""
    try:
        srv = h.Server(SERVER, MODEL, "-t", "1", *options)
    except RuntimeError as e:
        return str(e), 0, None
    with srv:
        running = upload(srv.port, long_wav, "text")
        time.sleep(1.0)  # the worker takes it
        if running.answered_within(0):
            return "the long transcription ended before the signal: it needs a longer recording", 0, None
        first = time.monotonic()
        for i, sig in enumerate(signals):
            if i:
                time.sleep(0.5)
            srv.proc.send_signal(sig)
        got = answer_or_error(running, 15)
        running.close()
        status = srv.wait_exit(10)
        return status, time.monotonic() - first, got


def quick_stop_problems(long_wav):
    """A second signal, and --stop-timeout: neither waits for the transcription to end."""
    problems = []
    status, took, _ = signalled_during(long_wav, (signal.SIGTERM, signal.SIGINT))
    if status != -signal.SIGINT or took > 2.5:
        problems.append("SIGTERM, then SIGINT half a second later: exit status %s after %.1f s, not the end "
                        "by SIGINT at once" % (status, took))
    status, took, got = signalled_during(long_wav, (signal.SIGTERM,), "--stop-timeout", "1")
    problem = h.error_problem(got, 503, None, "shutting_down") if isinstance(got, h.Answer) else str(got)
    if problem:
        problems.append("the transcription running past --stop-timeout 1: %s" % problem)
    if status != 0 or took > 4:
        problems.append("SIGTERM with --stop-timeout 1 during a long transcription: exit status %s after %.1f s"
                        % (status, took))
    return problems


def main():
    h.exit_on_sigterm()
    failures = []
    # 79 s of speech: some 5 s on one thread here
    tmp = tempfile.mkdtemp()
    long_wav = os.path.join(tmp, "long.wav")
    inputs = []
    for name in ("de-long.wav", "zh-long.wav", "en-long.wav"):
        inputs += ["-i", os.path.join(SAMPLES, name)]
    h.ffmpeg(*inputs, "-filter_complex", "concat=n=3:v=0:a=1", "-c:a", "pcm_s16le", long_wav)
    shorts = [os.path.join(SAMPLES, n) for n in ("zh-761.wav", "en-371.wav")]
    refs = {}
    tool = threading.Thread(target=lambda: refs.update(h.tool_outputs(TOOL, MODEL, [long_wav], threads=1)))
    tool.start()
    try:
        # idle connections must not hold the exit up for as long as they may idle
        with h.Server(SERVER, MODEL, "-t", "1", "--queue", "4", "--header-timeout", "30") as srv:
            running = upload(srv.port, long_wav, "text")
            time.sleep(1.0)  # the worker takes it
            waiting = [upload(srv.port, path, "json") for path in shorts]
            idle = h.Exchange(srv.port, "GET", "/health", keep_alive=True)
            idle.answer(10)
            half_sent = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            half_sent.sendall(b"GET /health HTTP/1.1\r\nHo")
            time.sleep(0.5)
            if running.answered_within(0):
                failures.append("the long transcription ended before SIGTERM: it needs a longer recording")
            srv.proc.send_signal(signal.SIGTERM)
            signalled = time.monotonic()
            for path, ex in zip(shorts, waiting):
                got = answer_or_error(ex, 60)
                problem = (h.error_problem(got, 503, None, "shutting_down") if isinstance(got, h.Answer)
                           else str(got))
                ex.close()
                if problem:
                    failures.append("a request waiting at SIGTERM (%s): %s" % (os.path.basename(path), problem))
            # the queued ones' 503s come after the server stopped accepting: from here on, refused
            try:
                late = h.Exchange(srv.port, "GET", "/health")
                at = time.monotonic() - signalled
                try:
                    then = repr(late.answer(5))
                except (OSError, TimeoutError) as e:
                    then = repr(e)
                late.close()
                failures.append("a new connection %.3f s after SIGTERM (after its 503s) was accepted, then: %s"
                                % (at, then))
            except ConnectionRefusedError:
                pass
            except OSError as e:
                failures.append("a new connection after SIGTERM: %s, not refused" % e)
            finished = answer_or_error(running, 120)
            running.close()
            status = srv.wait_exit(10)
            idle.close()
            half_sent.close()
            tool.join(300)
            problem = (h.answer_problem(finished, "text", refs[long_wav]) if isinstance(finished, h.Answer)
                       else str(finished))
            if problem:
                failures.append("the transcription running at SIGTERM: " + problem)
            if status != 0:
                failures.append("the server exited with %s, not 0, within 10 s of its last answer (a kept-alive "
                                "and a half-sent connection open, which may idle for 30 s)" % status)
            # (the half-sent head may have a line of its own, as a request cut short)
            lines = sorted((e[2], e[3]) for e in srv.access_log() if e[2] == h.TRANSCRIBE or e[3] == "200")
            want = sorted([("/health", "200"), (h.TRANSCRIBE, "200"), (h.TRANSCRIBE, "503"), (h.TRANSCRIBE, "503")])
            if lines != want:
                failures.append("access log %s, not %s" % (lines, want))
        # 4 minutes of speech: some 15 s on one thread here, far longer than a quick stop may take
        longer_wav = os.path.join(tmp, "longer.wav")
        h.ffmpeg("-stream_loop", "2", "-i", long_wav, "-c:a", "pcm_s16le", longer_wav)
        failures += quick_stop_problems(longer_wav)
    finally:
        tool.join(300)
        shutil.rmtree(tmp)
    return h.report("shutdown", failures)


if __name__ == "__main__":
    sys.exit(main())
