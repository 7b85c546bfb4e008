"""Quillon's words against the reference decoder's, on the speech that speech.py made.

    V=$SCRATCH/venv-reference/bin/python
    $V bench/accuracy/evaluate.py models tiny base small        # ggml files: f16, q8_0, q5_1
    $V bench/accuracy/evaluate.py transcribe reference tiny [--auto | --timestamps] [--every N]
    $V bench/accuracy/evaluate.py transcribe quillon tiny --type q8_0 [--auto] [--every N]
    $V bench/accuracy/evaluate.py score tiny --type q8_0        # results/tiny-q8_0.json, .tsv
    $V bench/accuracy/evaluate.py table                         # the table in docs/accuracy.md

Runs in the venv that setup.sh makes (transformers and torch on the CPU, jiwer). The quillon
side is the Python package on PYTHONPATH with QUILLON_LIBRARY; `models` converts the hub's
checkpoints with the package's converter and quantizes with quillon-quantize
($QUILLON_QUANTIZE, else build/bin/quillon-quantize). Transcripts go to the scratch folder, one
JSON line per recording, and a rerun goes on where the last one stopped; `score` and `table`
write only the small files that are committed.

Both sides decode greedily (one beam, no sampling) in the recording's own language, or with
the language left to detection (`--auto`, on a third of the other languages' recordings and a
ninth of the English ones); the reference also with timestamps on the English and telephone
sets (`--timestamps`), as quillon decodes. Both texts and the truth go through transformers'
Whisper normalisers, English's for English and the basic one otherwise. Chinese is scored by
characters (CER), as it is written without spaces, after OpenCC has made traditional
characters simplified.
"""

import argparse
import contextlib
import fcntl
import glob
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RESULTS = os.path.join(HERE, "results")
DOCS_PAGE = os.path.join(ROOT, "docs", "accuracy.md")
RATE = 16000
TYPES = ("f16", "q8_0", "q5_1")
SHORT_SETS = ("en", "phone", "multi")
BATCH = 8
THREADS = int(os.environ.get("QUILLON_THREADS") or len(os.sched_getaffinity(0)))


def default_scratch():
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.environ.get("QUILLON_ACCURACY_DIR") or os.path.join(cache, "quillon", "accuracy")


SCRATCH = default_scratch()


def load_sets(every=1):
    """every: keep every n-th short recording of each set (each language's, for the others), to
    make a run shorter; the long recordings are kept whole."""
    with open(os.path.join(SCRATCH, "sets.json"), encoding="utf-8") as f:
        sets = json.load(f)
    if every > 1:
        for name in ("en", "phone"):
            sets[name] = sets[name][::every]
        sets["multi"] = [i for items in by_language(sets["multi"]).values() for i in items[::every]]
    return sets


def auto_items(sets):
    """The recordings whose language is left to detection: a third of each other language's,
    and a ninth of the English ones so that a detector that always says English cannot look
    good."""
    return sets["multi"][::3] + sets["en"][::9]


def hub_repo(model):
    return "openai/whisper-" + model


def snapshot(model):
    """The checkpoint's folder in the hub's cache: the converter's files and the normaliser's
    spellings, not the repository's weights for other frameworks."""
    from huggingface_hub import snapshot_download
    return snapshot_download(hub_repo(model), allow_patterns=["*.json", "*.txt",
                                                              "model.safetensors"])


def model_file(model, weight_type):
    return os.path.join(SCRATCH, "models", "ggml-%s-%s.bin" % (model, weight_type))


def transcript_path(engine, model, weight_type, mode=""):
    """mode: "" (the recording's language), "auto" (detection) or, for the reference,
    "timestamps" (short recordings decoded with timestamps, as quillon decodes them)."""
    name = "%s-%s%s%s.jsonl" % (engine, model, "" if engine == "reference" else "-" + weight_type,
                                "-" + mode if mode else "")
    return os.path.join(SCRATCH, "transcripts", name)


# --- models -----------------------------------------------------------------------------

def quantizer():
    return (os.environ.get("QUILLON_QUANTIZE")
            or os.path.join(ROOT, "build", "bin", "quillon-quantize"))


def make_models(models, types):
    from quillon.models._convert import convert
    os.makedirs(os.path.join(SCRATCH, "models"), exist_ok=True)
    for model in models:
        f16 = model_file(model, "f16")
        if not os.path.exists(f16):
            convert(snapshot(model), f16, weight_type="f16")
        for weight_type in types:
            out = model_file(model, weight_type)
            if not os.path.exists(out):
                subprocess.run([quantizer(), f16, out, weight_type, "--threads", str(THREADS)],
                               check=True)
        print(model, "ready", file=sys.stderr)


# --- transcribing -----------------------------------------------------------------------

@contextlib.contextmanager
def transcribing(path):
    """Appends to one transcript, which a second run that wants it waits for, then finds done."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(path, "a", encoding="utf-8") as out:
            yield out


def done_ids(path):
    if not os.path.exists(path):
        return set()
    with open(path, encoding="utf-8") as f:
        return {json.loads(line)["id"] for line in f if line.strip()}


def pending(items, path):
    done = done_ids(path)
    return [i for i in items if i["id"] not in done]


def append(out, record):
    out.write(json.dumps(record, ensure_ascii=False) + "\n")
    out.flush()


def read_samples(item):
    import numpy as np
    import wave
    with wave.open(os.path.join(SCRATCH, item["audio"]), "rb") as w:
        raw = w.readframes(w.getnframes())
    return np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0


class Reference:
    """transformers' WhisperForConditionalGeneration on the CPU, greedy."""

    def __init__(self, model):
        import torch
        from transformers import WhisperForConditionalGeneration, WhisperProcessor
        torch.set_num_threads(THREADS)
        self.torch = torch
        self.processor = WhisperProcessor.from_pretrained(hub_repo(model))
        self.model = WhisperForConditionalGeneration.from_pretrained(
            hub_repo(model), dtype=torch.float32).eval()

    def _features(self, samples, long_form):
        if long_form:
            return self.processor(samples, sampling_rate=RATE, return_tensors="pt",
                                  truncation=False, padding="longest", return_attention_mask=True)
        return self.processor(samples, sampling_rate=RATE, return_tensors="pt")

    def transcribe(self, batch, language, long_form=False, timestamps=False):
        inputs = self._features([read_samples(i) for i in batch], long_form)
        extra = {"attention_mask": inputs.attention_mask, "return_timestamps": True,
                 "condition_on_prev_tokens": False} if long_form else {}
        if timestamps:
            extra["return_timestamps"] = True
        with self.torch.inference_mode():
            ids = self.model.generate(inputs.input_features, language=language, task="transcribe",
                                      num_beams=1, do_sample=False, **extra)
        return self.processor.batch_decode(ids, skip_special_tokens=True)

    def detect(self, batch):
        inputs = self._features([read_samples(i) for i in batch], False)
        with self.torch.inference_mode():
            ids = self.model.detect_language(inputs.input_features)
        tokens = self.processor.tokenizer.convert_ids_to_tokens(ids.reshape(-1).tolist())
        return [t.strip("<|>") for t in tokens]

    def versions(self):
        import transformers
        return {"torch": self.torch.__version__, "transformers": transformers.__version__}


def by_language(items):
    groups = {}
    for i in items:
        groups.setdefault(i["language"], []).append(i)
    return groups


def run_reference(model, sets, mode):
    path = transcript_path("reference", model, None, mode)
    ref = None
    with transcribing(path) as out:
        if mode == "auto":
            todo = pending(auto_items(sets), path)
            ref = Reference(model) if todo else None
            for k in range(0, len(todo), BATCH):
                batch = todo[k:k + BATCH]
                for item, lang in zip(batch, ref.detect(batch)):
                    append(out, {"id": item["id"], "language": lang})
            return
        timestamps = mode == "timestamps"
        # with timestamps only where the two sides' texts are compared recording by recording:
        # the other languages' are mostly the hallucinations of models hearing espeak-ng
        for set_name in ("en", "phone") if timestamps else SHORT_SETS + ("long",):
            for language, items in by_language(pending(sets[set_name], path)).items():
                ref = ref or Reference(model)
                size = 1 if set_name == "long" else BATCH
                for k in range(0, len(items), size):
                    batch = items[k:k + size]
                    started = time.monotonic()
                    texts = ref.transcribe(batch, language, long_form=set_name == "long",
                                           timestamps=timestamps)
                    seconds = (time.monotonic() - started) / len(batch)
                    for item, text in zip(batch, texts):
                        append(out, {"id": item["id"], "text": text, "seconds": round(seconds, 3)})
                print("reference", model, set_name, language, "done", file=sys.stderr)


def run_quillon(model, weight_type, sets, auto):
    import quillon
    path = transcript_path("quillon", model, weight_type, "auto" if auto else "")
    items = auto_items(sets) if auto else [i for s in SHORT_SETS + ("long",) for i in sets[s]]
    os.environ.setdefault("QUILLON_THREADS", str(THREADS))
    with transcribing(path) as out:
        todo = pending(items, path)
        if not todo:
            return
        engine = quillon.Model(model_file(model, weight_type))
        for item in todo:
            started = time.monotonic()
            doc = engine.transcribe_file(os.path.join(SCRATCH, item["audio"]),
                                         language=None if auto else item["language"],
                                         max_audio_seconds=None)
            append(out, {"id": item["id"], "text": doc["text_full"], "language": doc["language"],
                         "seconds": round(time.monotonic() - started, 3)})
        engine.close()
    print("quillon", model, weight_type, "auto" if auto else "", "done", file=sys.stderr)


# --- scoring ----------------------------------------------------------------------------

class Normalisers:
    def __init__(self):
        from transformers.models.whisper.english_normalizer import (BasicTextNormalizer,
                                                                    EnglishTextNormalizer)
        with open(os.path.join(snapshot("tiny"), "normalizer.json"), encoding="utf-8") as f:
            self.english = EnglishTextNormalizer(json.load(f))
        self.basic = BasicTextNormalizer()
        import opencc
        self.simplified = opencc.OpenCC("t2s")

    def __call__(self, text, language):
        if language == "en":
            return self.english(text)
        words = self.basic(text)
        if language != "zh":
            return words
        # whisper often writes Mandarin in traditional characters; the sentences are simplified.
        # Scored by characters: the words' spaces mean nothing there.
        return " ".join(self.simplified.convert(words).replace(" ", ""))


def read_transcripts(path):
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return {r["id"]: r for r in map(json.loads, filter(str.strip, f))}


def score_group(items, norm, quillon_text, reference_text, with_timestamps):
    import jiwer
    truth = [norm(i["text"], i["language"]) for i in items]
    ours = [norm(quillon_text[i["id"]]["text"], i["language"]) for i in items]
    theirs = [norm(reference_text[i["id"]]["text"], i["language"]) for i in items]
    same = sum(a == b for a, b in zip(ours, theirs))
    row = {"recordings": len(items), "words": sum(len(t.split()) for t in truth),
           "wer_quillon": round(100 * jiwer.wer(truth, ours), 2),
           "wer_reference": round(100 * jiwer.wer(truth, theirs), 2),
           "same_text": round(100 * same / len(items), 1),
           "seconds_quillon": round(sum(quillon_text[i["id"]]["seconds"] for i in items), 1),
           "seconds_reference": round(sum(reference_text[i["id"]]["seconds"] for i in items), 1)}
    if all(i["id"] in with_timestamps for i in items):
        timed = [norm(with_timestamps[i["id"]]["text"], i["language"]) for i in items]
        row["wer_reference_timestamps"] = round(100 * jiwer.wer(truth, timed), 2)
        row["same_text_timestamps"] = round(
            100 * sum(a == b for a, b in zip(ours, timed)) / len(items), 1)
    return row, [(i, t, r, q) for i, t, r, q in zip(items, truth, theirs, ours) if q != r]


def groups_of(sets):
    """Each set, with the other languages one row each (Chinese is a character rate) and one
    row for all the spaced ones together."""
    yield "en", sets["en"]
    yield "phone", sets["phone"]
    yield "long", sets["long"]
    languages = by_language(sets["multi"])
    yield "multi", [i for lang, items in languages.items() if lang != "zh" for i in items]
    for language, items in languages.items():
        yield "multi-" + language, items


def language_code(name):
    """The library reports a language by whisper's full name ("german"), the reference by its
    code ("de")."""
    from transformers.models.whisper.tokenization_whisper import LANGUAGES
    codes = {full: code for code, full in LANGUAGES.items()}
    return codes.get(name, name)


def detection(items, transcripts):
    scored = [i for i in items if i["id"] in transcripts]
    if not scored:
        return None
    right = sum(language_code(transcripts[i["id"]]["language"]) == i["language"] for i in scored)
    return {"recordings": len(scored), "correct": round(100 * right / len(scored), 1)}


def versions():
    import jiwer
    import torch
    import transformers
    from importlib.metadata import version
    import quillon
    return {"quillon": quillon.version(), "torch": torch.__version__,
            "transformers": transformers.__version__, "jiwer": version("jiwer")}


def score(model, weight_type):
    sets = load_sets()
    norm = Normalisers()
    ours = read_transcripts(transcript_path("quillon", model, weight_type))
    theirs = read_transcripts(transcript_path("reference", model, None))
    timed = read_transcripts(transcript_path("reference", model, None, "timestamps"))
    rows, differences = {}, []
    for name, items in groups_of(sets):
        items = [i for i in items if i["id"] in ours and i["id"] in theirs]
        if not items:
            continue
        rows[name], differ = score_group(items, norm, ours, theirs, timed)
        if name != "multi" and name != "long":
            differences += differ
    auto = auto_items(sets)
    result = {"model": model, "type": weight_type, "hub_repository": hub_repo(model),
              "hub_revision": os.path.basename(snapshot(model)),
              "versions": versions(), "sets": rows,
              "language_detection": {
                  "quillon": detection(auto, read_transcripts(
                      transcript_path("quillon", model, weight_type, "auto"))),
                  "reference": detection(auto, read_transcripts(
                      transcript_path("reference", model, None, "auto")))}}
    os.makedirs(RESULTS, exist_ok=True)
    stem = os.path.join(RESULTS, "%s-%s" % (model, weight_type))
    with open(stem + ".json", "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False, indent=1)
        f.write("\n")
    with open(stem + "-differences.tsv", "w", encoding="utf-8") as f:
        f.write("id\tvoice\ttruth\treference\tquillon\n")
        for item, truth, reference, quillon_text in differences:
            f.write("\t".join([item["id"], item["voice"], truth, reference, quillon_text]) + "\n")
    print(stem + ".json", file=sys.stderr)


# --- the page ---------------------------------------------------------------------------

TABLE_BEGIN = "<!-- table: made by bench/accuracy/evaluate.py table -->"
TABLE_END = "<!-- end of table -->"
COLUMNS = (("en", "English (piper)"), ("phone", "telephone band"), ("long", "long recordings"),
           ("multi", "7 other languages"), ("multi-zh", "Chinese (CER)"))


def cell(row, key):
    return "–" if row is None else "%.2f" % row[key]


def share(rows, key):
    """The rate over all the recordings of the rows that have it."""
    rows = [r for r in rows if key in r]
    if not rows:
        return "–"
    total = sum(r["recordings"] for r in rows)
    return "%.1f%%" % (sum(r[key] * r["recordings"] for r in rows) / total)


def table_text(results):
    head = ["model", "type"]
    for _, title in COLUMNS:
        head += [title + " quillon", "reference"]
    head += ["same text: English, telephone", "with timestamps", "other languages",
             "language detected quillon", "reference"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in results:
        cells = [r["model"], r["type"]]
        for key, _ in COLUMNS:
            row = r["sets"].get(key)
            cells += [cell(row, "wer_quillon"), cell(row, "wer_reference")]
        english = [r["sets"][k] for k in ("en", "phone") if k in r["sets"]]
        others = [r["sets"][k] for k in ("multi", "multi-zh") if k in r["sets"]]
        cells += [share(english, "same_text"), share(english, "same_text_timestamps"),
                  share(others, "same_text")]
        for side in ("quillon", "reference"):
            d = r["language_detection"][side]
            cells.append("–" if d is None else "%.1f%%" % d["correct"])
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def table():
    order = {m: k for k, m in enumerate(("tiny", "base", "small"))}
    results = []
    for path in glob.glob(os.path.join(RESULTS, "*.json")):
        with open(path, encoding="utf-8") as f:
            results.append(json.load(f))
    results.sort(key=lambda r: (order.get(r["model"], 9), TYPES.index(r["type"])))
    with open(DOCS_PAGE, encoding="utf-8") as f:
        page = f.read()
    begin, end = page.index(TABLE_BEGIN), page.index(TABLE_END)
    page = page[:begin + len(TABLE_BEGIN)] + "\n\n" + table_text(results) + "\n\n" + page[end:]
    with open(DOCS_PAGE, "w", encoding="utf-8") as f:
        f.write(page)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    made = sub.add_parser("models")
    made.add_argument("models", nargs="+")
    made.add_argument("--types", default=",".join(TYPES), help="comma-separated, f16 always")
    run = sub.add_parser("transcribe")
    run.add_argument("engine", choices=("quillon", "reference"))
    run.add_argument("model")
    run.add_argument("--type", default="f16", choices=TYPES)
    run.add_argument("--auto", action="store_true", help="leave the language to detection")
    run.add_argument("--timestamps", action="store_true",
                     help="reference only: decode short recordings with timestamps")
    run.add_argument("--every", type=int, default=1, metavar="N",
                     help="only every N-th short recording of each set")
    scored = sub.add_parser("score")
    scored.add_argument("model")
    scored.add_argument("--type", default="f16", choices=TYPES)
    sub.add_parser("table")
    args = parser.parse_args(argv)
    if args.command == "models":
        make_models(args.models, [t for t in args.types.split(",") if t != "f16"])
    elif args.command == "transcribe" and args.engine == "reference":
        run_reference(args.model, load_sets(args.every),
                      "auto" if args.auto else "timestamps" if args.timestamps else "")
    elif args.command == "transcribe":
        run_quillon(args.model, args.type, load_sets(args.every), args.auto)
    elif args.command == "score":
        score(args.model, args.type)
    else:
        table()


if __name__ == "__main__":
    main()
