"""Measures the shipped digit model through libquillon itself (its Python package, python/).

Synthesises held-out utterances (own seeds, voice variants never used in training),
writes them as 16 kHz PCM16 WAV files and transcribes each with quillon_transcribe_file
three times: named language, "auto", and "auto" with translate. Then the same for long
recordings (20 s to 5 min of digit groups with pauses, some with long silences inside):
WER, translation WER, groups missing entirely, and whether each group's segment lies
within 0.5 s of its speech.

    /usr/bin/python3 train/evaluate.py [--n 300] [--long 50] [--procs 4 --threads N] [--tool build/bin/quillon]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import time
import wave
from multiprocessing import Pool

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# the package of this source tree, whatever else is installed
sys.path.insert(0, os.path.join(HERE, "..", "python"))
import common
import longform
import quillon

FULL_NAME = {"en": "english", "de": "german", "zh": "chinese"}

def make(args):
    seed, lang, path = args
    rng = random.Random(seed)
    rng_np = np.random.default_rng(seed)
    pcm, digits, settings = common.random_utterance(rng, lang, common.EVAL_VARIANTS)
    audio, t0, t1 = common.place(rng, rng_np, pcm, snr_db_range=(12, 35))
    write_wav(path, audio)
    return dict(path=path, lang=lang, digits=digits, t0=t0, t1=t1, **settings)

def make_long(args):
    seed, lang, path = args
    rng = random.Random(seed)
    rng_np = np.random.default_rng(seed)
    dur = 20.0 * 15.0 ** rng.random()    # 20 s to 5 min, log-uniform
    audio, groups = longform.long_recording(rng, rng_np, lang, common.EVAL_VARIANTS, dur)
    write_wav(path, audio)
    return dict(path=path, lang=lang, groups=groups, seconds=len(audio) / common.SR)

def group_checks(groups, segs, seconds):
    """(groups with no segment at all, groups whose segments lie within 0.5 s of the
    speech, whether segment times are in order and inside the audio). Each segment goes
    to the group it overlaps most, or the nearest one within 1 s."""
    got = [[] for _ in groups]
    ordered = True
    last = 0.0
    for x in segs:
        t0, t1 = x["t0_ms"] / 100.0, x["t1_ms"] / 100.0
        if t0 > t1 or t0 < last - 1e-6 or t1 > seconds + 0.01 or t0 < 0:
            ordered = False
        last = max(last, t1)
        best, score = None, 0.0
        for i, (_, a, b) in enumerate(groups):
            ov = min(b, t1) - max(a, t0)
            if ov > score:
                best, score = i, ov
        if best is None:
            dist = [min(abs(a - t1), abs(b - t0)) for _, a, b in groups]
            i = int(np.argmin(dist))
            if dist[i] <= 1.0:
                best = i
        if best is not None:
            got[best].append((t0, t1))
    missing = sum(1 for g in got if not g)
    timed = sum(1 for g, (_, a, b) in zip(got, groups)
                if g and abs(min(t for t, _ in g) - a) <= 0.5 and abs(max(t for _, t in g) - b) <= 0.5)
    return missing, timed, ordered

def score_long(it):
    lang = it["lang"]
    ref = [u for g in it["groups"] for u in units(lang, common.digits_text(lang, g[0]))]
    ref_en = [u for g in it["groups"] for u in units("en", common.digits_text("en", g[0]))]
    named = ENGINE.transcribe(it["path"], lang, False)
    segs = named.get("segments") or []
    missing, timed, ordered = group_checks(it["groups"], segs, it["seconds"])
    r = dict(it, n=len(ref), err=edits(ref, units(lang, named.get("text_full", ""))), missing=missing,
             timed=timed, ordered=ordered, segs=len(segs), tn=0, terr=0, tmissing=0)
    if lang != "en":
        trans = ENGINE.transcribe(it["path"], "auto", True)
        r.update(tn=len(ref_en), terr=edits(ref_en, units("en", trans.get("text_full", ""))),
                 tmissing=group_checks(it["groups"], trans.get("segments") or [], it["seconds"])[0])
    return r

def evaluate_long(pool, args):
    jobs = []
    for i in range(args.long):
        for lang in ("en", "de", "zh"):
            jobs.append((args.seed * 7 + 1000003 * (len(jobs) + 1), lang,
                         os.path.join(args.dir, "long-%s-%03d.wav" % (lang, i))))
    items = pool.map(make_long, jobs, chunksize=1)
    t = time.time()
    results = pool.map(score_long, items, chunksize=1)
    el = time.time() - t
    st = {l: dict(err=0, n=0, terr=0, tn=0, groups=0, missing=0, timed=0, disorder=0, cnt=0, sec=0.0,
                  tmissing=0) for l in FULL_NAME}
    shown = {l: 0 for l in FULL_NAME}
    for r in results:
        lang, s = r["lang"], st[r["lang"]]
        for k in ("err", "n", "terr", "tn", "missing", "timed", "tmissing"):
            s[k] += r[k]
        s["cnt"] += 1
        s["sec"] += r["seconds"]
        s["groups"] += len(r["groups"])
        s["disorder"] += not r["ordered"]
        if (r["err"] > 0.05 * r["n"] or r["missing"] or not r["ordered"]) and shown[lang] < args.errors:
            shown[lang] += 1
            print("long miss %s %.1f s: %d groups, %d edits, %d missing, %d timed, ordered %s, %d segments" % (
                os.path.basename(r["path"]), r["seconds"], len(r["groups"]), r["err"], r["missing"], r["timed"],
                r["ordered"], r["segs"]))
    print("\nlong recordings through %s: %d per language, %.0f s of audio per language on average, "
          "%.0f s of transcription in all" % ("the tool" if args.tool else "the library", args.long,
                                               sum(s["sec"] for s in st.values()) / 3, el * args.procs))
    print("%-8s %8s %10s %10s %10s %10s" % ("lang", "WER", "transl-WER", "missing", "in-0.5s", "disordered"))
    for l, s in st.items():
        print("%-8s %7.2f%% %9s %9.2f%% %9.2f%% %10d" % (
            l, 100.0 * s["err"] / s["n"], "-" if l == "en" else "%.2f%%" % (100.0 * s["terr"] / s["tn"]),
            100.0 * s["missing"] / s["groups"], 100.0 * s["timed"] / s["groups"], s["disorder"]))
    tot = lambda k: sum(s[k] for s in st.values())
    print("all      %7.2f%% %9.2f%% %8.2f%% %9.2f%% %10d   (%d groups; transl. missing %d)" % (
        100.0 * tot("err") / tot("n"),
        100.0 * (st["de"]["terr"] + st["zh"]["terr"]) / (st["de"]["tn"] + st["zh"]["tn"]),
        100.0 * tot("missing") / tot("groups"), 100.0 * tot("timed") / tot("groups"), tot("disorder"),
        tot("groups"), tot("tmissing")))

def write_wav(path, audio):
    pcm = np.round(np.asarray(audio) * 32768).clip(-32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(common.SR)
        w.writeframes(pcm.tobytes())

def units(lang, text):
    return list(text.replace(" ", "")) if lang == "zh" else text.split()

def edits(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(b)]

class Quillon:
    """The library through the Python package, which QUILLON_LIBRARY points at lib_path."""
    def __init__(self, lib_path, model_path):
        # read when the package first opens the library, which is here
        os.environ["QUILLON_LIBRARY"] = os.path.abspath(lib_path)
        try:
            self.model = quillon.Model(model_path)
        except quillon.QuillonError as e:
            raise SystemExit("load failed: %s" % e.message)

    def transcribe(self, path, language, translate):
        # a failed transcription is scored as one that gave no text, as with the tool
        try:
            return self.model.transcribe_file(path, language, translate)
        except quillon.QuillonError as e:
            return {"error": e.message}

class Tool:
    """The command-line tool, one process per file, as a user runs it on a long recording."""
    def __init__(self, tool_path, model_path):
        self.tool, self.model = tool_path, model_path

    def transcribe(self, path, language, translate):
        cmd = [self.tool, "-q", "-m", self.model, "-l", language, "-f", "json"] + (["--translate"] if translate else [])
        out = subprocess.run(cmd + [path], capture_output=True, text=True)
        return json.loads(out.stdout) if out.stdout.strip() else {"error": out.stderr.strip()}

ENGINE = None

def start_worker(args):
    """Each worker process loads its own engine: the library's lock serialises the calls of
    one process, so parallel measurement needs several processes."""
    global ENGINE
    os.environ["QUILLON_THREADS"] = str(args.threads)
    model = os.path.abspath(args.model)
    ENGINE = Tool(args.tool, model) if args.tool else Quillon(args.lib, model)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=300, help="utterances per language")
    ap.add_argument("--long", type=int, default=50, help="long recordings per language (0: none)")
    ap.add_argument("--seed", type=int, default=20240917)
    ap.add_argument("--model", default=os.path.join(HERE, "..", "models", "ggml-quillon-digits.bin"))
    ap.add_argument("--lib", default=os.path.join(HERE, "..", "build", "libquillon.so"))
    ap.add_argument("--dir", default=os.path.join(common.scratch_dir(), "eval"),
                    help="where the evaluation recordings go (default: the scratch folder's eval/)")
    ap.add_argument("--errors", type=int, default=5, help="failures to print per language")
    ap.add_argument("--procs", type=int, default=4, help="processes transcribing side by side")
    ap.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 4) // 4),
                    help="speech threads of each process (QUILLON_THREADS)")
    ap.add_argument("--tool", help="transcribe the long recordings with this command-line tool "
                    "(e.g. build/bin/quillon) instead of the library")
    args = ap.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    if args.n:
        with Pool(args.procs, start_worker, (argparse.Namespace(**dict(vars(args), tool=None)),)) as pool:
            evaluate_short(pool, args)
    if args.long:
        with Pool(args.procs, start_worker, (args,)) as pool:
            evaluate_long(pool, args)

def score_short(it):
    lang = it["lang"]
    ref = units(lang, common.digits_text(lang, it["digits"]))
    ref_en = units("en", common.digits_text("en", it["digits"]))
    named = ENGINE.transcribe(it["path"], lang, False)
    auto = ENGINE.transcribe(it["path"], "auto", False)
    trans = ENGINE.transcribe(it["path"], "auto", True)
    segs = named.get("segments") or []
    return dict(it, named=named.get("text_full", named.get("error")), err=edits(ref, units(lang, named.get("text_full", ""))),
                n=len(ref), auto=auto.get("language") == FULL_NAME[lang], tauto=trans.get("language") == FULL_NAME[lang],
                trans=trans.get("text_full"), terr=edits(ref_en, units("en", trans.get("text_full", ""))), tn=len(ref_en),
                end=bool(segs) and abs(segs[-1]["t1_ms"] / 100.0 - it["t1"]) <= 0.5,
                autolang=auto.get("language"), spans=[(x["t0_ms"], x["t1_ms"]) for x in segs])

def evaluate_short(pool, args):
    jobs = []
    for i in range(args.n):
        for lang in ("en", "de", "zh"):
            jobs.append((args.seed * 100003 + len(jobs), lang, os.path.join(args.dir, "%s-%04d.wav" % (lang, i))))
    items = pool.map(make, jobs, chunksize=16)

    t = time.time()
    results = pool.map(score_short, items, chunksize=8)
    el = time.time() - t
    st = {l: dict(err=0, n=0, terr=0, tn=0, auto=0, tauto=0, end=0, cnt=0) for l in FULL_NAME}
    shown = {l: 0 for l in FULL_NAME}
    for r in results:
        lang, s = r["lang"], st[r["lang"]]
        for k in ("err", "n", "terr", "tn", "auto", "tauto", "end"):
            s[k] += r[k]
        s["cnt"] += 1
        if (r["err"] or r["terr"] or not r["end"]) and shown[lang] < args.errors:
            shown[lang] += 1
            print("miss %s %s ref=%r named=%r auto=%s trans=%r end=%.2f segs=%s" % (
                os.path.basename(r["path"]), r["voice"], "".join(common.digits_text(lang, r["digits"])),
                r["named"], r["autolang"], r["trans"], r["t1"], r["spans"]))

    print("\nmodel %s, %d utterances per language, %.0f ms per transcription (%d processes of %d threads)" %
          (os.path.abspath(args.model), args.n, 1000 * el * args.procs / (3 * len(items)), args.procs, args.threads))
    print("%-8s %8s %10s %10s %10s %10s" % ("lang", "WER", "auto-acc", "transl-WER", "transl-lang", "t1<=0.5s"))
    for l, s in st.items():
        print("%-8s %7.2f%% %9.2f%% %9s %10.2f%% %9.2f%%" % (
            l, 100.0 * s["err"] / s["n"], 100.0 * s["auto"] / s["cnt"],
            "-" if l == "en" else "%.2f%%" % (100.0 * s["terr"] / s["tn"]),
            100.0 * s["tauto"] / s["cnt"], 100.0 * s["end"] / s["cnt"]))
    tot = lambda k: sum(s[k] for s in st.values())
    print("all      %7.2f%% %9.2f%% %9.2f%% (de+zh) %5.2f%%        %.2f%%" % (
        100.0 * tot("err") / tot("n"), 100.0 * tot("auto") / tot("cnt"),
        100.0 * (st["de"]["terr"] + st["zh"]["terr"]) / (st["de"]["tn"] + st["zh"]["tn"]),
        100.0 * tot("tauto") / tot("cnt"), 100.0 * tot("end") / tot("cnt")))

if __name__ == "__main__":
    main()
