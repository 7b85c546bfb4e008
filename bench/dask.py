#!/usr/bin/env python3
"""quillon-dask on one machine against the tool, its cost per file, and its scaling.

    python3 bench/dask.py [--build build] [--models digits,tiny,base] [--files 100]
                          [--shortest 3] [--longest 30] [--rounds 3] [--tool-threads 1,2,4,8]
                          [--sweep-every 5] [--short-files 16,64] [--short-rounds 3]
                          [--scaling 1,2,4,6,8] [--mixes 2x4,4x2] [--scaling-every 3]
                          [--scaling-model digits] [--screen-from TAG.jsonl]
                          [--steps sweep,throughput,overhead,scaling] [--python /usr/bin/python3]
                          [--out build/bench/results] [--audio-dir DIR] [--tag dask] [--quick]
                          [--limit-models tiny,base] [--limit-files 100] [--limit-shortest 3]
                          [--limit-longest 600] [--limit-every 8] [--limit-orders input,longest]
                          [--limit-parts loops,short] [--limit-short 160]

The files: --files recordings of --shortest to --longest seconds, their lengths spread
evenly on a log scale (more short files than long ones, as an archive of recordings has)
and put in a fixed shuffled order; each is the digit recordings of samples/ with half a
second between them, starting at another recording and padded with silence to its
length, as bench/server.py makes them; every other one a 16 kHz mono WAV, the rest MP3s.

sweep: the tool, `quillon -m MODEL -t T -f json -q FILE...`, on every --sweep-every'th
file at each --tool-threads count, the counts taking turns over two rounds; the fastest
count by the median is the tool's for the throughput rounds (--tool-threads N alone skips
the sweep). throughput: the tool at that count on all files in one run against
`quillon-dask -m MODEL -f json -q FILE...` at its default (a local cluster sized to the
processors this process may use, one thread a worker), whole processes timed, taking
turns over --rounds (the tool first in even rounds); audio seconds per second of wall
time, the ratio dask/tool, and whether the two printed the same lines, byte for byte.
On the generated models, a first pass of one Python process (8 threads, file by file)
warms the page cache and leaves out, for that model, a file whose time per second of
audio is more than three times the median (the decoder running to the end of its
context), as bench/server.py does.

overhead: the cost per file beyond the transcription. Short files (one digit recording
each, WAV) through `quillon-dask --local 1 -t 1` against one Python process that loads the
model and calls Model.transcribe_file on each in turn with QUILLON_THREADS=1 (what a
worker runs for each task), at two batch sizes (--short-files), taking turns over
--short-rounds: the difference of the slopes (wall time per added file) is the cost per
file with the start-up left out, and the difference of the walls over the files is the
cost per file with it counted.

scaling: `quillon-dask --local K -t 1` for each K of --scaling, and the worker × thread
mixes of --mixes, on every --scaling-every'th file, on the --scaling-model (digits; a
generated one screened as above first); wall time and
throughput per K, and TAG-scaling.dat for bench/dask.gp.

limit (not among the default steps): the batch at the machine's limit, on real models
(--limit-models, the files of ~/.cache/quillon/models): --limit-files cuts of the piper
recordings (~/.cache/quillon/accuracy/audio/long and peers/audio/long.wav, one after the
other) of --limit-shortest to --limit-longest s, log-spaced and shuffled, WAV. One
one-thread worker alone on every --limit-every'th file by length gives the rate (audio
seconds per wall second) whose workers-fold is the ideal; then as many plain loops as
processors at once, each pinned to its own, on those files (what the machine gives as
many model copies side by side); then the whole batch on one one-thread worker per
processor, in input order and longest first, timed from its first task to its last
result (the cluster up, the model loaded); and --limit-short files of 3 s through one
worker and through all (the cost of a task's round trips).

Every process runs on this process's processors: run it under `taskset -c LIST`.
quillon-dask runs as `PYTHON -m quillon.dask` with this checkout's package and the
build's library. Results land in --out as TAG.jsonl and TAG.md. --quick is a short run of
everything, for bench/smoke.sh. Standard library only.
"""
import argparse
import atexit
import ctypes
import json
import math
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audio  # noqa: E402  (the recordings)
import load  # noqa: E402  (make_model, SHAPES)
import run as bench  # noqa: E402  (TOP, SR)

# What a worker does for each task, in one process: the figure quillon-dask is measured against.
LOOP = r"""
import json, os, sys, time
t0 = time.monotonic()
import quillon
model = quillon.Model(sys.argv[1])
t1 = time.monotonic()
each = []
for path in sys.argv[2:]:
    s = time.monotonic()
    model.transcribe_file(path)
    each.append(time.monotonic() - s)
print(json.dumps(dict(start=t1 - t0, each=each)))
"""

# One Dask batch on a local cluster of one-thread workers, timed from its first task sent
# (the workers up, their model loaded) to its last result: the batch alone, for the limit.
BATCH = r"""
import json, sys, time
import distributed
import quillon.dask
workers, model, order = int(sys.argv[1]), sys.argv[2], sys.argv[3]
files = sys.argv[4:]
with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                              dashboard_address=None, worker_dashboard_address="127.0.0.1:0",
                              memory_limit=0, env={"QUILLON_THREADS": "1"}) as cluster, \
        distributed.Client(cluster) as client:
    list(quillon.dask.transcribe_batch(client, files[:1], model=model, threads=1))  # every model loaded
    t0 = time.monotonic()
    lines = [quillon.dask.json_line(r) for r in quillon.dask.transcribe_batch(
        client, files, model=model, threads=1, longest_first=(order == "longest"))]
    print(json.dumps(dict(wall=time.monotonic() - t0, lines=lines)))
"""

# ---- audio ------------------------------------------------------------------------------


def make_files(audio_dir, n, shortest, longest, mp3):
    """[(path, seconds)] in a fixed shuffled order: lengths evenly spread on a log scale."""
    cs = audio.clips()
    files = []
    for i in range(n):
        seconds = shortest * (longest / shortest) ** (i / max(n - 1, 1))
        body = audio.digits_body(cs, i, seconds)
        stem = os.path.join(audio_dir, "dask-%03d-%.1fs" % (i, seconds))
        path = stem + ".wav"
        audio.write_wav(path, body)
        if mp3 and i % 2 == 1:
            wav, path = path, stem + ".mp3"
            audio.write_mp3(wav, path, timeout=120)
        files.append((path, audio.seconds_of(body)))
    random.Random(25).shuffle(files)
    return files


def short_files(audio_dir, n):
    """n WAV files of one digit recording each (1-3 s), each under its own name."""
    cs = audio.clips()
    files = []
    for i in range(n):
        path = os.path.join(audio_dir, "short-%03d.wav" % i)
        audio.write_wav(path, cs[i % len(cs)])
        files.append((path, audio.seconds_of(cs[i % len(cs)])))
    return files


SPEECH = [os.path.expanduser("~/.cache/quillon/accuracy/audio/long/long-%d.wav" % i) for i in range(3)] + [
    os.path.expanduser("~/.cache/quillon/peers/audio/long.wav")]


def speech_files(audio_dir, n, shortest, longest):
    """[(path, seconds)] in a fixed shuffled order: cuts of the piper recordings (their long
    ones one after the other), lengths evenly spread on a log scale, each from its own place."""
    import wave
    body = bytearray()
    for path in SPEECH:
        with wave.open(path) as w:
            body += w.readframes(w.getnframes())
    total = len(body) // 2
    files = []
    for i in range(n):
        seconds = shortest * (longest / shortest) ** (i / max(n - 1, 1))
        count = int(seconds * bench.SR)
        start = (i * 7919 * bench.SR) % max(total - count, 1)
        path = os.path.join(audio_dir, "speech-%03d-%.1fs.wav" % (i, seconds))
        if not os.path.exists(path):
            audio.write_wav(path, body[2 * start:2 * (start + count)])
        files.append((path, count / bench.SR))
    random.Random(25).shuffle(files)
    return files


# ---- processes --------------------------------------------------------------------------

RUNNING = set()  # every process this run started; each leads its own process group


def end_all():
    for p in list(RUNNING):
        kill_group(p)


def kill_group(p):
    # the cluster's scheduler and workers are the command's children, in its process group
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    RUNNING.discard(p)


def die_with_parent():
    os.setpgrp()
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def run_timed(cmd, env=None, timeout=3600):
    """(wall seconds, stdout bytes, stderr bytes, exit status) of one whole process."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env, cwd="/", preexec_fn=die_with_parent)
    RUNNING.add(p)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(p)
        sys.exit("timed out after %d s: %s" % (timeout, " ".join(cmd[:8])))
    wall = time.monotonic() - t0
    # a worker left behind by the command would compete with the next run
    kill_group(p)
    return wall, out, err, p.returncode


def python_env(args, threads=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(bench.TOP, "python")
    env["QUILLON_LIBRARY"] = args.library
    env.pop("QUILLON_THREADS", None)
    if threads:
        env["QUILLON_THREADS"] = str(threads)
    return env


def lines_of(out):
    return out.decode("utf-8", "replace").splitlines()


def tool_run(args, model, files, threads):
    cmd = [args.tool, "-m", model, "-t", str(threads), "-f", "json", "-q"] + [p for p, _ in files]
    wall, out, err, rc = run_timed(cmd)
    if rc != 0:
        sys.exit("the tool failed (%d): %s" % (rc, err.decode("utf-8", "replace")[-2000:]))
    return dict(wall=wall, lines=lines_of(out))


def dask_run(args, model, files, workers=None, threads=None):
    cmd = [args.python, "-m", "quillon.dask"]
    if workers:
        cmd += ["--local", str(workers)]
    cmd += ["-m", model, "-f", "json", "-q"]
    if threads:
        cmd += ["-t", str(threads)]
    wall, out, err, rc = run_timed(cmd + [p for p, _ in files], env=python_env(args))
    if rc != 0:
        sys.exit("quillon-dask failed (%d): %s" % (rc, err.decode("utf-8", "replace")[-2000:]))
    return dict(wall=wall, lines=lines_of(out))


def loop_run(args, model, files, threads):
    cmd = [args.python, "-c", LOOP, model] + [p for p, _ in files]
    wall, out, err, rc = run_timed(cmd, env=python_env(args, threads))
    if rc != 0:
        sys.exit("the Python loop failed (%d): %s" % (rc, err.decode("utf-8", "replace")[-2000:]))
    got = json.loads(out)
    return dict(wall=wall, start=got["start"], each=got["each"])


# ---- the steps --------------------------------------------------------------------------


def mr(values, fmt="%.2f"):
    return (fmt + " (" + fmt + "–" + fmt + ")") % (statistics.median(values), min(values), max(values))


def audio_of(files):
    return sum(s for _, s in files)


def emit(log, rec):
    rec = dict(rec, load=os.getloadavg()[0], at=time.strftime("%H:%M:%S", time.gmtime()))
    log.write(json.dumps(rec) + "\n")
    log.flush()


def screen(args, name, model, files, log):
    """The generated models' runaway files out, and the page cache warm."""
    if name not in load.SHAPES:
        return files, []
    if args.screen_from:
        # the files an earlier run left out, without its pass
        with open(args.screen_from) as f:
            earlier = [r for r in map(json.loads, f) if r.get("step") == "screen" and r.get("model") == name]
        if earlier:
            gone = {d[0] for d in earlier[-1]["dropped"]}
            return [f for f in files if os.path.basename(f[0]) not in gone], earlier[-1]["dropped"]
    got = loop_run(args, model, files, min(8, args.procs))
    rates = [t / s for t, (_, s) in zip(got["each"], files)]
    med = statistics.median(rates)
    keep = [f for f, r in zip(files, rates) if r <= 3 * med]
    dropped = [(os.path.basename(f[0]), round(r / med, 1)) for f, r in zip(files, rates) if r > 3 * med]
    emit(log, dict(step="screen", model=name, dropped=dropped,
                   rates=[(os.path.basename(p), r) for (p, _), r in zip(files, rates)]))
    if dropped:
        print("%s: left out (time per audio second against the median): %s" % (name, dropped), flush=True)
    return keep, dropped


def sweep(args, name, model, files, log):
    counts = args.tool_threads
    if len(counts) == 1:
        return counts[0], []
    subset = files[::args.sweep_every]
    walls = {t: [] for t in counts}
    for r in range(args.sweep_rounds):
        for t in (counts if r % 2 == 0 else counts[::-1]):
            got = tool_run(args, model, subset, t)
            walls[t].append(got["wall"])
            emit(log, dict(step="sweep", model=name, round=r, threads=t, files=len(subset),
                           audio_seconds=audio_of(subset), wall=got["wall"]))
            print("%s sweep: tool -t %d on %d files (%.0f s): %.2f s" % (name, t, len(subset), audio_of(subset),
                                                                      got["wall"]), flush=True)
    best = min(counts, key=lambda t: statistics.median(walls[t]))
    rows = [dict(threads=t, walls=walls[t], speed=[audio_of(subset) / w for w in walls[t]]) for t in counts]
    return best, rows


def throughput(args, name, model, files, log):
    keep, dropped = screen(args, name, model, files, log)
    best, sweep_rows = sweep(args, name, model, keep, log)
    audio = audio_of(keep)
    rounds = []
    for r in range(args.rounds if "throughput" in args.steps.split(",") else 0):
        got = {}
        for side in (("tool", "dask") if r % 2 == 0 else ("dask", "tool")):
            got[side] = tool_run(args, model, keep, best) if side == "tool" else dask_run(args, model, keep)
        t, d = got["tool"], got["dask"]
        same = sum(1 for a, b in zip(t["lines"], d["lines"]) if a == b)
        rec = dict(step="throughput", model=name, round=r, files=len(keep), audio_seconds=audio, tool_threads=best,
                   tool_wall=t["wall"], dask_wall=d["wall"], tool_speed=audio / t["wall"],
                   dask_speed=audio / d["wall"], ratio=t["wall"] / d["wall"], same_lines=same,
                   tool_lines=len(t["lines"]), dask_lines=len(d["lines"]))
        if same != len(keep) or len(d["lines"]) != len(keep):
            rec["differing"] = [(a, b) for a, b in zip(t["lines"], d["lines"]) if a != b][:5]
        rounds.append(rec)
        emit(log, rec)
        print("%s round %d: tool -t %d %.2f s (%.1f audio s/s), quillon-dask %.2f s (%.1f), dask/tool %.3f; "
              "same lines %d/%d" % (name, r, best, t["wall"], rec["tool_speed"], d["wall"], rec["dask_speed"],
                                    rec["ratio"], same, len(keep)), flush=True)
    return dict(name=name, files=len(keep), audio=audio, dropped=dropped, best=best, sweep=sweep_rows,
                rounds=rounds, sweep_files=len(keep[::args.sweep_every]),
                sweep_audio=audio_of(keep[::args.sweep_every]))


def overhead(args, model, log):
    small, large = args.short_files
    files = short_files(args.short_dir, large)
    rows = []
    for r in range(args.short_rounds):
        for side in (("loop", "dask") if r % 2 == 0 else ("dask", "loop")):
            for n in (small, large):
                batch = files[:n]
                if side == "loop":
                    got = loop_run(args, model, batch, 1)
                    rec = dict(wall=got["wall"], start=got["start"], transcribe=sum(got["each"]))
                else:
                    rec = dict(wall=dask_run(args, model, batch, workers=1, threads=1)["wall"])
                rec.update(step="overhead", side=side, round=r, files=n, audio_seconds=audio_of(batch))
                rows.append(rec)
                emit(log, rec)
                print("overhead round %d: %s, %d files (%.0f s): %.2f s" % (r, side, n, audio_of(batch),
                                                                            rec["wall"]), flush=True)
    per_round = []
    for r in range(args.short_rounds):
        w = {(x["side"], x["files"]): x for x in rows if x["round"] == r}
        slope = {s: (w[(s, large)]["wall"] - w[(s, small)]["wall"]) / (large - small) for s in ("loop", "dask")}
        per_round.append(dict(
            slope_loop=slope["loop"], slope_dask=slope["dask"], per_file=slope["dask"] - slope["loop"],
            per_file_with_start=(w[("dask", large)]["wall"] - w[("loop", large)]["wall"]) / large,
            per_file_beyond_sum=(w[("dask", large)]["wall"] - w[("loop", large)]["transcribe"]) / large,
            start_dask=w[("dask", small)]["wall"] - small * slope["dask"],
            start_loop=w[("loop", small)]["wall"] - small * slope["loop"],
            transcribe_each=w[("loop", large)]["transcribe"] / large))
    return dict(small=small, large=large, rows=rows, rounds=per_round,
                audio_large=audio_of(files[:large]))


def scaling(args, model, files, log):
    subset = files[::args.scaling_every]
    audio = audio_of(subset)
    setups = [(k, 1) for k in args.scaling] + list(args.mixes)
    walls = {s: [] for s in setups}
    for r in range(args.scaling_rounds):
        for k, t in (setups if r % 2 == 0 else setups[::-1]):
            got = dask_run(args, model, subset, workers=k, threads=t)
            walls[(k, t)].append(got["wall"])
            emit(log, dict(step="scaling", round=r, workers=k, threads=t, files=len(subset), audio_seconds=audio,
                           wall=got["wall"]))
            print("scaling round %d: %d workers × %d threads, %d files (%.0f s): %.2f s (%.1f audio s/s)"
                  % (r, k, t, len(subset), audio, got["wall"], audio / got["wall"]), flush=True)
    tool = tool_run(args, model, subset, args.procs)
    emit(log, dict(step="scaling-tool", threads=args.procs, wall=tool["wall"], files=len(subset)))
    with open(os.path.join(args.out, args.tag + "-scaling.dat"), "w") as f:
        f.write("# workers, wall s (median min max), audio s/s (median), speed-up on one worker, "
                "audio s/s (lowest highest); one thread each\n")
        one = statistics.median(walls[(1, 1)]) if (1, 1) in walls else float("nan")
        for k in args.scaling:
            w = walls[(k, 1)]
            f.write("%d %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n" % (
                k, statistics.median(w), min(w), max(w), audio / statistics.median(w), one / statistics.median(w),
                audio / max(w), audio / min(w)))
        f.write("\n\n# the tool at %d threads on the same files\n%d %.3f\n" % (args.procs, args.procs,
                                                                             audio / tool["wall"]))
    return dict(files=len(subset), audio=audio, walls=walls, tool_wall=tool["wall"], tool_threads=args.procs)


def batch_run(args, model, files, workers, order):
    cmd = [args.python, "-c", BATCH, str(workers), model, order] + [p for p, _ in files]
    wall, out, err, rc = run_timed(cmd, env=python_env(args))
    if rc != 0:
        sys.exit("the batch failed (%d): %s" % (rc, err.decode("utf-8", "replace")[-2000:]))
    return json.loads(out)


def pinned_loops(args, model, files, cpus):
    """One Python loop per processor, each alone on its own, all on the same files at once."""
    procs = []
    for cpu in cpus:
        cmd = ["taskset", "-c", str(cpu), args.python, "-c", LOOP, model] + [p for p, _ in files]
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=python_env(args, 1), cwd="/", preexec_fn=die_with_parent)
        RUNNING.add(p)
        procs.append(p)
    got = []
    for p in procs:
        out, _ = p.communicate(timeout=7200)
        RUNNING.discard(p)
        got.append(sum(json.loads(out)["each"]))
    return got


def limit(args, name, model, files, log):
    """The batch against its ideal: the workers × one one-thread worker's rate alone.

    The rate alone is taken on every --limit-every'th file by length (the mix in small);
    the ideal wall of the whole batch is that subset's time × the files' audio over the
    subset's, over the workers."""
    k = args.procs
    by_length = sorted(files, key=lambda f: f[1])
    subset = by_length[::args.limit_every]
    alone = batch_run(args, model, subset, 1, "longest")
    rate = audio_of(subset) / alone["wall"]
    rec = dict(step="limit-alone", model=name, files=len(subset), audio_seconds=audio_of(subset),
               wall=alone["wall"], rate=rate)
    emit(log, rec)
    print("%s: one worker alone, %d files (%.0f s): %.1f s, %.2f audio s/s" % (
        name, len(subset), audio_of(subset), alone["wall"], rate), flush=True)
    rows = [dict(setup="1 worker alone", files=len(subset), audio=audio_of(subset), wall=alone["wall"],
                 speed=rate, of_ideal=None)]
    if "loops" in args.limit_parts:
        each = pinned_loops(args, model, subset, sorted(os.sched_getaffinity(0))[:k])
        per = [audio_of(subset) / t for t in each]
        emit(log, dict(step="limit-loops", model=name, files=len(subset), transcribe=each, rates=per))
        print("%s: %d loops at once, each alone on a processor: %.2f (%.2f-%.2f) audio s/s each" % (
            name, k, statistics.median(per), min(per), max(per)), flush=True)
        rows.append(dict(setup="%d plain loops at once (model copies), per loop" % k, files=len(subset),
                         audio=audio_of(subset), wall=statistics.median(each), speed=statistics.median(per),
                         of_ideal=statistics.median(per) / rate))
    lines = {}
    for order in args.limit_orders:
        got = batch_run(args, model, files, k, order)
        speed = audio_of(files) / got["wall"]
        lines[order] = got["lines"]
        emit(log, dict(step="limit-batch", model=name, order=order, workers=k, files=len(files),
                       audio_seconds=audio_of(files), wall=got["wall"], speed=speed, ideal=k * rate))
        print("%s: %d workers, %s: %.1f s, %.1f audio s/s, %.3f of the ideal %.1f" % (
            name, k, "longest first" if order == "longest" else "input order", got["wall"], speed, speed / (k * rate), k * rate), flush=True)
        rows.append(dict(setup="%d workers, %s" % (k, "longest first" if order == "longest" else "input order"),
                         files=len(files), audio=audio_of(files), wall=got["wall"], speed=speed,
                         of_ideal=speed / (k * rate)))
    same = None
    if len(lines) == 2:
        same = sum(a == b for a, b in zip(*lines.values()))
    return dict(name=name, rows=rows, same=same, files=len(files))


def round_trips(args, model, log):
    """Many short files: the cost of a task beyond its transcription, at k workers."""
    k = args.procs
    files = [f for f in speech_files(args.speech_dir, args.limit_short, 3, 3)]
    one = batch_run(args, model, files[:max(args.limit_short // k, 4)], 1, "longest")
    rate = max(args.limit_short // k, 4) / one["wall"]
    got = batch_run(args, model, files, k, "longest")
    emit(log, dict(step="limit-short", files=len(files), alone_wall=one["wall"], wall=got["wall"]))
    return dict(files=len(files), alone_per_file=1 / rate, wall=got["wall"],
                of_ideal=len(files) / got["wall"] / (k * rate))


def limit_tables(args, limits, short):
    out = ["\nAt the machine's limit: %d one-thread workers on processors %s; %d cuts of the piper recordings "
           "of %g–%g s (WAV)\n\n| model | setup | files | audio, s | wall, s | audio s/s | of the ideal |\n"
           "|---|---|---|---|---|---|---|\n" % (args.procs, ",".join(map(str, sorted(os.sched_getaffinity(0)))),
                                                 args.limit_files, args.limit_shortest, args.limit_longest)]
    for res in limits:
        for r in res["rows"]:
            out.append("| %s | %s | %d | %.0f | %.1f | %.2f | %s |\n" % (
                res["name"], r["setup"], r["files"], r["audio"], r["wall"], r["speed"],
                "-" if r["of_ideal"] is None else "%.3f" % r["of_ideal"]))
        if res["same"] is not None:
            out.append("| %s | same lines, both orders | %d/%d | | | | |\n" % (res["name"], res["same"], res["files"]))
    if short:
        out.append("\nRound trips: %d files of 3 s, %d workers: %.1f s, %.3f of the ideal "
                   "(%.3f s a file alone)\n" % (short["files"], args.procs, short["wall"], short["of_ideal"],
                                                 short["alone_per_file"]))
    return "".join(out)


# ---- tables -----------------------------------------------------------------------------


def tables(args, results, over, scale):
    mask = ",".join(map(str, sorted(os.sched_getaffinity(0))))
    out = ["Processors %s (%d); %d files of %g–%g s, every other one MP3; medians (ranges)\n\n"
           % (mask, args.procs, args.files, args.shortest, args.longest)]
    if any(res["rounds"] for res in results):
        out.append("| model | files | audio, s | tool threads | tool, audio s/s | quillon-dask, audio s/s | "
                   "dask/tool | rounds | same lines |\n|---|---|---|---|---|---|---|---|---|\n")
    for res in results:
        rs = res["rounds"]
        if not rs:
            continue
        out.append("| %s | %d | %.0f | %d | %s | %s | %s | %d | %s |\n" % (
            res["name"], res["files"], res["audio"], res["best"], mr([r["tool_speed"] for r in rs], "%.1f"),
            mr([r["dask_speed"] for r in rs], "%.1f"), mr([r["ratio"] for r in rs], "%.3f"), len(rs),
            "%d/%d every round" % (res["files"], res["files"])
            if all(r["same_lines"] == res["files"] == r["dask_lines"] for r in rs)
            else "**%s**" % ", ".join("%d/%d" % (r["same_lines"], res["files"]) for r in rs)))
    for res in results:
        if res["sweep"]:
            out.append("\n%s, the tool's threads on %d of the files (%.0f s of audio), audio s/s: %s\n" % (
                res["name"], res["sweep_files"], res["sweep_audio"],
                ", ".join("-t %d %s" % (s["threads"], mr(s["speed"], "%.1f")) for s in res["sweep"])))
        if res["dropped"]:
            out.append("\n%s: left out, time per audio second against the median: %s\n" % (
                res["name"], ", ".join("%s %.1f×" % tuple(d) for d in res["dropped"])))
    if over:
        rs = over["rounds"]
        out.append("\nCost per file: %d and %d short WAV files (one digit recording each; %.0f s of audio in the "
                   "larger batch), `quillon-dask --local 1 -t 1` against one Python process's loop at "
                   "QUILLON_THREADS=1, %d rounds; ms\n\n"
                   "| per added file, loop | per added file, quillon-dask | cost per file (slopes) | "
                   "cost per file, start-up counted | beyond the loop's transcription time | "
                   "quillon-dask's start-up, s | loop's start-up, s |\n|---|---|---|---|---|---|---|\n"
                   % (over["small"], over["large"], over["audio_large"], len(rs)))
        out.append("| %s | %s | %s | %s | %s | %s | %s |\n" % (
            mr([1000 * r["slope_loop"] for r in rs], "%.1f"), mr([1000 * r["slope_dask"] for r in rs], "%.1f"),
            mr([1000 * r["per_file"] for r in rs], "%.1f"), mr([1000 * r["per_file_with_start"] for r in rs], "%.1f"),
            mr([1000 * r["per_file_beyond_sum"] for r in rs], "%.1f"), mr([r["start_dask"] for r in rs]),
            mr([r["start_loop"] for r in rs])))
    if scale:
        w = scale["walls"]
        one = statistics.median(w[(1, 1)]) if (1, 1) in w else None
        out.append("\nScaling: the %s model, %d of the files (%.0f s of audio); the tool at -t %d on them: "
                   "%.2f s (%.1f audio s/s)\n\n| workers × threads | wall, s | audio s/s | against 1 × 1 |\n"
                   "|---|---|---|---|\n" % (args.scaling_model, scale["files"], scale["audio"], scale["tool_threads"],
                                            scale["tool_wall"], scale["audio"] / scale["tool_wall"]))
        for (k, t), ws in w.items():
            med = statistics.median(ws)
            out.append("| %d × %d | %s | %.1f | %s |\n" % (k, t, mr(ws), scale["audio"] / med,
                                                            "%.2f" % (one / med) if one else "-"))
    return "".join(out)


def real_model(name):
    return os.path.expanduser("~/.cache/quillon/models/ggml-%s.bin" % name)


def model_path(args, name):
    return load.model_path(args.build, name)


def ints(text):
    return [int(x) for x in text.split(",") if x]


def mixes(text):
    return [tuple(int(v) for v in x.split("x")) for x in text.split(",") if x]


def with_distributed():
    for py in (sys.executable, "/usr/bin/python3"):
        if py and subprocess.run([py, "-c", "import distributed"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, cwd="/", timeout=60).returncode == 0:
            return py
    sys.exit("no interpreter here imports distributed: apt install python3-distributed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(bench.TOP, "build"))
    ap.add_argument("--models", default="digits,tiny,base")
    ap.add_argument("--files", type=int, default=100)
    ap.add_argument("--shortest", type=float, default=3)
    ap.add_argument("--longest", type=float, default=30)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tool-threads", type=ints, default=None, help="default: 1,2,4,... up to the processors")
    ap.add_argument("--sweep-every", type=int, default=5)
    ap.add_argument("--sweep-rounds", type=int, default=2)
    ap.add_argument("--short-files", type=ints, default=[16, 64])
    ap.add_argument("--short-rounds", type=int, default=3)
    ap.add_argument("--scaling", type=ints, default=None, help="default: 1,2,4,... and the processors")
    ap.add_argument("--mixes", type=mixes, default=None, help="workers x threads, default 2x4,4x2 on 8")
    ap.add_argument("--scaling-model", default="digits")
    ap.add_argument("--scaling-every", type=int, default=3)
    ap.add_argument("--scaling-rounds", type=int, default=1)
    ap.add_argument("--screen-from", default=None,
                    help="TAG.jsonl of an earlier run: leave out the files it left out, without a pass")
    ap.add_argument("--steps", default="throughput,overhead,scaling", help="and limit")
    ap.add_argument("--limit-models", default="tiny,base", help="real models of the limit step")
    ap.add_argument("--limit-files", type=int, default=100)
    ap.add_argument("--limit-shortest", type=float, default=3)
    ap.add_argument("--limit-longest", type=float, default=600)
    ap.add_argument("--limit-every", type=int, default=8, help="the rate alone on every N'th file by length")
    ap.add_argument("--limit-orders", default="input,longest")
    ap.add_argument("--limit-parts", default="loops,short", help="also: plain loops at once, many short files")
    ap.add_argument("--limit-short", type=int, default=160)
    ap.add_argument("--python", default=None, help="the interpreter with distributed (default: found)")
    ap.add_argument("--out", default=None)
    ap.add_argument("--audio-dir", default=None)
    ap.add_argument("--tag", default="dask")
    ap.add_argument("--quick", action="store_true", help="a short run of everything (bench/smoke.sh)")
    args = ap.parse_args()
    args.procs = len(os.sched_getaffinity(0))
    doubling = [1 << i for i in range(int(math.log2(args.procs)) + 1)]
    doubling += [args.procs] if args.procs not in doubling else []
    if args.quick:
        args.models, args.files, args.shortest, args.longest, args.rounds = "digits", 6, 2, 5, 1
        args.tool_threads = args.tool_threads or [1, 2]
        args.sweep_every, args.sweep_rounds, args.short_files, args.short_rounds = 2, 1, [2, 4], 1
        args.scaling, args.mixes, args.scaling_every = [1, 2], [], 2
    args.tool_threads = args.tool_threads or doubling
    args.scaling = args.scaling if args.scaling is not None else sorted(set(doubling + [6] * (args.procs >= 8)))
    if args.mixes is None:
        args.mixes = [(2, args.procs // 2), (args.procs // 2, 2)] if args.procs >= 8 else []
    args.build = os.path.abspath(args.build)
    args.tool = os.path.join(args.build, "bin", "quillon")
    args.library = os.path.join(args.build, "libquillon.so.1")
    args.out = args.out or os.path.join(args.build, "bench", "results")
    args.audio_dir = args.audio_dir or os.path.join(args.build, "bench", "audio", "dask")
    args.short_dir = os.path.join(args.audio_dir, "short")
    args.python = args.python or with_distributed()
    args.speech_dir = os.path.join(args.audio_dir, "speech")
    args.limit_orders = [o for o in args.limit_orders.split(",") if o]
    args.limit_parts = args.limit_parts.split(",")
    for d in (args.out, args.audio_dir, args.short_dir, args.speech_dir):
        os.makedirs(d, exist_ok=True)

    atexit.register(end_all)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    mp3 = shutil.which("ffmpeg") is not None
    files = make_files(args.audio_dir, args.files, args.shortest, args.longest, mp3)
    print("%d files, %.0f s of audio%s; processors %s; quillon-dask on %s" % (
        len(files), audio_of(files), "" if mp3 else " (no ffmpeg: WAV only)",
        ",".join(map(str, sorted(os.sched_getaffinity(0)))), args.python), flush=True)
    steps = args.steps.split(",")
    log = open(os.path.join(args.out, args.tag + ".jsonl"), "a")
    results = []
    if "throughput" in steps or "sweep" in steps:
        results = [throughput(args, name, model_path(args, name), files, log)
                   for name in args.models.split(",") if name]
    over = overhead(args, model_path(args, "digits"), log) if "overhead" in steps else None
    scale = None
    if "scaling" in steps:
        scaled = files
        if args.scaling_model in load.SHAPES:
            scaled, _ = screen(args, args.scaling_model, model_path(args, args.scaling_model), files, log)
        scale = scaling(args, model_path(args, args.scaling_model), scaled, log)
    limits, short = [], None
    if "limit" in steps:
        speech = speech_files(args.speech_dir, args.limit_files, args.limit_shortest, args.limit_longest)
        for name in args.limit_models.split(","):
            limits.append(limit(args, name, real_model(name), speech, log))
        if "short" in args.limit_parts:
            short = round_trips(args, real_model(args.limit_models.split(",")[0]), log)
    text = tables(args, results, over, scale) + (limit_tables(args, limits, short) if limits else "")
    with open(os.path.join(args.out, args.tag + ".md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
