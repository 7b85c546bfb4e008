#!/usr/bin/env python3
"""--workers 2, each worker a process with its own model, behind the one queue:
- two long requests are transcribed at once (neither waits), and a short one sent behind
  them waits only for the first free worker, not for both;
- a worker process killed mid-request: that request gets a 500 in OpenAI's shape, a new
  process takes its place, and one killed while idle is replaced before it is given work;
- SIGTERM with both workers busy and one request queued: both running ones are answered
  with their documents, the queued one gets 503, the server exits 0 and no worker outlives it;
- a flood past --queue 1 from 10 clients: every answer is its own file's document or a 503
  with Retry-After, never another client's document.

usage: workers_test.py SERVER TOOL MODEL SAMPLES_DIR
"""
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_harness as h  # noqa: E402

SERVER, TOOL, MODEL, SAMPLES = sys.argv[1:5]
WORKER_STARTED = re.compile(r"^quillon-server: worker (\d+) started, pid (\d+)$")
SHORT_NAMES = ("en-371.wav", "en-90482.wav", "de-4096.wav", "de-5813.wav", "zh-761.wav", "zh-2580.wav")


upload = h.upload


def answer_or_error(ex, timeout):
    try:
        return ex.answer(timeout)
    except (OSError, TimeoutError) as e:
        return e
    finally:
        ex.close()


def worker_pids(srv):
    """{worker number: pid of its latest process}, from the log."""
    pids = {}
    for m in filter(None, map(WORKER_STARTED.match, list(srv.lines))):
        pids[int(m.group(1))] = int(m.group(2))
    return pids


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def busy_worker(pids):
    """The pid among pids that uses the processor, sampled over 0.3 s."""
    before = {p: cpu_ticks(p) for p in pids}
    time.sleep(0.3)
    return max(pids, key=lambda p: cpu_ticks(p) - before[p])


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def parallel_problems(long_wav, short, refs):
    problems = []
    with h.Server(SERVER, MODEL, "--workers", "2", "-t", "1") as srv:
        longs = [upload(srv.port, long_wav) for _ in range(2)]
        time.sleep(0.5)
        behind = upload(srv.port, short)
        for i, ex in enumerate(longs):
            got = answer_or_error(ex, 120)
            problem = h.answer_problem(got, "text", refs[long_wav]) if isinstance(got, h.Answer) else str(got)
            if problem:
                problems.append("long request %d of 2 at once: %s" % (i + 1, problem))
        got = answer_or_error(behind, 120)
        problem = h.answer_problem(got, "text", refs[short]) if isinstance(got, h.Answer) else str(got)
        if problem:
            problems.append("the short request behind them: " + problem)
        # a request's log line may follow its answer
        srv.wait_for_log(lambda _: len([e for e in srv.access_log() if e[2] == h.TRANSCRIBE]) >= 3, timeout=5)
        log = [e for e in srv.access_log() if e[2] == h.TRANSCRIBE]
        longs_log = [e for e in log if e[4] != "-" and float(e[4][:-1]) > 30]
        transcribe = [float(e[6][:-1]) for e in longs_log]
        waits = [float(e[5][:-1]) for e in longs_log]
        if len(longs_log) != 2 or max(waits) > 0.3:
            problems.append("the two long requests were not taken at once: %s" % log)
        short_log = [e for e in log if e not in longs_log]
        # it waits for the first worker free, which is about when the first long one ends
        if len(short_log) != 1 or float(short_log[0][5][:-1]) > min(transcribe) + 0.5:
            problems.append("the short request waited for more than one long one: %s" % log)
    return problems


def killed_worker_problems(long_wav, short, refs):
    problems = []
    with h.Server(SERVER, MODEL, "--workers", "2", "-t", "1") as srv:
        pids = worker_pids(srv)
        running = upload(srv.port, long_wav)
        time.sleep(0.7)
        victim = busy_worker(list(pids.values()))
        os.kill(victim, signal.SIGKILL)
        got = answer_or_error(running, 30)
        problem = (h.error_problem(got, 500, None, "worker_failed", says="killed by signal 9")
                   if isinstance(got, h.Answer) else str(got))
        if problem:
            problems.append("the request of a worker killed mid-request: " + problem)
        if not wait_until(lambda: set(worker_pids(srv).values()) - set(pids.values()), 30):
            problems.append("no new worker process after one was killed: %s" % srv.lines[-5:])
        # the other one dies while idle: the next requests must not meet its closed socket
        idle = [p for p in worker_pids(srv).values() if p != victim and p in pids.values()]
        for p in idle:
            os.kill(p, signal.SIGKILL)
        wait_until(lambda: not any(alive(p) for p in idle), 10)
        for path in (short, short, short):
            got = h.post_file(srv.port, path, response_format="text", timeout=60)
            problem = h.answer_problem(got, "text", refs[path])
            if problem:
                problems.append("a request after the kills: " + problem)
        # an idle worker's death is noticed within a second, on the server's own time
        replaced = lambda: not (set(worker_pids(srv).values()) & set(pids.values()))  # noqa: E731
        wait_until(replaced, 10)
        now = worker_pids(srv)
        if len(now) != 2 or not all(alive(p) for p in now.values()) or set(now.values()) & set(pids.values()):
            problems.append("workers after the kills: %s (at the start %s)" % (now, pids))
    return problems


def drain_problems(long_wav, short, refs):
    problems = []
    with h.Server(SERVER, MODEL, "--workers", "2", "-t", "1") as srv:
        pids = list(worker_pids(srv).values())
        running = [upload(srv.port, long_wav) for _ in range(2)]
        time.sleep(0.7)
        queued = upload(srv.port, short)
        time.sleep(0.3)
        srv.proc.send_signal(signal.SIGTERM)
        got = answer_or_error(queued, 30)
        problem = h.error_problem(got, 503, None, "shutting_down") if isinstance(got, h.Answer) else str(got)
        if problem:
            problems.append("the request queued at SIGTERM: " + problem)
        for i, ex in enumerate(running):
            got = answer_or_error(ex, 120)
            problem = h.answer_problem(got, "text", refs[long_wav]) if isinstance(got, h.Answer) else str(got)
            if problem:
                problems.append("running request %d of 2 at SIGTERM: %s" % (i + 1, problem))
        status = srv.wait_exit(20)
        if status != 0:
            problems.append("exit status %s after the drain, not 0" % status)
        if any(alive(p) for p in pids):
            problems.append("worker processes %s outlived the server" % [p for p in pids if alive(p)])
    return problems


def flood_problems(refs):
    problems = []
    lock = threading.Lock()
    statuses = []
    with h.Server(SERVER, MODEL, "--workers", "2", "-t", "1", "--queue", "1") as srv:
        def client(i):
            path = os.path.join(SAMPLES, SHORT_NAMES[i % len(SHORT_NAMES)])
            for _ in range(3):
                try:
                    got = h.post_file(srv.port, path, response_format="text", timeout=60)
                except (OSError, TimeoutError) as e:
                    problem = str(e)
                else:
                    if got.status == 503:
                        problem = h.error_problem(got, 503, None, "server_busy")
                        if not (got.header("retry-after") or "").isdigit():
                            problem = "Retry-After %r" % got.header("retry-after")
                    else:
                        problem = h.answer_problem(got, "text", refs[path])
                with lock:
                    statuses.append(getattr(got, "status", None))
                    if problem:
                        problems.append("flood, %s: %s" % (os.path.basename(path), problem))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
    if 503 not in statuses or 200 not in statuses:
        problems.append("the flood past --queue 1 got %s: it should see both 200s and 503s" % sorted(set(statuses)))
    return problems


def main():
    h.exit_on_sigterm()
    tmp = tempfile.mkdtemp()
    try:
        # 79 s of speech: some 5 s on one thread here
        long_wav = os.path.join(tmp, "long.wav")
        inputs = []
        for name in ("de-long.wav", "zh-long.wav", "en-long.wav"):
            inputs += ["-i", os.path.join(SAMPLES, name)]
        h.ffmpeg(*inputs, "-filter_complex", "concat=n=3:v=0:a=1", "-c:a", "pcm_s16le", long_wav)
        shorts = [os.path.join(SAMPLES, n) for n in SHORT_NAMES]
        short = shorts[1]
        refs = h.tool_outputs(TOOL, MODEL, [long_wav] + shorts, threads=1)
        failures = parallel_problems(long_wav, short, refs)
        failures += killed_worker_problems(long_wav, short, refs)
        failures += drain_problems(long_wav, short, refs)
        failures += flood_problems(refs)
    finally:
        shutil.rmtree(tmp)
    return h.report("workers", failures)


if __name__ == "__main__":
    sys.exit(main())
