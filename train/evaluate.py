"""Measures the shipped digit model through libquillon itself (its Python package, python/)
and, for 8 kHz files, through the command-line tool.

Everything is synthesised from its own seeds with voice variants never used in training,
written as WAV files, and transcribed:
- short utterances, three times each: named language, "auto", and "auto" with translate;
- long recordings (20 s to 5 min of digit groups with pauses, some with long silences
  inside): WER, translation WER, groups missing entirely (each printed with its length, the
  pause before it and where it fell in whisper.cpp's window), groups heard only inside the
  segment of a neighbour, and whether each group's segment lies within 0.5 s of its speech;
- digit runs of 8-40 digits without a pause at 130-190 words a minute: WER, and outputs
  longer than 1.2 times what was spoken;
- the telephone band: short utterances and runs that sox puts through 300-3400 Hz at 8 kHz,
  back at 16 kHz through the library, and as 8 kHz mu-law files through the tool.
It ends with every row against its target; the exit status is 1 when one is missed.

    /usr/bin/python3 train/evaluate.py [--n 300] [--long 50] [--runs 30] [--phone 100]
        [--procs 4 --threads N] [--tool build/bin/quillon] [--long-through-tool]
"""
import argparse
import difflib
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

LANGS = ("en", "de", "zh")
FULL_NAME = {"en": "english", "de": "german", "zh": "chinese"}
WORDS = {"en": common.EN_WORDS, "de": common.DE_WORDS, "zh": common.ZH_PINYIN}
LOOP_RATIO = 1.2

# ---------------------------------------------------------------- recordings

def write_wav(path, audio):
    pcm = np.round(np.asarray(audio) * 32768).clip(-32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(common.SR)
        w.writeframes(pcm.tobytes())

def make_short(args):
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

def make_run(args):
    """8-40 digits in one breath, spoken by the espeak-ng program (not the library the
    training runs come from), with lead and trail silence and noise at 12-35 dB SNR."""
    seed, lang, path = args
    rng = random.Random(seed)
    rng_np = np.random.default_rng(seed)
    digits = [rng.randrange(10) for _ in range(rng.randint(8, 40))]
    var = rng.choice(common.EVAL_VARIANTS)
    voice = rng.choice(common.VOICES[lang]) + ("+" + var if var else "")
    rate = rng.randint(130, 190)
    pcm = common.trim(common.synth(voice, rate, rng.randint(15, 85), 0, " ".join(WORDS[lang][d] for d in digits)))
    s = pcm.astype(np.float32)
    s /= np.abs(s).max() + 1e-9
    lead, trail = rng.uniform(0.02, 0.3), rng.uniform(0.1, 1.0)
    audio = np.concatenate([np.zeros(int(lead * common.SR)), s, np.zeros(int(trail * common.SR))]).astype(np.float32)
    audio = common.add_noise(rng, rng_np, audio, np.sqrt((s ** 2).mean() + 1e-12), (12, 35))
    audio *= rng.uniform(0.05, 0.9) / (np.abs(audio).max() + 1e-9)
    write_wav(path, audio)
    return dict(path=path, lang=lang, digits=digits, voice=voice, rate=rate, seconds=len(audio) / common.SR)

def telephone(path, kind):
    """A copy of a 16 kHz WAV as a call would bring it: sox band-limits it to 300-3400 Hz
    and samples it at 8 kHz; "16k" brings it back to a 16 kHz WAV, "mulaw" keeps it as an
    8 kHz mu-law WAV."""
    out = path[:-4] + "-" + kind + ".wav"
    if kind == "mulaw":
        cmd = ["sox", "-R", path, "-r", "8000", "-e", "mu-law", out, "sinc", "300-3400"]
    else:
        cmd = ["sox", "-R", path, "-r", "16000", "-b", "16", out, "sinc", "300-3400", "rate", "8000", "rate", "16000"]
    subprocess.run(cmd, check=True, capture_output=True)
    return out

# ---------------------------------------------------------------- scoring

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

def matched_units(ref, hyp):
    """For each unit of ref, whether it is in a block that hyp has in the same order."""
    out = [False] * len(ref)
    for i, _, size in difflib.SequenceMatcher(None, ref, hyp, autojunk=False).get_matching_blocks():
        out[i:i + size] = [True] * size
    return out

def merged_heard(groups, segs, lang, got):
    """Groups with no segment of their own whose words came back inside a neighbour's: a
    segment that covers at least half of each of several groups is matched against their
    words together, and a group counts as heard when at least half of its words are in it."""
    heard = set()
    for x in segs:
        t0, t1 = x["t0_ms"] / 100.0, x["t1_ms"] / 100.0
        covered = [i for i, (_, a, b) in enumerate(groups) if min(b, t1) - max(a, t0) >= 0.5 * (b - a)]
        if all(got[i] for i in covered):
            continue
        words = [(i, u) for i in covered for u in units(lang, common.digits_text(lang, groups[i][0]))]
        hit = matched_units([u for _, u in words], units(lang, x.get("text", "")))
        for i in covered:
            mine = [h for (k, _), h in zip(words, hit) if k == i]
            if not got[i] and sum(mine) * 2 >= len(mine):
                heard.add(i)
    return heard

def group_checks(groups, segs, seconds, lang):
    """(indexes of the groups missing, of the groups heard only inside a neighbour's segment,
    groups whose segments lie within 0.5 s of the speech, whether segment times are in order
    and inside the audio). Each segment goes to the group it overlaps most, or the nearest
    one within 1 s; a group no segment goes to is missing unless its words are in a segment
    that covers it (whisper.cpp may give two groups after a short pause one segment). lang:
    the language the segments are in."""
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
    merged = merged_heard(groups, segs, lang, got)
    missing = [i for i, g in enumerate(got) if not g and i not in merged]
    timed = sum(1 for g, (_, a, b) in zip(got, groups)
                if g and abs(min(t for t, _ in g) - a) <= 0.5 and abs(max(t for _, t in g) - b) <= 0.5)
    return missing, sorted(merged), timed, ordered

def where_missing(groups, segs, i):
    """A missing group's length, the pause before it, and how far into whisper.cpp's window
    it began: a window starts where the segment before it ended."""
    digits, a, b = groups[i]
    pause = a - groups[i - 1][2] if i else a
    ends = [x["t1_ms"] / 100.0 for x in segs if x["t1_ms"] / 100.0 <= a + 0.05]
    into = a - (max(ends) if ends else 0.0)
    return "group %d at %.1f s: %d digits, %.2f s after the one before, %.2f s into its window" % (
        i, a, len(digits), pause, into)

# ---------------------------------------------------------------- engines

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
    """The command-line tool, one process per file, as a user runs it."""
    def __init__(self, tool_path, model_path):
        self.tool, self.model = tool_path, model_path

    def transcribe(self, path, language, translate):
        cmd = [self.tool, "-q", "-m", self.model, "-l", language, "-f", "json"] + (["--translate"] if translate else [])
        out = subprocess.run(cmd + [path], capture_output=True, text=True)
        return json.loads(out.stdout) if out.stdout.strip() else {"error": out.stderr.strip()}

LIB = TOOL = None
LONG_THROUGH_TOOL = False

def start_worker(args):
    """Each worker process loads its own engine: the library's lock serialises the calls of
    one process, so parallel measurement needs several processes."""
    global LIB, TOOL, LONG_THROUGH_TOOL
    os.environ["QUILLON_THREADS"] = str(args.threads)
    model = os.path.abspath(args.model)
    LIB = Quillon(args.lib, model)
    TOOL = Tool(args.tool, model)
    LONG_THROUGH_TOOL = args.long_through_tool

# ---------------------------------------------------------------- the parts

def score_short(it):
    lang = it["lang"]
    ref = units(lang, common.digits_text(lang, it["digits"]))
    ref_en = units("en", common.digits_text("en", it["digits"]))
    named = LIB.transcribe(it["path"], lang, False)
    auto = LIB.transcribe(it["path"], "auto", False)
    trans = LIB.transcribe(it["path"], "auto", True)
    segs = named.get("segments") or []
    return dict(it, named=named.get("text_full", named.get("error")), err=edits(ref, units(lang, named.get("text_full", ""))),
                n=len(ref), auto=auto.get("language") == FULL_NAME[lang], tauto=trans.get("language") == FULL_NAME[lang],
                trans=trans.get("text_full"), terr=edits(ref_en, units("en", trans.get("text_full", ""))), tn=len(ref_en),
                end=bool(segs) and abs(segs[-1]["t1_ms"] / 100.0 - it["t1"]) <= 0.5,
                autolang=auto.get("language"), spans=[(x["t0_ms"], x["t1_ms"]) for x in segs])

def evaluate_short(pool, args, report):
    items = pool.map(make_short, jobs_for(args, "short", args.n, 100003), chunksize=16)
    t = time.time()
    results = pool.map(score_short, items, chunksize=8)
    el = time.time() - t
    st = {l: dict(err=0, n=0, terr=0, tn=0, auto=0, tauto=0, end=0, cnt=0) for l in LANGS}
    shown = {l: 0 for l in LANGS}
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
            l, pct(s["err"], s["n"]), pct(s["auto"], s["cnt"]),
            "-" if l == "en" else "%.2f%%" % pct(s["terr"], s["tn"]), pct(s["tauto"], s["cnt"]), pct(s["end"], s["cnt"])))
        report.add("short", l, "WER", pct(s["err"], s["n"]), "<=", 5)
        report.add("short", l, "auto language", pct(s["auto"], s["cnt"]), ">=", 97)
        if l != "en":
            report.add("short", l, "translation WER", pct(s["terr"], s["tn"]), "<=", 10)

def score_long(it):
    lang = it["lang"]
    engine = TOOL if LONG_THROUGH_TOOL else LIB
    ref = [u for g in it["groups"] for u in units(lang, common.digits_text(lang, g[0]))]
    ref_en = [u for g in it["groups"] for u in units("en", common.digits_text("en", g[0]))]
    named = engine.transcribe(it["path"], lang, False)
    segs = named.get("segments") or []
    missing, merged, timed, ordered = group_checks(it["groups"], segs, it["seconds"], lang)
    r = dict(it, n=len(ref), err=edits(ref, units(lang, named.get("text_full", ""))), missing=len(missing),
             merged=len(merged), where=[where_missing(it["groups"], segs, i) for i in missing],
             timed=timed, ordered=ordered, segs=len(segs), tn=0, terr=0, tmissing=0)
    if lang != "en":
        trans = engine.transcribe(it["path"], "auto", True)
        r.update(tn=len(ref_en), terr=edits(ref_en, units("en", trans.get("text_full", ""))),
                 tmissing=len(group_checks(it["groups"], trans.get("segments") or [], it["seconds"], "en")[0]))
    return r

def evaluate_long(pool, args, report):
    items = pool.map(make_long, jobs_for(args, "long", args.long, 1000003), chunksize=1)
    t = time.time()
    results = pool.map(score_long, sorted(items, key=lambda it: -it["seconds"]), chunksize=1)
    el = time.time() - t
    st = {l: dict(err=0, n=0, terr=0, tn=0, groups=0, missing=0, merged=0, timed=0, disorder=0, cnt=0, sec=0.0,
                  tmissing=0) for l in LANGS}
    shown = {l: 0 for l in LANGS}
    for r in sorted(results, key=lambda r: r["path"]):
        lang, s = r["lang"], st[r["lang"]]
        for k in ("err", "n", "terr", "tn", "missing", "merged", "timed", "tmissing"):
            s[k] += r[k]
        s["cnt"] += 1
        s["sec"] += r["seconds"]
        s["groups"] += len(r["groups"])
        s["disorder"] += not r["ordered"]
        if (r["err"] > 0.05 * r["n"] or r["missing"] or not r["ordered"]) and shown[lang] < args.errors:
            shown[lang] += 1
            print("long miss %s %.1f s: %d groups, %d edits, %d missing, %d in a neighbour's segment, %d timed, "
                  "ordered %s, %d segments" % (
                      os.path.basename(r["path"]), r["seconds"], len(r["groups"]), r["err"], r["missing"],
                      r["merged"], r["timed"], r["ordered"], r["segs"]))
        for w in r["where"]:
            print("  missing in %s: %s" % (os.path.basename(r["path"]), w))
    print("\nlong recordings through %s: %d per language, %.0f s of audio per language on average, "
          "%.0f s of transcription in all" % ("the tool" if args.long_through_tool else "the library", args.long,
                                               sum(s["sec"] for s in st.values()) / 3, el * args.procs))
    print("%-8s %8s %10s %10s %10s %10s %10s" % ("lang", "WER", "transl-WER", "missing", "merged", "in-0.5s",
                                                  "disordered"))
    for l, s in st.items():
        print("%-8s %7.2f%% %9s %9.2f%% %9.2f%% %9.2f%% %10d" % (
            l, pct(s["err"], s["n"]), "-" if l == "en" else "%.2f%%" % pct(s["terr"], s["tn"]),
            pct(s["missing"], s["groups"]), pct(s["merged"], s["groups"]), pct(s["timed"], s["groups"]),
            s["disorder"]))
        report.add("long", l, "WER", pct(s["err"], s["n"]), "<=", 5)
        report.add("long", l, "groups missing", pct(s["missing"], s["groups"]), "<=", 1)
        report.add("long", l, "timed within 0.5 s", pct(s["timed"], s["groups"]), ">=", 95)
        report.add("long", l, "recordings out of order", s["disorder"], "<=", 0)
        if l != "en":
            report.add("long", l, "translation WER", pct(s["terr"], s["tn"]), "<=", 10)

def score_run(it):
    lang = it["lang"]
    ref = units(lang, common.digits_text(lang, it["digits"]))
    path = telephone(it["path"], it["phone"]) if it.get("phone") else it["path"]
    engine = TOOL if it.get("phone") == "mulaw" else LIB
    got = engine.transcribe(path, lang, False)
    hyp = units(lang, got.get("text_full", ""))
    return dict(it, err=edits(ref, hyp), n=len(ref), ratio=len(hyp) / len(ref), text=got.get("text_full", got.get("error")))

def score_runs(pool, args, items, name, report, loops_row):
    results = pool.map(score_run, items, chunksize=1)
    st = {l: dict(err=0, n=0, loops=0, cnt=0, worst=0.0) for l in LANGS}
    shown = {l: 0 for l in LANGS}
    for r in results:
        s = st[r["lang"]]
        s["err"] += r["err"]
        s["n"] += r["n"]
        s["cnt"] += 1
        s["loops"] += r["ratio"] > LOOP_RATIO
        s["worst"] = max(s["worst"], r["ratio"])
        if r["err"] and shown[r["lang"]] < args.errors:
            shown[r["lang"]] += 1
            print("%s miss %s %s %d wpm: %d digits, %d edits, said %r, heard %r" % (
                name, os.path.basename(r["path"]), r.get("voice", ""), r.get("rate", 0), r["n"], r["err"],
                common.digits_text(r["lang"], r["digits"]), r["text"]))
    print("\n%s: %d per language" % (name, len(items) // 3))
    print("%-8s %8s %14s %12s" % ("lang", "WER", "longer x1.2", "longest"))
    for l, s in st.items():
        print("%-8s %7.2f%% %14d %11.2fx" % (l, pct(s["err"], s["n"]), s["loops"], s["worst"]))
        report.add(name, l, "WER", pct(s["err"], s["n"]), "<=", 5)
        if loops_row:
            report.add(name, l, "outputs over 1.2x", s["loops"], "<=", 0)

def evaluate_runs(pool, args, report):
    items = pool.map(make_run, jobs_for(args, "run", args.runs, 3000017), chunksize=1)
    score_runs(pool, args, items, "digit runs", report, True)

def evaluate_phone(pool, args, report):
    shorts = pool.map(make_short, jobs_for(args, "phone-short", args.phone, 4000037), chunksize=16)
    runs = pool.map(make_run, jobs_for(args, "phone-run", max(1, args.phone // 5), 5000011), chunksize=1)
    for kind, label in (("16k", "telephone band at 16 kHz"), ("mulaw", "8 kHz mu-law through the tool")):
        score_runs(pool, args, [dict(it, phone=kind) for it in shorts], label + ", short", report, False)
        score_runs(pool, args, [dict(it, phone=kind) for it in runs], label + ", runs", report, True)

# ---------------------------------------------------------------- the report

def pct(a, b):
    return 100.0 * a / b if b else 0.0

class Report:
    """Every row against its target, printed at the end."""
    def __init__(self):
        self.rows = []

    def add(self, part, lang, what, value, op, target):
        met = value <= target if op == "<=" else value >= target
        self.rows.append((part, lang, what, value, op, target, met))

    def show(self):
        print("\n%-40s %-4s %-24s %9s %10s %s" % ("part", "lang", "figure", "value", "target", "met"))
        for part, lang, what, value, op, target, met in self.rows:
            v = "%d" % value if isinstance(value, int) else "%.2f%%" % value
            t = "%s %d%s" % (op, target, "" if isinstance(value, int) else "%")
            print("%-40s %-4s %-24s %9s %10s %s" % (part, lang, what, v, t, "yes" if met else "NO"))
        missed = sum(not r[-1] for r in self.rows)
        print("%d of %d rows met" % (len(self.rows) - missed, len(self.rows)))
        return missed == 0

def jobs_for(args, name, count, salt):
    jobs = []
    for i in range(count):
        for lang in LANGS:
            jobs.append((args.seed * salt + len(jobs), lang, os.path.join(args.dir, "%s-%s-%04d.wav" % (name, lang, i))))
    return jobs

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=300, help="short utterances per language (0: none)")
    ap.add_argument("--long", type=int, default=50, help="long recordings per language (0: none)")
    ap.add_argument("--runs", type=int, default=30, help="digit runs per language (0: none)")
    ap.add_argument("--phone", type=int, default=100,
                    help="short utterances per language through the telephone band, with a fifth as many runs (0: none)")
    ap.add_argument("--seed", type=int, default=20240917)
    ap.add_argument("--model", default=os.path.join(HERE, "..", "models", "ggml-quillon-digits.bin"))
    ap.add_argument("--lib", default=os.path.join(HERE, "..", "build", "libquillon.so"))
    ap.add_argument("--tool", default=os.path.join(HERE, "..", "build", "bin", "quillon"),
                    help="the command-line tool, which decodes the 8 kHz files")
    ap.add_argument("--long-through-tool", action="store_true",
                    help="transcribe the long recordings with the tool, one process per file, instead of the library")
    ap.add_argument("--dir", default=os.path.join(common.scratch_dir(), "eval"),
                    help="where the evaluation recordings go (default: the scratch folder's eval/)")
    ap.add_argument("--errors", type=int, default=5, help="failures to print per language and part")
    ap.add_argument("--procs", type=int, default=4, help="processes transcribing side by side")
    ap.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 4) // 4),
                    help="speech threads of each process (QUILLON_THREADS)")
    args = ap.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    report = Report()
    with Pool(args.procs, start_worker, (args,)) as pool:
        for count, part in ((args.n, evaluate_short), (args.long, evaluate_long), (args.runs, evaluate_runs),
                            (args.phone, evaluate_phone)):
            if count:
                part(pool, args, report)
                sys.stdout.flush()
    sys.exit(0 if report.show() else 1)

if __name__ == "__main__":
    main()
