#!/usr/bin/env python3
"""Thread counts against competing load, on models of real whisper dimensions.

    python3 bench/load.py [--build build] [--compare OTHER/libquillon.so.1] [--runs 3]
                          [--threads 1,2,...] [--compare-threads ...] [--models tiny,base]
                          [--audio WAV] [--limit SECONDS] [--tag NAME] [--loads idle,loaded]

For each model (generated with whisper's tiny and base shapes: 384 wide with 4+4 layers,
512 wide with 6+6) and each library (this build's, and with --compare another build of
libquillon.so.1, such as one linked against gcc's libgomp), the audio is transcribed
by bench/quillon_host, one process a run, at every thread count from 1 to the number of
processors this process may use (its affinity mask: under taskset, fewer than the
machine's) and at the library's default: first on an idle machine, then with that number
less 2 busy processes competing, which inherit the same mask. The audio is samples/hello.wav twice unless --audio names
another file. The medians land in build/bench/results as TAG.jsonl, TAG.md and one
gnuplot data file per model, TAG-MODEL.dat (TAG.dat for one model); bench/load.gp plots
load-tiny.dat and load-base.dat. A run that takes longer than --limit seconds is
stopped and counted as that limit. Standard library only.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (make_audio)

SHAPES = {"tiny": ("384", "6", "4"), "base": ("512", "8", "6")}


def make_model(build, name):
    path = os.path.join(build, "bench", "models", "%s-sized.bin" % name)
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        state, heads, layers = SHAPES[name]
        subprocess.run([os.path.join(build, "make_model"), "--state", state, "--heads", heads,
                        "--layers", layers, path], check=True, stdout=subprocess.DEVNULL)
    return path


def model_path(build, name):
    """A benchmark's model by name: the shipped digits model, a generated one of whisper's
    tiny or base shape, or a path."""
    if name == "digits":
        return os.path.join(bench.TOP, "models", "ggml-quillon-digits.bin")
    if name in SHAPES:
        return make_model(build, name)
    return os.path.abspath(name)


def hello_twice(audio_dir):
    """samples/hello.wav twice with half a second between: 8.7 s on which the generated
    models decode a few tokens, so the encoder and the decoder both count."""
    path = os.path.join(audio_dir, "hello-twice.wav")
    if not os.path.exists(path):
        with wave.open(os.path.join(bench.TOP, "samples", "hello.wav")) as w:
            clip = w.readframes(w.getnframes())
        with wave.open(path + ".tmp", "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(bench.SR)
            w.writeframes(clip + b"\0\0" * (bench.SR // 2) + clip)
        os.replace(path + ".tmp", path)
    return path


def busy_processes(n):
    """n processes that only burn processor time, until stopped."""
    procs = []
    for _ in range(n):
        procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
    time.sleep(1.0)  # let them reach full speed
    return procs


def stop(procs):
    for p in procs:
        p.send_signal(signal.SIGKILL)
    for p in procs:
        p.wait()


def one_run(args, library_dir, model, wav, threads):
    env = dict(os.environ)
    env.pop("QUILLON_THREADS", None)
    if threads != "default":
        env["QUILLON_THREADS"] = str(threads)
    if library_dir:
        env["LD_LIBRARY_PATH"] = library_dir
    host = os.path.join(args.build, "bench", "quillon_host")
    try:
        out = subprocess.run([host, model, wav], env=env, capture_output=True, timeout=args.limit, check=True).stdout
        return json.loads(out)["wall_ms"] / 1000
    except subprocess.TimeoutExpired:
        return float(args.limit)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(bench.TOP, "build"))
    ap.add_argument("--compare", default="", help="another libquillon.so.1 to measure beside this build's")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", default="", help="comma-separated counts (default 1..nproc)")
    ap.add_argument("--compare-threads", default="", help="counts for --compare (default: as --threads)")
    ap.add_argument("--audio", default="", help="a WAV file to transcribe instead of --seconds of digits")
    ap.add_argument("--tag", default="load", help="name of the result files")
    ap.add_argument("--loads", default="idle,loaded", help="idle, loaded or both")
    ap.add_argument("--models", default="tiny,base")
    ap.add_argument("--limit", type=float, default=120.0)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    # the processors this run may use: under taskset, or in a container's cpuset, fewer
    # than the machine has, and the counts and the competing load follow them
    ncpu = len(os.sched_getaffinity(0)) or os.cpu_count() or 1
    counts = [int(x) for x in args.threads.split(",") if x] or list(range(1, ncpu + 1))
    compare_counts = [int(x) for x in args.compare_threads.split(",") if x] or counts
    out_dir = os.path.join(args.build, "bench", "results")
    audio_dir = os.path.join(args.build, "bench", "audio")
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(audio_dir, exist_ok=True)
    wav = os.path.abspath(args.audio) if args.audio else hello_twice(audio_dir)
    libraries = [("this build", "")]
    if args.compare:
        libraries.append(("compared", os.path.dirname(os.path.abspath(args.compare))))

    results = {}  # (model, library, load, threads) -> median seconds
    log = open(os.path.join(out_dir, args.tag + ".jsonl"), "a")
    for name in args.models.split(","):
        model = make_model(args.build, name)
        for load in args.loads.split(","):
            procs = busy_processes(max(ncpu - 2, 0)) if load == "loaded" else []
            try:
                # the libraries take turns run by run, so that neither always runs first
                for t in sorted(set(counts) | set(compare_counts if len(libraries) > 1 else [])) + ["default"]:
                    runs = {label: [] for label, _ in libraries}
                    for _ in range(args.runs):
                        for label, lib_dir in libraries:
                            these = compare_counts if label == "compared" else counts
                            if t == "default" or t in these:
                                runs[label].append(one_run(args, lib_dir, model, wav, t))
                    for label, times in runs.items():
                        if not times:
                            continue
                        m = statistics.median(times)
                        results[(name, label, load, t)] = m
                        rec = dict(model=name, library=label, load=load, threads=t, seconds=times, median=m)
                        log.write(json.dumps(rec) + "\n")
                        log.flush()
                        print("%s %s %s %s: %.3f s" % (name, label, load, t, m), flush=True)
            finally:
                stop(procs)

    # tables: one row a thread count, one column a (library, load) pair
    cols = [(label, load) for label, _ in libraries for load in args.loads.split(",")]
    lines = ["%s, median of %d runs, %d processors; loaded: %d busy processes\n"
             % (os.path.basename(wav), args.runs, ncpu, max(ncpu - 2, 0))]
    for name in args.models.split(","):
        lines.append("\n%s-sized model\n\n| threads | %s |\n|---|%s\n" % (
            name, " | ".join("%s, %s, s" % c for c in cols), "---|" * len(cols)))
        for t in counts + ["default"]:
            cells = []
            for c in cols:
                v = results.get((name, c[0], c[1], t))
                cells.append("%.2f" % v if v is not None else "")
            lines.append("| %s | %s |\n" % (t, " | ".join(cells)))
        for label, load in cols:
            got = {t: results[(name, label, load, t)] for t in counts if (name, label, load, t) in results}
            if not got:
                continue
            best = min(got, key=got.get)
            d = results[(name, label, load, "default")]
            lines.append("\n%s, %s: default %.2f s, best %.2f s at %d threads, default/best %.2f\n"
                         % (label, load, d, got[best], best, d / got[best]))
        models = args.models.split(",")
        dat = "%s.dat" % args.tag if len(models) == 1 else "%s-%s.dat" % (args.tag, name)
        with open(os.path.join(out_dir, dat), "w") as f:
            f.write("# threads " + " ".join("%s_%s" % (c[0].replace(" ", "_"), c[1]) for c in cols) + "\n")
            for t in counts:
                f.write("%d %s\n" % (t, " ".join("%.3f" % results[(name, c[0], c[1], t)]
                                                  if (name, c[0], c[1], t) in results else "NaN" for c in cols)))
    text = "".join(lines)
    with open(os.path.join(out_dir, args.tag + ".md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
