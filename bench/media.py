#!/usr/bin/env python3
"""The tool's decoder against the ffmpeg command doing the same conversion.

    python3 bench/media.py [--build build] [--out build/bench/results] [--runs 5]
                           [--seconds 3600] [--inputs mp3,wav44,wav16] [--audio-dir DIR]

Each input is turned into 16 kHz mono float samples, once by build/bench/media_bench
(the tool's media_decode, from the path and, as standard input is taken, from the bytes
read whole into memory) and once by `ffmpeg -i FILE -ar 16000 -ac 1 -f f32le -y
/dev/null`. Both are whole processes, timed from outside: ffmpeg writes its samples to
/dev/null, so it pays for no output, while ours holds all of them in memory as the tool
needs them. The programs take turns within a run and change places from run to run;
the figures are medians. Before timing, both write their samples to files once, which
are compared.

The inputs are made by Debian's ffmpeg from the digit recordings in samples/ (the
16 kHz mono WAV of bench/run.py, --seconds long): a 44.1 kHz stereo PCM16 WAV, the same
as an MP3 (libmp3lame, 128 kb/s), and the 16 kHz mono WAV itself. Results land in --out
as media.jsonl and media.md. Standard library only.
"""
import argparse
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (make_audio)

INPUTS = {
    "mp3": ("MP3, 44.1 kHz stereo, 128 kb/s", "mp3", ["-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"]),
    "wav44": ("WAV, 44.1 kHz stereo PCM16", "wav", ["-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le"]),
    "wav16": ("WAV, 16 kHz mono PCM16 (no resampling)", "wav", None),
}


def make_input(audio_dir, seconds, name):
    base = bench.make_audio(audio_dir, seconds)
    _, ext, conv = INPUTS[name]
    if conv is None:
        return base
    path = os.path.join(audio_dir, "digits-%ds-%s.%s" % (seconds, name, ext))
    if not os.path.exists(path):
        tmp = path + ".tmp." + ext
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", base] + conv + [tmp], check=True)
        os.replace(tmp, path)
    return path


def timed(cmd):
    """Runs cmd with its output thrown away; returns wall and processor seconds and peak MB."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), err.decode("utf-8", "replace")))
    return dict(wall=wall, cpu=ru.ru_utime + ru.ru_stime, peak_mb=ru.ru_maxrss / 1024)


def programs(args, path, out=None):
    ours = os.path.join(args.build, "bench", "media_bench")
    return [
        ("ours, from the path", [ours, path] + ([out + ".path"] if out else [])),
        ("ours, from memory", [ours, "--memory", path] + ([out + ".memory"] if out else [])),
        ("ffmpeg", ["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-ar", "16000", "-ac", "1",
                    "-f", "f32le", "-y", out + ".ffmpeg" if out else "/dev/null"]),
    ]


def compare_outputs(args, path):
    """Whether both decoders give the same samples: 'identical', or how far apart."""
    tmp = tempfile.mkdtemp(dir=args.audio_dir)
    try:
        base = os.path.join(tmp, "out")
        for _, cmd in programs(args, path, base):
            timed(cmd)
        # compared a block at a time: a process forked from this one counts whatever this
        # one ever held as its own peak memory
        theirs = base + ".ffmpeg"
        verdicts = []
        for which in ("path", "memory"):
            mine = base + "." + which
            if filecmp.cmp(mine, theirs, shallow=False):
                verdicts.append("identical")
            else:
                verdicts.append("differ (%d against %d samples)" % (
                    os.path.getsize(mine) // 4, os.path.getsize(theirs) // 4))
        return "identical" if verdicts == ["identical"] * 2 else "; ".join(verdicts)
    finally:
        shutil.rmtree(tmp)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(bench.TOP, "build"))
    ap.add_argument("--out", default=None)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=3600)
    ap.add_argument("--inputs", default="mp3,wav44,wav16")
    ap.add_argument("--audio-dir", default=None)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.out = args.out or os.path.join(args.build, "bench", "results")
    args.audio_dir = args.audio_dir or os.path.join(args.build, "bench", "audio")
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.audio_dir, exist_ok=True)
    names = args.inputs.split(",")
    files = {n: make_input(args.audio_dir, args.seconds, n) for n in names}

    load_before = os.getloadavg()
    rows = []
    log = open(os.path.join(args.out, "media.jsonl"), "a")
    for n in names:
        path = files[n]
        same = compare_outputs(args, path)
        progs = programs(args, path)
        got = {label: [] for label, _ in progs}
        for i in range(args.runs):
            # each takes every place in turn, so that none always follows the same one
            shift = i % len(progs)
            for label, cmd in progs[shift:] + progs[:shift]:
                got[label].append(timed(cmd))
        med = {}
        for label, _ in progs:
            med[label] = {k: statistics.median(r[k] for r in got[label]) for k in ("wall", "cpu", "peak_mb")}
            log.write(json.dumps(dict(input=n, seconds=args.seconds, program=label, runs=got[label],
                                      median=med[label], same_output=same)) + "\n")
        path_, memory, ffmpeg = (med[label] for label, _ in progs)
        rows.append("| %s | %.1f | %.2f | %.2f | %.2f | %.2f / %.2f | %.2f / %.2f / %.2f | %.0f / %.0f / %.0f | %s |" % (
            INPUTS[n][0], os.path.getsize(path) / 1e6, path_["wall"], memory["wall"], ffmpeg["wall"],
            path_["wall"] / ffmpeg["wall"], memory["wall"] / ffmpeg["wall"],
            path_["cpu"], memory["cpu"], ffmpeg["cpu"], path_["peak_mb"], memory["peak_mb"], ffmpeg["peak_mb"], same))
        log.flush()
    load_after = os.getloadavg()

    text = ("%d s of audio to 16 kHz mono float, median of %d runs, %d processors; load average "
            "%.1f before, %.1f after. Whole processes; ffmpeg writes to /dev/null, ours keeps the "
            "samples in memory.\n\n"
            "| input | MB | ours, path, s | ours, memory, s | ffmpeg, s | ours against ffmpeg (path / memory) "
            "| processor s (path / memory / ffmpeg) | peak MB (path / memory / ffmpeg) | samples |\n"
            "|---|---|---|---|---|---|---|---|---|\n"
            % (args.seconds, args.runs, os.cpu_count() or 1, load_before[0], load_after[0])
            + "\n".join(rows) + "\n")
    with open(os.path.join(args.out, "media.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
