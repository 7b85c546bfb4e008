#!/usr/bin/env python3
"""Builds against each other: the same transcription by several hosts, taking turns.

    python3 bench/paired.py [--build build] --model M [--audio WAV] [--threads 1,4,8] [--pairs 5]
                            [--out FILE.jsonl] NAME=HOST[@LIBDIR][+VAR=VALUE]... ...

Each HOST is bench/quillon_host or bench/direct_host of some build (LIBDIR, when given,
goes first in LD_LIBRARY_PATH, so that a copy of libquillon.so.1 kept there is the one
quillon_host loads); each +VAR=VALUE is set in that host's environment (such as
+KMP_BLOCKTIME=200, with which the library leaves the runtime's waits alone). For every thread count, every pair (round) runs each host once in a
process of its own, the order turned by one place from round to round, so that no host
always runs first or last; the time is the host's own, that of the transcription. The
first NAME is the reference: for every other one the table gives the median of its
per-round ratios to the reference with their range, which is what cancels most of a
shared machine's drift. Run it under taskset to keep it on processors of its own.
Standard library only.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402
import load  # noqa: E402  (hello_twice)


MEASURE = "wall_ms"


def one(host, libdir, extra, model, wav, threads, cpus=None):
    env = dict(os.environ, QUILLON_THREADS=str(threads), **extra)
    if libdir:
        env["LD_LIBRARY_PATH"] = libdir + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    out = subprocess.run([host, model, wav], env=env, capture_output=True, check=True, preexec_fn=pin).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(bench.TOP, "build"), help="where the default audio is made")
    ap.add_argument("--model", required=True)
    ap.add_argument("--audio", default="", help="WAV to transcribe (default: samples/hello.wav twice)")
    ap.add_argument("--threads", default="1,4,8")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--out", default="")
    ap.add_argument("--pin", action="store_true",
                    help="at one thread, run every host of a pair on the same processor, the next pair on "
                         "the next one: a shared virtual machine's processors differ in speed by 30%% and more")
    ap.add_argument("--cpu", action="store_true",
                    help="compare processor time instead of wall time (one thread: what time-sharing leaves alone)")
    ap.add_argument("hosts", nargs="+", help="NAME=HOST or NAME=HOST@LIBDIR; the first is the reference")
    args = ap.parse_args()
    global MEASURE
    MEASURE = "cpu_ms" if args.cpu else "wall_ms"
    hosts = []
    for h in args.hosts:
        name, _, rest = h.partition("=")
        rest, *assignments = rest.split("+")
        path, _, libdir = rest.partition("@")
        extra = dict(a.split("=", 1) for a in assignments)
        hosts.append((name, os.path.abspath(path), os.path.abspath(libdir) if libdir else "", extra))
    if args.audio:
        wav = args.audio
    else:
        audio_dir = os.path.join(os.path.abspath(args.build), "bench", "audio")
        os.makedirs(audio_dir, exist_ok=True)
        wav = load.hello_twice(audio_dir)
    log = open(args.out, "a") if args.out else None
    ref = hosts[0][0]
    rows = []
    for t in [int(x) for x in args.threads.split(",") if x]:
        times = {name: [] for name, *_ in hosts}
        other = {name: [] for name, *_ in hosts}
        mine = sorted(os.sched_getaffinity(0))
        for r in range(args.pairs):
            k = r % len(hosts)
            cpus = {mine[r % len(mine)]} if args.pin and t == 1 else None
            for name, path, libdir, extra in hosts[k:] + hosts[:k]:
                rec = one(path, libdir, extra, args.model, wav, t, cpus)
                times[name].append(rec[MEASURE])
                other[name].append(rec.get("cpu_ms" if MEASURE == "wall_ms" else "wall_ms"))
            if log:
                log.write(json.dumps(dict(model=os.path.basename(args.model), audio=os.path.basename(wav),
                                          threads=t, pair=r, cpus=sorted(cpus) if cpus else None, measure=MEASURE, ms={n: v[-1] for n, v in times.items()},
                                          other={n: v[-1] for n, v in other.items()})) + "\n")
                log.flush()
        for name, *_ in hosts:
            v = times[name]
            ratios = [a / b for a, b in zip(v, times[ref])]
            row = "| %d | %s | %.0f | %.0f–%.0f | %.3f | %.3f–%.3f |" % (
                t, name, statistics.median(v), min(v), max(v),
                statistics.median(ratios), min(ratios), max(ratios))
            rows.append(row)
            print(row, flush=True)
    print("\n%s, %s, %s, %d pairs; ratios are per pair, against %s\n\n"
          "| threads | host | median, ms | range, ms | ratio, median | ratio, range |\n"
          "|---|---|---|---|---|---|\n%s" % (os.path.basename(args.model), os.path.basename(wav), MEASURE,
                                             args.pairs, ref, "\n".join(rows)))


if __name__ == "__main__":
    main()
