#!/usr/bin/env python3
"""The transcription benchmarks: overhead against whisper.cpp alone, threads, and the peer.

    python3 bench/run.py [--build build] [--model M] [--out build/bench/results]
                         [--pairs 7] [--runs 3] [--lengths 10,60,600]
                         [all|audio|overhead|threads|peer]...

Every transcription runs in a process of its own (its peak resident memory is read with
wait4), stderr goes to /dev/null, and the figures land in --out as JSON lines, Markdown
tables and gnuplot data. Standard library only.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
SR = 16000


def make_audio(out_dir, seconds):
    """Digit utterances from samples/, one after another with pauses, as one PCM16 file."""
    path = os.path.join(out_dir, "digits-%ds.wav" % seconds)
    if os.path.exists(path):
        return path
    clips = []
    for name in sorted(os.listdir(os.path.join(TOP, "samples"))):
        if name.endswith(".wav") and name != "hello.wav":
            with wave.open(os.path.join(TOP, "samples", name)) as w:
                clips.append(w.readframes(w.getnframes()))
    want = seconds * SR * 2
    pause = b"\0\0" * (SR // 2)
    body = bytearray()
    i = 0
    while len(body) < want:
        body += clips[i % len(clips)] + pause
        i += 1
    with wave.open(path + ".tmp", "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(bytes(body[:want]))
    os.replace(path + ".tmp", path)
    return path


def run(cmd, env=None):
    """Runs cmd; returns (wall seconds, peak resident kB, stdout)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = p.stdout.read()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit("failed (%d): %s" % (p.returncode, " ".join(cmd)))
    return wall, ru.ru_maxrss, out.decode("utf-8", "replace")


def host(args, which, wav, threads=None):
    env = dict(os.environ)
    if threads is not None:
        env["QUILLON_THREADS"] = str(threads)
    _, rss, out = run([os.path.join(args.build, "bench", which + "_host"), args.model, wav], env)
    rec = json.loads(out)
    rec["peak_rss_kb"] = rss
    return rec


def write(args, name, text):
    with open(os.path.join(args.out, name), "w") as f:
        f.write(text)
    print(text)


def overhead(args):
    rows, dat = [], []
    for sec in args.lengths:
        wav = make_audio(args.audio, sec)
        size = os.path.getsize(wav)
        samples = (size - 44) // 2
        wall_ratio, rss_diff, rss_ratio, direct_ms, quillon_ms = [], [], [], [], []
        for i in range(args.pairs):
            # alternate the order within a pair, so neither host always runs second
            order = ("direct", "quillon") if i % 2 == 0 else ("quillon", "direct")
            got = {h: host(args, h, wav) for h in order}
            with open(os.path.join(args.out, "overhead.jsonl"), "a") as f:
                for h in order:
                    f.write(json.dumps(dict(got[h], seconds=sec, pair=i)) + "\n")
            d, q = got["direct"], got["quillon"]
            direct_ms.append(d["wall_ms"])
            quillon_ms.append(q["wall_ms"])
            wall_ratio.append(q["wall_ms"] / d["wall_ms"])
            rss_diff.append(q["peak_rss_kb"] - d["peak_rss_kb"])
            rss_ratio.append(q["peak_rss_kb"] / d["peak_rss_kb"])
        bound_kb = (size + 4 * samples) / 1024
        rows.append("| %s | %d | %.1f | %.1f | %+.2f%% | %+.0f | %.0f | %.3f |" % (
            fmt_len(sec), args.pairs, statistics.median(direct_ms), statistics.median(quillon_ms),
            (statistics.median(wall_ratio) - 1) * 100, statistics.median(rss_diff), bound_kb,
            statistics.median(rss_ratio)))
        dat.append("%d %.3f %.3f" % (sec, statistics.median(direct_ms) / 1000, statistics.median(quillon_ms) / 1000))
    write(args, "overhead.md",
          "| audio | pairs | whisper.cpp alone, ms | quillon, ms | wall time, median of ratios | "
          "peak memory above, kB (median) | allowed: file + 4 B/sample, kB | peak memory ratio |\n"
          "|---|---|---|---|---|---|---|---|\n" + "\n".join(rows) + "\n")
    write(args, "length.dat", "# seconds direct_s quillon_s\n" + "\n".join(dat) + "\n")


def fmt_len(sec):
    return "%d s" % sec if sec < 60 else "%d min" % (sec // 60)


def threads(args):
    wav = make_audio(args.audio, args.thread_audio)
    ncpu = os.cpu_count() or 1
    counts = args.threads or sorted(set(list(range(1, ncpu + 1)) + [ncpu + 2, 2 * ncpu]))
    default = min(ncpu, 16)
    rows, dat = [], []
    for t in counts + ["default"]:
        times = [host(args, "quillon", wav, None if t == "default" else t)["wall_ms"] for _ in range(args.runs)]
        m = statistics.median(times)
        label = "default (%d)" % default if t == "default" else str(t)
        rows.append("| %s | %.1f |" % (label, m))
        if t != "default":
            dat.append("%d %.3f" % (t, m / 1000))
    write(args, "threads.md", "%s of audio, median of %d runs, %d online processors\n\n"
          "| threads | wall time, ms |\n|---|---|\n" % (fmt_len(args.thread_audio), args.runs, ncpu)
          + "\n".join(rows) + "\n")
    write(args, "threads.dat", "# threads seconds\n" + "\n".join(dat) + "\n")


def peer(args):
    t = int(os.environ.get("QUILLON_THREADS") or min(os.cpu_count() or 1, 16))
    cli = os.path.join(args.build, "bench", "whisper-cli")
    ours = os.path.join(args.build, "quillon")
    rows = []
    for sec in args.lengths:
        wav = make_audio(args.audio, sec)
        cmds = [
            ("quillon (the tool, text output)", [ours, "--model", args.model, "--format", "text", wav]),
            ("whisper-cli, same work: greedy, no flash attention",
             [cli, "-m", args.model, "-f", wav, "-t", str(t), "-l", "auto", "-bs", "1", "-nfa", "-ng", "-np"]),
            ("whisper-cli, greedy, its default flash attention",
             [cli, "-m", args.model, "-f", wav, "-t", str(t), "-l", "auto", "-bs", "1", "-ng", "-np"]),
            ("whisper-cli, its defaults (beam search 5, flash attention)",
             [cli, "-m", args.model, "-f", wav, "-t", str(t), "-l", "auto", "-ng", "-np"]),
        ]
        env = dict(os.environ, QUILLON_THREADS=str(t))
        res = {name: [] for name, _ in cmds}
        for _ in range(args.runs):
            for name, cmd in cmds:
                res[name].append(run(cmd, env)[:2])
        base = statistics.median(w for w, _ in res[cmds[0][0]])
        for name, _ in cmds:
            w = statistics.median(x for x, _ in res[name])
            r = statistics.median(x for _, x in res[name])
            rows.append("| %s | %s | %.3f | %.2f | %.0f |" % (fmt_len(sec), name, w, w / base, r / 1024))
    write(args, "peer.md", "whole process (load, read, transcribe, print), %d threads, median of %d runs\n\n"
          "| audio | program | wall time, s | against quillon | peak memory, MB |\n|---|---|---|---|---|\n"
          % (t, args.runs) + "\n".join(rows) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--model", default=None)
    ap.add_argument("--out", default=None)
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--lengths", default="10,60,600")
    ap.add_argument("--threads", default="", help="comma-separated counts (default 1..nproc, nproc+2, 2*nproc)")
    ap.add_argument("--thread-audio", type=int, default=60, help="seconds of audio for the thread curve")
    ap.add_argument("what", nargs="*", default=["all"])
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.model is None:
        shipped = os.path.join(TOP, "models", "ggml-quillon-digits.bin")
        args.model = shipped if os.path.exists(shipped) else os.path.join(args.build, "models", "test-tiny.bin")
    args.out = args.out or os.path.join(args.build, "bench", "results")
    args.audio = os.path.join(args.build, "bench", "audio")
    args.lengths = [int(x) for x in args.lengths.split(",")]
    args.threads = [int(x) for x in args.threads.split(",") if x]
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.audio, exist_ok=True)
    what = args.what if "all" not in args.what else ["overhead", "threads", "peer"]
    print("model %s" % args.model)
    for w in what:
        if w == "audio":
            for s in args.lengths:
                print(make_audio(args.audio, s))
        else:
            {"overhead": overhead, "threads": threads, "peer": peer}[w](args)


if __name__ == "__main__":
    main()
