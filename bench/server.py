#!/usr/bin/env python3
"""quillon-server against the tool on the same files, and /health while it transcribes.

    python3 bench/server.py [--build build] [--models digits,tiny,base] [--files 24]
                            [--clients 4] [--threads N] [--rounds 4] [--health 500]
                            [--out build/bench/results] [--audio-dir DIR] [--quick]

Throughput: --files recordings of 5 to 20 s (the digit recordings of samples/ with half a
second between them, padded with silence to their length; every other one a 16 kHz mono
WAV, the rest MP3s made by ffmpeg as bench/media.py makes them) are transcribed by the
tool in one run (`quillon -m MODEL -t N -f json -q FILE...`, the whole process timed) and
by a server started for the run (`quillon-server -m MODEL -t N --queue Q`), sent as
requests by --clients concurrent clients over kept connections (the time from the first
request to the last answer; the server's start-up, its model load, is timed apart). Tool
and server take turns, tool first in even rounds and server first in odd ones; the
figures are audio seconds per second of wall time and the per-round ratio server/tool,
as medians with their ranges. Before the timed rounds, one server pass serves as the
warm-up and the screen of the files: a file whose transcription takes more than three
times the median time per second of audio (a generated model decoding to the end of
its window and through the temperature fallback) is left out for that model, and said
so. Every round checks that both sides gave every file the same segments.

Health: a probe process sends --health GET /health requests, each on a new connection and
then all on one kept connection, first to an idle server and then to one kept busy by
--clients clients sending transcriptions without pause (so the queue is never empty);
p50, p99 and the largest latency, from connecting (or sending, on the kept connection) to
the last byte of the answer; where the server closes a kept connection after its answer,
the next request connects again, and the count of such closes is reported.

Every process (the tool, the server, the clients, the probe) runs on this process's
processors: run it under `taskset -c LIST` to keep it off the rest of the machine. The
thread count defaults to the number of those processors. --models takes digits (the
shipped model), tiny and base (generated with whisper's shapes by make_model, as
bench/load.py makes them), or paths; --health-model picks the model of the /health runs.
Results land in --out as TAG.jsonl and TAG.md (--tag, default server).
--quick is a short run of everything, for bench/smoke.sh. Standard library only.

    python3 bench/server.py --workers-goal --speech LONG.wav [--models ...] [--clients 8]
                            [--configs 4x2,1x8] [--mix-files 32] [--long-seconds 600]

--workers-goal measures `--workers K -t T` instead, for each WORKERSxTHREADS of --configs
(the last is the baseline): the throughput of --mix-files cuts of --speech, 5 to 20 s each
in shuffled lengths, sent once each by --clients clients (queue room for all of them),
over --rounds rounds in alternating order; then the latency of a 5 s cut, alone (median of
--shorts) and sent --shorts times one after another starting a second after a
--long-seconds cut was sent, each marked whether the long one was still running when it
came back. The access log's waits give the mean wait of the mix's requests under 10 s of
audio against the others'. Files are cut by ffmpeg into --audio-dir.
"""
import argparse
import atexit
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audio  # noqa: E402  (the recordings)
from clients import Clients, multipart, post_request, read_answer  # noqa: E402  (HTTP over plain sockets)
import load  # noqa: E402  (make_model)
import run as bench  # noqa: E402  (TOP, SR)

LISTENING = re.compile(r"^quillon-server: listening on http://(\[[^\]]+\]|[^\s:/]+):(\d+)$")
ACCESS = re.compile(r"^quillon-server: \S+ POST /v1/audio/transcriptions (\d{3}) audio=(-|[\d.]+)s? "
                    r"wait=(-|[\d.]+)s? transcribe=(-|[\d.]+)s?$")

# ---- audio ------------------------------------------------------------------------------


def make_files(audio_dir, n, mp3, longest=20):
    """n recordings from 5 s to `longest`, each file starting at another clip (bench/audio.py).
    Returns [(path, seconds)]."""
    cs = audio.clips()
    files = []
    for i in range(n):
        seconds = 5 + (longest - 5) * i / max(n - 1, 1)
        body = audio.digits_body(cs, i, seconds)
        stem = os.path.join(audio_dir, "srv-%02d-%.1fs" % (i, seconds))
        path = stem + ".wav"
        audio.write_wav(path, body)
        if mp3 and i % 2 == 1:
            wav, path = path, stem + ".mp3"
            audio.write_mp3(wav, path, timeout=60)
        files.append((path, audio.seconds_of(body)))
    return files


# ---- the server -------------------------------------------------------------------------

RUNNING = set()  # servers and probes this run started: every exit path ends them


def end_all():
    for p in list(RUNNING):
        if p.poll() is None:
            p.kill()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        RUNNING.discard(p)


def die_with_parent():
    # should this script itself be killed (ctest's time-out), no server outlives it
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Server:
    def __init__(self, args, model, queue, workers=1, threads=None):
        self.lines = []
        self.port = None
        self.listening = threading.Event()
        t0 = time.monotonic()
        self.proc = subprocess.Popen(
            [args.server, "-m", model, "-t", str(threads or args.threads), "--port", "0", "--queue", str(queue),
             "--workers", str(workers)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            preexec_fn=die_with_parent)
        RUNNING.add(self.proc)
        threading.Thread(target=self._read, daemon=True).start()
        deadline = t0 + 120
        while not self.listening.wait(0.02):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                sys.exit("quillon-server did not start:\n" + "\n".join(self.lines[-20:]))
        self.start_seconds = time.monotonic() - t0

    def _read(self):
        # the access log must be drained, or the server blocks on a full pipe
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            m = LISTENING.match(line)
            if m and self.port is None:
                self.port = int(m.group(2))
                self.listening.set()

    def access(self):
        out = []
        for line in list(self.lines):
            m = ACCESS.match(line)
            if m:
                out.append(dict(status=int(m.group(1)), audio=float(m.group(2)) if m.group(2) != "-" else None,
                                wait=float(m.group(3)) if m.group(3) != "-" else None,
                                transcribe=float(m.group(4)) if m.group(4) != "-" else None))
        return out

    def kill(self):
        """Ends it at once: a long transcription left running is not waited for."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        RUNNING.discard(self.proc)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        RUNNING.discard(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---- one run of each side ---------------------------------------------------------------


def tool_run(args, model, files):
    cmd = [args.tool, "-m", model, "-t", str(args.threads), "-f", "json", "-q"] + [p for p, _ in files]
    t0 = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=3600)
    wall = time.monotonic() - t0
    if p.returncode != 0:
        sys.exit("the tool failed (%d): %s" % (p.returncode, p.stderr.decode("utf-8", "replace")))
    docs = [json.loads(line) for line in p.stdout.decode("utf-8").splitlines() if line.strip()]
    return dict(wall=wall, segments=[[s["text"] for s in d["segments"]] for d in docs])


def server_run(args, model, files, bodies):
    t0 = time.monotonic()
    with Server(args, model, queue=len(files) + args.clients) as srv:
        c = Clients(srv.port, bodies, args.clients)
        t1 = time.monotonic()
        c.start()
        c.join(t1 + 3600)
        t2 = time.monotonic()
        srv.stop()
        log = srv.access()
        start = srv.start_seconds
    if c.errors or c.refused or len(c.answers) != len(files):
        sys.exit("server run failed: %d refused, %d answered of %d, errors %s"
                 % (c.refused, len(c.answers), len(files), c.errors[:3]))
    segments = []
    for i in range(len(files)):
        status, body = c.answers[i]
        if status != 200:
            sys.exit("server answered %d for %s: %s" % (status, files[i][0], body[:300]))
        segments.append([s["text"] for s in json.loads(body)["segments"]])
    busy = sum(e["transcribe"] for e in log if e["transcribe"] is not None)
    return dict(wall=t2 - t1, wall_with_start=t2 - t0, start=start, worker_busy=busy, connections=c.connections,
                per_file=[(e["audio"], e["transcribe"]) for e in log], segments=segments)


def screen(args, model, files):
    """One server pass over every file, one client, so that each file's time stands alone:
    the warm-up, and the files a generated model loops on."""
    saved = args.clients
    args.clients = 1
    try:
        got = server_run(args, model, files, [multipart(p) for p, _ in files])
    finally:
        args.clients = saved
    # one client: the log's order is the files' order
    rates = [t / a for a, t in got["per_file"]]
    med = statistics.median(rates)
    keep = [f for f, r in zip(files, rates) if r <= 3 * med]
    dropped = [(os.path.basename(f[0]), round(r / med, 1)) for f, r in zip(files, rates) if r > 3 * med]
    return keep, dropped, rates


def same_segments(a, b):
    return sum(1 for x, y in zip(a, b) if x == y)


def throughput(args, name, model, files, log):
    keep, dropped, rates = screen(args, model, files)
    log.write(json.dumps(dict(model=name, screen=[(os.path.basename(p), r) for (p, _), r in zip(files, rates)],
                              dropped=dropped)) + "\n")
    if dropped:
        print("%s: left out (time per audio second against the median): %s" % (name, dropped), flush=True)
    bodies = [multipart(p) for p, _ in keep]
    audio = sum(s for _, s in keep)
    rounds = []
    for r in range(args.rounds):
        order = ("tool", "server") if r % 2 == 0 else ("server", "tool")
        got = {}
        for side in order:
            got[side] = tool_run(args, model, keep) if side == "tool" else server_run(args, model, keep, bodies)
        t, s = got["tool"], got["server"]
        rec = dict(model=name, round=r, order=order, audio_seconds=audio, files=len(keep),
                   tool_wall=t["wall"], server_wall=s["wall"], server_wall_with_start=s["wall_with_start"],
                   server_start=s["start"], server_worker_busy=s["worker_busy"], connections=s["connections"],
                   tool_speed=audio / t["wall"], server_speed=audio / s["wall"],
                   ratio=t["wall"] / s["wall"], ratio_with_start=t["wall"] / s["wall_with_start"],
                   same_segments=same_segments(t["segments"], s["segments"]),
                   tool_segment_count=sum(len(x) for x in t["segments"]),
                   server_segment_count=sum(len(x) for x in s["segments"]),
                   load=os.getloadavg()[0])
        rounds.append(rec)
        log.write(json.dumps(rec) + "\n")
        log.flush()
        print("%s round %d: tool %.2f s (%.1f audio s/s), server %.2f s (%.1f), ratio %.3f; "
              "start %.2f s, worker busy %.2f%%, %d connections; same segments %d/%d (%d against %d)"
              % (name, r, t["wall"], rec["tool_speed"], s["wall"], rec["server_speed"], rec["ratio"],
                 s["start"], 100 * s["worker_busy"] / s["wall"], s["connections"], rec["same_segments"], len(keep),
                 rec["tool_segment_count"], rec["server_segment_count"]), flush=True)
    return dict(name=name, rounds=rounds, dropped=dropped, files=len(keep), audio=audio)


# ---- /health ----------------------------------------------------------------------------


def probe(port, n, kept, gap):
    """n GET /health, each timed from connecting (kept: from sending) to the answer's end."""
    req = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (
        port, b"" if kept else b"Connection: close\r\n")
    times, failures, closed = [], 0, 0
    sock = None
    for _ in range(n):
        t0 = time.monotonic()
        deadline = t0 + 10
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(req)
            status, headers, body = read_answer(sock, deadline)
            if status != 200 or b'"ok"' not in body:
                failures += 1
            times.append(time.monotonic() - t0)
            if kept and headers.get("connection", "").lower() == "close":
                closed += 1  # the server would not keep it: the next request connects again
                sock.close()
                sock = None
        except (OSError, ConnectionError):
            failures += 1
            if sock:
                sock.close()
            sock = None
        if not kept and sock:
            sock.close()
            sock = None
        time.sleep(gap)
    if sock:
        sock.close()
    return dict(times=times, failures=failures, closed=closed)


def run_probe(port, n, kept, gap):
    """The probe in a process of its own, so that the load's client threads do not share
    its interpreter."""
    cmd = [sys.executable, os.path.abspath(__file__), "--probe", "%d,%d,%d,%g" % (port, n, kept, gap)]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
    RUNNING.add(p)
    try:
        out, _ = p.communicate(timeout=n * (gap + 10) + 30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        RUNNING.discard(p)
    return json.loads(out)


def stats(times):
    ms = sorted(t * 1000 for t in times)
    if not ms:
        return dict(n=0, p50=float("nan"), p99=float("nan"), max=float("nan"))
    return dict(n=len(ms), p50=ms[len(ms) // 2], p99=ms[min(len(ms) - 1, int(round(0.99 * (len(ms) - 1))))],
                max=ms[-1])


def health(args, model, files, log):
    bodies = [multipart(p) for p, _ in files]
    rows = []
    for state in ("idle", "busy"):
        with Server(args, model, queue=args.clients + 4) as srv:
            c = None
            if state == "busy":
                c = Clients(srv.port, bodies, args.clients, loop=True)
                c.start()
                time.sleep(1.0)  # every client's first request in
            served_before = len(srv.access())
            try:
                for kept in (False, True):
                    got = run_probe(srv.port, args.health, kept, args.gap)
                    s = stats(got["times"])
                    rec = dict(state=state, connection="kept" if kept else "new", failures=got["failures"],
                               closed_by_server=got["closed"],
                               transcriptions_meanwhile=len(srv.access()) - served_before, **s)
                    served_before = len(srv.access())
                    rows.append(rec)
                    log.write(json.dumps(dict(rec, times=got["times"])) + "\n")
                    log.flush()
                    print("health %s, %s connection: p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed, "
                          "%d transcriptions answered meanwhile%s" % (state, rec["connection"], s["p50"], s["p99"], s["max"],
                                                         got["failures"], rec["transcriptions_meanwhile"],
                                                         "; the server closed the connection after %d of "
                                                         "its answers" % got["closed"] if got["closed"] else ""),
                          flush=True)
            finally:
                if c:
                    c.stopping.set()
                    c.join(time.monotonic() + 600)
            if c and (c.errors or c.refused):
                print("busy load: %d refused, errors %s" % (c.refused, c.errors[:3]), flush=True)
    return rows


# ---- --workers: throughput of a mix, and a short request beside a long one -------------


def cut(source, start, seconds, path):
    """seconds of source from start, as a 16 kHz mono WAV, unless path is there already."""
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", "%.2f" % start, "-t", "%.2f" % seconds,
                        "-i", source, "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", path + ".tmp.wav"],
                       check=True, timeout=120)
        os.rename(path + ".tmp.wav", path)
    return path


def speech_files(args):
    """--mix-files cuts of --speech from 5 to 20 s, each from another place in it, and a
    5 s and a --long-seconds cut for the latency runs."""
    total = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                  args.speech], capture_output=True, text=True, check=True).stdout)
    mix = []
    for i in range(args.mix_files):
        seconds = 5 + 15 * ((i * 7) % args.mix_files) / max(args.mix_files - 1, 1)  # lengths shuffled
        start = (total - 20) * i / max(args.mix_files, 1)
        mix.append((cut(args.speech, start, seconds, os.path.join(args.audio_dir, "mix-%02d.wav" % i)), seconds))
    short = cut(args.speech, total / 3, 5, os.path.join(args.audio_dir, "short-5s.wav"))
    long_ = cut(args.speech, 0, min(args.long_seconds, total), os.path.join(args.audio_dir, "long.wav"))
    return mix, short, long_


def parse_config(text):
    workers, threads = text.split("x")
    return int(workers), int(threads)


def mix_run(args, model, config, bodies):
    workers, threads = config
    with Server(args, model, queue=len(bodies) + args.clients, workers=workers, threads=threads) as srv:
        c = Clients(srv.port, bodies, args.clients)
        t0 = time.monotonic()
        c.start()
        c.join(t0 + 3600)
        wall = time.monotonic() - t0
        log = srv.access()
    statuses = sorted(set(st for st, _ in c.answers.values()))
    if c.errors or len(c.answers) != len(bodies) or statuses != [200]:
        sys.exit("mix run %dx%d failed: %d answered of %d, statuses %s, errors %s"
                 % (workers, threads, len(c.answers), len(bodies), statuses, c.errors[:3]))
    texts = [json.loads(c.answers[i][1])["text"] for i in range(len(bodies))]
    return dict(wall=wall, texts=texts, waits=[(e["audio"], e["wait"]) for e in log])


def timed_request(port, body, timeout=3600):
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(post_request(port, body))
        status, _, answer = read_answer(sock, t0 + timeout)
    if status != 200:
        sys.exit("a latency request got %d: %s" % (status, answer[:300]))
    return time.monotonic() - t0


def latency_run(args, model, config, short, long_):
    """The 5 s request's latency alone, then --shorts of them one after another, the first
    a second after the long recording was sent; whether the long one was still running when
    each ended."""
    workers, threads = config
    short_body, long_body = multipart(short), multipart(long_)
    with Server(args, model, queue=8, workers=workers, threads=threads) as srv:
        timed_request(srv.port, short_body)  # warm-up
        idle = statistics.median(timed_request(srv.port, short_body) for _ in range(args.shorts))
        done = threading.Event()

        def long_request():
            try:
                timed_request(srv.port, long_body)
            except OSError:
                pass  # the server killed once the short ones are measured
            done.set()

        threading.Thread(target=long_request, daemon=True).start()
        time.sleep(1.0)
        busy = []
        for _ in range(args.shorts):
            took = timed_request(srv.port, short_body)
            busy.append((took, not done.is_set()))
        srv.kill()
    return dict(idle=idle, busy=busy)


def workers_goal(args, log):
    mix, short, long_ = speech_files(args)
    bodies = [multipart(p) for p, _ in mix]
    audio_total = sum(s for _, s in mix)
    configs = [parse_config(c) for c in args.configs.split(",")]
    rows = []
    for entry in [n for n in args.models.split(",") if n]:
        model = model_path(args, entry)
        name = os.path.splitext(os.path.basename(entry))[0]  # ggml-tiny for a path, digits for digits
        mix_run(args, model, configs[0], bodies[: args.clients])  # warm-up: the page cache, the model file
        speeds = {c: [] for c in configs}
        texts = {}
        waits = {}
        for r in range(args.rounds):
            for config in (configs if r % 2 == 0 else configs[::-1]):
                got = mix_run(args, model, config, bodies)
                speeds[config].append(audio_total / got["wall"])
                texts[config], waits[config] = got["texts"], got["waits"]
                rec = dict(kind="mix", model=name, round=r, workers=config[0], threads=config[1],
                           clients=args.clients, files=len(mix), audio_seconds=audio_total, wall=got["wall"],
                           waits=got["waits"], load=os.getloadavg()[0])
                log.write(json.dumps(rec) + "\n")
                log.flush()
                print("%s round %d, --workers %d -t %d: %.2f s, %.1f audio s/s" % (
                    name, r, config[0], config[1], got["wall"], audio_total / got["wall"]), flush=True)
        lat = {}
        for config in configs:
            lat[config] = latency_run(args, model, config, short, long_)
            log.write(json.dumps(dict(kind="latency", model=name, workers=config[0], threads=config[1],
                                      long_seconds=args.long_seconds, **lat[config])) + "\n")
            log.flush()
            print("%s --workers %d -t %d: 5 s request alone %.2f s, beside the long one %s" % (
                name, config[0], config[1], lat[config]["idle"],
                ", ".join("%.2f s%s" % (t, "" if running else " (long one over)") for t, running in
                          lat[config]["busy"])), flush=True)
        same = sum(a == b for a, b in zip(texts[configs[0]], texts[configs[-1]]))
        rows.append(dict(model=name, speeds=speeds, lat=lat, same=same, files=len(mix), waits=waits))
    return rows, audio_total


def short_waits(waits, below=10):
    """Mean wait of the requests under `below` seconds of audio, and of the others."""
    short = [w for a, w in waits if a is not None and a < below]
    other = [w for a, w in waits if a is not None and a >= below]
    return statistics.mean(short) if short else 0.0, statistics.mean(other) if other else 0.0


def workers_table(args, rows, audio_total):
    configs = [parse_config(c) for c in args.configs.split(",")]
    first, last = configs[0], configs[-1]
    lines = ["%d files of 5–20 s cut from %s (%.0f s of audio), %d clients, processors %s, %d rounds; "
             "medians (ranges)\n\n" % (args.mix_files, os.path.basename(args.speech), audio_total, args.clients,
                                       ",".join(map(str, sorted(os.sched_getaffinity(0)))), args.rounds),
             "| model | server | audio s/s | against --workers %d -t %d | mean wait, under 10 s / 10 s and over |"
             " 5 s alone, s | 5 s beside a %.0f s one, s (its ratio) | same text |\n"
             "|---|---|---|---|---|---|---|---|\n" % (last[0], last[1], args.long_seconds)]
    for r in rows:
        base = statistics.median(r["speeds"][last])
        for config in configs:
            sp = r["speeds"][config]
            lat = r["lat"][config]
            beside = [t for t, running in lat["busy"] if running] or [lat["busy"][0][0]]
            ws, wl = short_waits(r["waits"][config])
            lines.append("| %s | --workers %d -t %d | %s | %.2f× | %.2f / %.2f s | %.2f | %s (%.2f×) | %s |\n" % (
                r["model"], config[0], config[1], mr(sp, "%.1f"), statistics.median(sp) / base, ws, wl,
                lat["idle"], mr(beside), statistics.median(beside) / lat["idle"],
                "%d/%d" % (r["same"], r["files"]) if config == first else "-"))
    return "".join(lines)


# ---- tables -----------------------------------------------------------------------------


def mr(values, fmt="%.2f"):
    return (fmt + " (" + fmt + "–" + fmt + ")") % (statistics.median(values), min(values), max(values))


def tables(args, results, health_rows):
    mask = sorted(os.sched_getaffinity(0))
    lines = ["%d files of 5–%d s (%s), %d clients, %d threads, processors %s, %d rounds; "
             "medians (ranges)\n\n" % (args.files_used, args.longest,
                                       "%s only" % args.only if args.only else "every other one MP3",
                                       args.clients, args.threads,
                                       ",".join(map(str, mask)), args.rounds)]
    if results:
        lines.append("| model | files | audio, s | tool, audio s/s | server, audio s/s | server/tool | "
                     "server/tool with its start | server start, s | worker busy | same segments |\n"
                     "|---|---|---|---|---|---|---|---|---|---|\n")
    for res in results:
        rs = res["rounds"]
        lines.append("| %s | %d | %.0f | %s | %s | %s | %s | %s | %s | %s |\n" % (
            res["name"], res["files"], res["audio"], mr([r["tool_speed"] for r in rs], "%.1f"),
            mr([r["server_speed"] for r in rs], "%.1f"), mr([r["ratio"] for r in rs], "%.3f"),
            mr([r["ratio_with_start"] for r in rs], "%.3f"), mr([r["server_start"] for r in rs]),
            mr([100 * r["server_worker_busy"] / r["server_wall"] for r in rs], "%.2f%%"),
            "%d/%d files every round" % (res["files"], res["files"])
            if all(r["same_segments"] == res["files"] for r in rs)
            else "**%s**" % ", ".join("%d/%d" % (r["same_segments"], res["files"]) for r in rs)))
    for res in results:
        if res["dropped"]:
            lines.append("\n%s: left out, time per audio second against the median: %s\n" % (
                res["name"], ", ".join("%s %.1f×" % d for d in res["dropped"])))
    if health_rows:
        lines.append("\nGET /health, %d requests each, %g ms apart, latency in ms\n\n"
                     "| server | connection | p50 | p99 | max | failed | transcriptions meanwhile | closed by the server |\n"
                     "|---|---|---|---|---|---|---|---|\n" % (args.health, args.gap * 1000))
        for h in health_rows:
            lines.append("| %s | %s | %.2f | %.2f | %.2f | %d | %d | %s |\n" % (
                h["state"], h["connection"], h["p50"], h["p99"], h["max"], h["failures"],
                h["transcriptions_meanwhile"], h["closed_by_server"] if h["connection"] == "kept" else "-"))
    return "".join(lines)


def model_path(args, name):
    return load.model_path(args.build, name)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--probe":
        port, n, kept, gap = sys.argv[2].split(",")
        print(json.dumps(probe(int(port), int(n), kept == "1", float(gap))))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(bench.TOP, "build"))
    ap.add_argument("--models", default="digits,tiny,base")
    ap.add_argument("--files", type=int, default=24)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--threads", type=int, default=0, help="default: the processors this process may use")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--health", type=int, default=500, help="requests of each kind; 0: none")
    ap.add_argument("--gap", type=float, default=0.01, help="seconds between /health requests")
    ap.add_argument("--health-model", default="digits")
    ap.add_argument("--out", default=None)
    ap.add_argument("--audio-dir", default=None)
    ap.add_argument("--tag", default="server")
    ap.add_argument("--only", choices=["wav", "mp3"], help="the WAV files or the MP3 files of the set alone")
    ap.add_argument("--quick", action="store_true", help="a short run of everything (bench/smoke.sh)")
    ap.add_argument("--workers-goal", action="store_true",
                    help="--workers instead: throughput of a mix of --speech cuts from --clients clients for each "
                         "of --configs, and a 5 s request's latency beside a --long-seconds one")
    ap.add_argument("--speech", help="a long recording of speech to cut the --workers-goal files from")
    ap.add_argument("--configs", default="4x2,1x8", help="WORKERSxTHREADS,...; the last one is the baseline")
    ap.add_argument("--mix-files", type=int, default=32)
    ap.add_argument("--long-seconds", type=float, default=600)
    ap.add_argument("--shorts", type=int, default=3, help="5 s requests of each latency kind")
    args = ap.parse_args()
    if args.quick:
        args.models, args.files, args.clients, args.rounds, args.health = "digits", 4, 2, 1, 20
    args.build = os.path.abspath(args.build)
    args.threads = args.threads or len(os.sched_getaffinity(0))
    args.tool = os.path.join(args.build, "bin", "quillon")
    args.server = os.path.join(args.build, "bin", "quillon-server")
    args.out = args.out or os.path.join(args.build, "bench", "results")
    args.audio_dir = args.audio_dir or os.path.join(args.build, "bench", "audio", "server")
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.audio_dir, exist_ok=True)

    atexit.register(end_all)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if args.workers_goal:
        if not args.speech:
            sys.exit("--workers-goal needs --speech FILE, a long recording")
        if args.quick:
            args.mix_files, args.rounds, args.long_seconds, args.shorts = 4, 1, 20, 1
        log = open(os.path.join(args.out, args.tag + ".jsonl"), "a")
        rows, audio_total = workers_goal(args, log)
        text = workers_table(args, rows, audio_total)
        with open(os.path.join(args.out, args.tag + ".md"), "w") as f:
            f.write(text)
        print(text)
        return
    mp3 = shutil.which("ffmpeg") is not None
    args.longest = 8 if args.quick else 20
    files = make_files(args.audio_dir, args.files, mp3, longest=args.longest)
    if args.only:
        files = [f for f in files if f[0].endswith("." + args.only)]
    args.files_used = len(files)
    print("%d files, %.0f s of audio%s; %d threads on processors %s" % (
        len(files), sum(s for _, s in files), "" if mp3 else " (no ffmpeg: WAV only)", args.threads,
        ",".join(map(str, sorted(os.sched_getaffinity(0))))), flush=True)
    log = open(os.path.join(args.out, args.tag + ".jsonl"), "a")
    results = [throughput(args, name, model_path(args, name), files, log) for name in args.models.split(",") if name]
    health_rows = health(args, model_path(args, args.health_model), files, log) if args.health else []
    text = tables(args, results, health_rows)
    with open(os.path.join(args.out, args.tag + ".md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
