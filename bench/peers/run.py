"""quillon side by side with what users pick instead, on the same long-form speech and short
utterances: faster-whisper (CTranslate2, int8 and float32), transformers on the CPU,
whisper.cpp's own whisper-cli, and quillon with f16, q8_0 and q5_1 model files.

    python3 bench/peers/run.py [--models tiny,base,small] [--threads 1,2,4,8] [--rounds 0,1,2]
                               [--cores 4-11] [--steps audio,measure,report]

Run bench/accuracy/setup.sh, the accuracy evaluation's speech (bench/accuracy/run.sh makes it)
and bench/peers/setup.sh first. Every run is one process pinned to the first N processors of
--cores for N threads (the same ones for every peer), which loads one model and transcribes
the long recording, then the utterances;
its own timings leave imports and loading out, and its peak RSS is the whole process's. The
peers take turns, in reverse order every other round, and each run is appended to
bench/peers/results/runs.jsonl as soon as it ends, with the WER of its words against the script
(whisper's English normaliser, jiwer). `report` writes the medians into
bench/peers/results/peers.md and peers.dat, and the plot into docs/performance-peers.png.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
RESULTS = os.path.join(HERE, "results")
RUNS = os.path.join(RESULTS, "runs.jsonl")
RATE = 16000
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quillon")
SCRATCH = os.environ.get("QUILLON_PEERS_DIR") or os.path.join(CACHE, "peers")
ACCURACY = os.environ.get("QUILLON_ACCURACY_DIR") or os.path.join(CACHE, "accuracy")
MODELS_DIR = os.environ.get("QUILLON_MODELS_DIR") or os.path.join(CACHE, "models")
REFERENCE = os.path.join(ACCURACY, "venv-reference", "bin", "python")
FASTER = os.path.join(SCRATCH, "venv", "bin", "python")
# two of the evaluation's long recordings, 13.7 minutes of one voice after another
LONG_PARTS = ("long-0", "long-1")
LONG_PAUSE = 1.5
UTTERANCES = 5
UTTERANCE_SECONDS = 10.5
SENTENCE_PAUSE = 0.4


# --- audio ------------------------------------------------------------------------------

def read_wav(path):
    import array
    with wave.open(path, "rb") as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (RATE, 1, 2), path
        samples = array.array("h")
        samples.frombytes(w.readframes(w.getnframes()))
        return samples


def write_wav(path, pieces):
    with wave.open(path + ".part", "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        for p in pieces:
            w.writeframes(p.tobytes())
    os.replace(path + ".part", path)


def silence(seconds):
    import array
    return array.array("h", bytes(2 * int(seconds * RATE)))


def make_audio():
    """The long recording and the utterances of about ten seconds (English sentences read one
    after another by the evaluation's voices), and their scripts."""
    with open(os.path.join(ACCURACY, "sets.json"), encoding="utf-8") as f:
        sets = json.load(f)
    folder = os.path.join(SCRATCH, "audio")
    os.makedirs(folder, exist_ok=True)
    long_items = {i["id"]: i for i in sets["long"]}
    parts = [long_items[p] for p in LONG_PARTS]
    pieces = []
    for p in parts:
        pieces += [read_wav(os.path.join(ACCURACY, p["audio"])), silence(LONG_PAUSE)]
    script = {"long": " ".join(p["text"] for p in parts)}
    write_wav(os.path.join(folder, "long.wav"), pieces)
    english = list(sets["en"])
    for k in range(UTTERANCES):
        pieces, texts, seconds = [], [], 0.0
        # sentences one after another until the next would take the utterance past its length
        while seconds + english[0]["seconds"] + SENTENCE_PAUSE <= UTTERANCE_SECONDS or not texts:
            item = english.pop(0)
            pieces += [read_wav(os.path.join(ACCURACY, item["audio"])), silence(SENTENCE_PAUSE)]
            texts.append(item["text"])
            seconds += item["seconds"] + SENTENCE_PAUSE
        name = "utterance-%d" % k
        write_wav(os.path.join(folder, name + ".wav"), pieces)
        script[name] = " ".join(texts)
    with open(os.path.join(folder, "script.json"), "w", encoding="utf-8") as f:
        json.dump(script, f, indent=1)
    for name in script:
        with wave.open(os.path.join(folder, name + ".wav")) as w:
            print("%-12s %6.1f s" % (name, w.getnframes() / RATE), file=sys.stderr)


def audio_files():
    folder = os.path.join(SCRATCH, "audio")
    with open(os.path.join(folder, "script.json"), encoding="utf-8") as f:
        script = json.load(f)
    return [os.path.join(folder, name + ".wav") for name in script], script


def seconds_of(path):
    with wave.open(path) as w:
        return w.getnframes() / RATE


# --- the peers --------------------------------------------------------------------------

def ggml_file(model, weight_type):
    return os.path.join(MODELS_DIR, "ggml-%s%s.bin" % (model, "" if weight_type == "f16" else "-" + weight_type))


def in_process(python, engine, model_path, env=None):
    def command(threads, decoding, files):
        return [python, os.path.join(HERE, "peer.py"), engine, model_path, str(threads), decoding] + files
    return command, env or {}


def quillon_peer(model, weight_type, build):
    env = {"PYTHONPATH": os.path.join(TOP, "python"),
           "QUILLON_LIBRARY": os.path.join(build, "libquillon.so")}
    return in_process(sys.executable, "quillon", ggml_file(model, weight_type), env)


def faster_whisper_peer(model, compute_type):
    return in_process(FASTER, "faster-whisper",
                      os.path.join(SCRATCH, "models", "ct2-%s-%s" % (model, compute_type)))


def transformers_peer(model):
    return in_process(REFERENCE, "transformers", "openai/whisper-" + model)


def whisper_cli_peer(model, build):
    """whisper.cpp's tool prints its own load and total times; "matched" is quillon's
    decoding (greedy, flash attention), "noflash" the same with flash attention off, as the
    library ran before it took flash attention in, "defaults" its own (beam search of 5,
    flash attention)."""
    def command(threads, decoding, files):
        cmd = [os.path.join(build, "bench", "whisper-cli"), "-m", ggml_file(model, "f16"),
               "-t", str(threads), "-l", "en", "-otxt"]
        if decoding in ("matched", "noflash"):
            cmd += ["-bs", "1"] + (["-nfa"] if decoding == "noflash" else [])
        for f in files:
            cmd += ["-f", f]
        return cmd
    return command, {}


PEERS = ("quillon f16", "quillon q8_0", "quillon q5_1", "whisper-cli f16",
         "faster-whisper int8", "faster-whisper float32", "transformers float32")


def peer_command(name, model, build):
    engine, kind = name.split(" ")
    if engine == "quillon":
        return quillon_peer(model, kind, build)
    if engine == "whisper-cli":
        return whisper_cli_peer(model, build)
    if engine == "faster-whisper":
        return faster_whisper_peer(model, kind)
    return transformers_peer(model)


def run_process(cmd, env, cores):
    """Wall seconds, peak RSS in MiB, standard output and error of one pinned process."""
    import tempfile
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        started = time.monotonic()
        # taskset execs the command, so the child's usage is the peer's own
        proc = subprocess.Popen(["taskset", "-c", cores] + cmd, env=dict(os.environ, **env),
                                stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd[:6]), proc.returncode, stderr[-2000:]))
    return wall, usage.ru_maxrss / 1024, stdout, stderr


def whisper_cli_times(err):
    """Seconds of each part whisper.cpp times: load, mel, sample, encode, decode, batchd,
    prompt, total."""
    return {k: float(v) / 1000 for k, v in re.findall(r"(\w+) time =\s*([0-9.]+) ms", err)}


def measure_one(name, model, threads, decoding, build, cores, files):
    """One peer's run over every file: its timings, peak RSS and texts."""
    command, env = peer_command(name, model, build)
    if name.startswith("whisper-cli"):
        # whisper-cli times only its whole run: the long file in one, the utterances in another
        import tempfile
        runs = []
        for batch in (files[:1], files[1:]):
            with tempfile.TemporaryDirectory() as folder:
                # its text files into a folder of this run's own, as runs go on side by side
                outs = [os.path.join(folder, os.path.basename(f)) for f in batch]
                cmd = command(threads, decoding, batch) + [a for o in outs for a in ("-of", o)]
                wall, rss, _, err = run_process(cmd, env, cores)
                texts = [open(o + ".txt", encoding="utf-8").read() for o in outs]
            times = whisper_cli_times(err)
            runs.append((wall, rss, times, (times["total"] - times["load"]) / len(batch), texts))
        (wall, rss, times, long_s, long_t), (_, rss2, _, short_s, short_t) = runs
        return {"wall": wall, "rss": max(rss, rss2), "load": times["load"], "parts": times,
                "seconds": [long_s] + [short_s] * len(short_t), "texts": long_t + short_t}
    wall, rss, out, _ = run_process(command(threads, decoding, files), env, cores)
    doc = json.loads(out)
    return {"wall": wall, "rss": rss, "load": doc["load"],
            "seconds": [f["seconds"] for f in doc["files"]], "texts": [f["text"] for f in doc["files"]]}


class Scorer:
    """score.py in the reference venv, kept running between runs."""

    def __init__(self):
        self.proc = subprocess.Popen([REFERENCE, os.path.join(HERE, "score.py")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def wer(self, truth, hyp):
        self.proc.stdin.write(json.dumps({"truth": truth, "hyp": hyp}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())["wer"]


def plan(args):
    """(model, threads, peer, decoding) in the order they are run: each model and thread count
    in turn, its peers taking turns within each round."""
    for model in args.models:
        for threads in args.threads:
            rows = [(p, args.decoding) for p in args.peers]
            if threads in args.defaults_threads:
                rows += [(p, "defaults") for p in DEFAULTS_PEERS if p in args.peers]
            for r in args.rounds:
                for peer, decoding in (rows if r % 2 == 0 else rows[::-1]):
                    yield model, threads, peer, decoding, r


DEFAULTS_PEERS = ("whisper-cli f16", "faster-whisper int8", "transformers float32")


def done_runs():
    if not os.path.exists(RUNS):
        return []
    with open(RUNS, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def key(r):
    return (r["model"], r["threads"], r["peer"], r["decoding"], r.get("variant", ""), r["round"])


def measure(args):
    files, script = audio_files()
    names = [os.path.splitext(os.path.basename(f))[0] for f in files]
    audio = [seconds_of(f) for f in files]
    done = {key(r) for r in done_runs()}
    scorer = Scorer()
    os.makedirs(RESULTS, exist_ok=True)
    for model, threads, peer, decoding, r in plan(args):
        row = {"model": model, "threads": threads, "peer": peer, "decoding": decoding, "round": r}
        if args.variant:
            row["variant"] = args.variant
        if key(row) in done:
            continue
        try:
            got = measure_one(peer, model, threads, decoding, args.build, pinned(args.cores, threads), files)
        except RuntimeError as e:
            print("%s %s t%d %s: %s" % (model, peer, threads, decoding, e), file=sys.stderr)
            continue
        short = got["seconds"][1:]
        row.update({"cores": pinned(args.cores, threads), "audio": round(audio[0], 1), "wall": round(got["wall"], 3),
                    "load": round(got["load"], 3), "long": round(got["seconds"][0], 3),
                    "rtf": round(got["seconds"][0] / audio[0], 5),
                    "latency": round(statistics.mean(short), 3),
                    "rss": round(got["rss"], 1),
                    "wer_long": scorer.wer([script[names[0]]], got["texts"][:1]),
                    "wer_short": scorer.wer([script[n] for n in names[1:]], got["texts"][1:]),
                    "at": time.strftime("%Y-%m-%dT%H:%M:%S")})
        if "parts" in got:
            row["parts"] = {k: round(v, 3) for k, v in got["parts"].items()}
        with open(RUNS, "a", encoding="utf-8") as f:
            f.write(json.dumps(row) + "\n")
        print("%-6s t%d r%d %-22s %-8s rtf %.4f  lat %.2f s  rss %6.0f MiB  wer %.2f/%.2f" % (
            model, threads, r, peer, decoding, row["rtf"], row["latency"], row["rss"],
            row["wer_long"], row["wer_short"]), file=sys.stderr)


# --- the report -------------------------------------------------------------------------

FIELDS = ("rtf", "long", "latency", "load", "rss", "wer_long", "wer_short")


def medians(runs):
    groups = {}
    for r in runs:
        decoding = r["decoding"] + (" (%s)" % r["variant"] if r.get("variant") else "")
        groups.setdefault((r["model"], r["threads"], r["peer"], decoding), []).append(r)
    return {k: dict({f: statistics.median(r[f] for r in rs) for f in FIELDS}, rounds=len(rs))
            for k, rs in groups.items()}


def best_quillon(table, model, threads):
    """quillon's fastest model type whose WER on the long recording is within half a point of
    f16's."""
    f16 = table.get((model, threads, "quillon f16", "matched"))
    if not f16:
        return None
    fits = [(m["rtf"], p) for (mo, t, p, d), m in table.items()
            if mo == model and t == threads and d == "matched" and p.startswith("quillon")
            and m["wer_long"] <= f16["wer_long"] + 0.5]
    return min(fits)[1]


def markdown(table):
    lines = []
    models = sorted({k[0] for k in table}, key=["tiny", "base", "small"].index)
    for model in models:
        lines += ["", "### %s" % model, "",
                  "| threads | peer | decoding | RTF | long, s | latency 10 s, s | load, s | peak RSS, MiB "
                  "| WER long, % | WER short, % | rounds |",
                  "|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for threads in sorted({k[1] for k in table if k[0] == model}):
            best = best_quillon(table, model, threads)
            rows = sorted((k, m) for k, m in table.items() if k[0] == model and k[1] == threads)
            rows.sort(key=lambda km: (km[0][3] != "matched", km[1]["rtf"]))
            for (_, _, peer, decoding), m in rows:
                name = "**%s**" % peer if peer == best and decoding == "matched" else peer
                lines.append("| %d | %s | %s | %.4f | %.1f | %.2f | %.2f | %.0f | %.2f | %.2f | %d |" % (
                    threads, name, decoding, m["rtf"], m["long"], m["latency"], m["load"], m["rss"],
                    m["wer_long"], m["wer_short"], m["rounds"]))
    return "\n".join(lines) + "\n"


SHORT = {"quillon f16": "quillon f16", "quillon q8_0": "q8_0", "quillon q5_1": "q5_1",
         "whisper-cli f16": "whisper-cli", "faster-whisper int8": "fw int8",
         "faster-whisper float32": "fw float32", "transformers float32": "transformers"}


def verdicts(table):
    """Per model and thread count: quillon's fastest type at equal accuracy against the
    fastest peer, in time and in peak memory."""
    out = []
    for model in ("tiny", "base", "small"):
        for threads in sorted({k[1] for k in table if k[0] == model}):
            best = best_quillon(table, model, threads)
            peers = [(m["rtf"], p) for (mo, t, p, d), m in table.items()
                     if mo == model and t == threads and d == "matched" and not p.startswith("quillon")]
            if not best or len(peers) < len([p for p in PEERS if not p.startswith("quillon")]):
                continue  # not every peer measured: no verdict yet
            ours = table[(model, threads, best, "matched")]
            rtf, peer = min(peers)
            theirs = table[(model, threads, peer, "matched")]
            out.append((model, threads, best, ours, peer, theirs))
    return out


def summary(table):
    """The page's tables: the real-time factor of every peer, and the verdict."""
    lines = ["| model | threads | " + " | ".join(SHORT[p] for p in PEERS) + " | quillon's best at equal WER "
             "| fastest peer | time, ours/theirs | peak RSS, ours/theirs, MiB |",
             "|---|---:|" + "---:|" * len(PEERS) + "---|---|---:|---:|"]
    for model, threads, best, ours, peer, theirs in verdicts(table):
        cells = []
        for p in PEERS:
            m = table.get((model, threads, p, "matched"))
            cells.append("%.4f" % m["rtf"] if m else "")
        lines.append("| %s | %d | %s | %s | %s | %.2f | %.0f / %.0f |" % (
            model, threads, " | ".join(cells), SHORT[best], SHORT[peer], ours["rtf"] / theirs["rtf"],
            ours["rss"], theirs["rss"]))
    return "\n".join(lines) + "\n"


def measured_models(table):
    return [m for m in ("tiny", "base", "small") if any(k[0] == m for k in table)]


def accuracy(table, threads):
    """WER, latency and peak RSS of every peer at one thread count, a row per model and peer;
    each peer's defaults beside its matched decoding where they were measured."""
    lines = ["| model | peer | WER long, % | WER 10 s, % | latency 10 s, s | peak RSS, MiB "
             "| its defaults at the most threads: WER long, % | their time against matched |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for model in measured_models(table):
        for peer in PEERS:
            m = table.get((model, threads, peer, "matched"))
            if not m:
                continue
            d = next((table[k] for k in table if k[:3] == (model, max(t for t in {k[1] for k in table
                      if k[0] == model}), peer) and k[3] == "defaults"), None)
            mine = table.get((model, max({k[1] for k in table if k[0] == model}), peer, "matched"))
            lines.append("| %s | %s | %.2f | %.2f | %.2f | %.0f | %s | %s |" % (
                model, peer, m["wer_long"], m["wer_short"], m["latency"], m["rss"],
                "%.2f" % d["wer_long"] if d else "", "%.2f" % (d["rtf"] / mine["rtf"]) if d else ""))
    return "\n".join(lines) + "\n"


def gnuplot_data(table):
    """One block per measured model (of tiny, base, small), a row per thread count, a column of RTF per
    peer in PEERS order (NaN where not measured)."""
    out = ["# threads " + " ".join('"%s"' % p for p in PEERS)]
    for model in measured_models(table):
        out.append("# " + model)
        for threads in sorted({k[1] for k in table if k[0] == model}):
            values = [table.get((model, threads, p, "matched"), {}).get("rtf", float("nan")) for p in PEERS]
            out.append(" ".join([str(threads)] + ["%.5f" % v for v in values]))
        out += ["", ""]
    return "\n".join(out)


def report():
    table = medians(done_runs())
    with open(os.path.join(RESULTS, "peers.md"), "w", encoding="utf-8") as f:
        f.write(markdown(table))
    with open(os.path.join(RESULTS, "summary.md"), "w", encoding="utf-8") as f:
        f.write(summary(table) + "\n" + accuracy(table, 4))
    with open(os.path.join(RESULTS, "peers.dat"), "w", encoding="utf-8") as f:
        f.write(gnuplot_data(table))
    subprocess.run(["gnuplot", "-e", "results='%s'; out='%s'; models='%s'" % (
                        RESULTS, os.path.join(TOP, "docs"), " ".join(measured_models(table))),
                    os.path.join(HERE, "peers.gp")], check=True)
    print("results in %s, plot in docs/performance-peers.png" % RESULTS, file=sys.stderr)


def processors(spec):
    """taskset's list ("4-11", "4,6,8-9") as numbers."""
    out = []
    for part in spec.split(","):
        first, _, last = part.partition("-")
        out += range(int(first), int(last or first) + 1)
    return out


def pinned(cores, threads):
    """The first THREADS processors of the list: each run has one processor a thread."""
    chosen = processors(cores)[:threads]
    if len(chosen) < threads:
        raise SystemExit("--cores %s has fewer than %d processors" % (cores, threads))
    return ",".join(map(str, chosen))


def cpu_list(text):
    return [int(x) for x in text.split(",")]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--models", default="tiny,base,small")
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--defaults-threads", default="8",
                    help="thread counts at which the peers' own defaults are measured too")
    ap.add_argument("--rounds", default="0,1,2",
                    help="the rounds to run (0,1,2: three), so that runs on other processors add rounds")
    ap.add_argument("--cores", default="4-11",
                    help="taskset's list; a run of N threads is pinned to its first N processors")
    ap.add_argument("--peers", default=",".join(PEERS))
    ap.add_argument("--steps", default="audio,measure,report")
    ap.add_argument("--decoding", default="matched",
                    help="of every peer's first row: matched, or for whisper-cli noflash (matched "
                         "with flash attention off)")
    ap.add_argument("--variant", default="",
                    help="a name for runs of another --build, kept apart from the plain ones")
    args = ap.parse_args(argv)
    args.models = args.models.split(",")
    args.threads = cpu_list(args.threads)
    args.rounds = cpu_list(args.rounds)
    args.defaults_threads = cpu_list(args.defaults_threads) if args.defaults_threads else []
    args.peers = args.peers.split(",")
    steps = args.steps.split(",")
    if "audio" in steps:
        make_audio()
    if "measure" in steps:
        measure(args)
    if "report" in steps:
        report()


if __name__ == "__main__":
    main()
