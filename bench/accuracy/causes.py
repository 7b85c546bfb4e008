"""Why quillon's text differs from the reference's: each recording on which they differ, decoded
again by whisper.cpp's own whisper-cli (the same engine, same model file) with one of
quillon's defaults changed at a time.

    $V bench/accuracy/causes.py tiny [--type f16]     # results/tiny-f16-causes.tsv

Reads results/MODEL-TYPE-differences.tsv (made by evaluate.py score). whisper-cli is the one
the benchmarks build (build/bench/whisper-cli, or $WHISPER_CLI). Its "as quillon" run (greedy,
one decoder, timestamps, temperature fallback, no flash attention, which whisper-cli would
otherwise use) should give quillon's text; each other run changes one thing towards what the
reference does:

- no-timestamps: decodes after <|notimestamps|>, as the reference does on short audio;
- no-fallback: never decodes again at a higher temperature when the text looks repetitive or
  unlikely, as greedy transformers never does;
- suppress-nst: also suppresses the non-speech tokens, which the hub's generation config lists;
- all three.
"""

import argparse
import collections
import os
import subprocess
import sys
import tempfile

import evaluate

VARIANTS = {
    "as-quillon": [],
    "no-timestamps": ["-nt"],
    "no-fallback": ["-nf"],
    "suppress-nst": ["-sns"],
    "all-three": ["-nt", "-nf", "-sns"],
}


def whisper_cli():
    return os.environ.get("WHISPER_CLI") or os.path.join(evaluate.ROOT, "build", "bench",
                                                         "whisper-cli")


def decode(model_path, wav, language, extra):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "text")
        subprocess.run([whisper_cli(), "-m", model_path, "-f", wav, "-l", language,
                        "-t", str(evaluate.THREADS), "-bs", "1", "-bo", "1", "-nfa", "-np", "-otxt",
                        "-of", out, *extra], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(out + ".txt", encoding="utf-8") as f:
            return " ".join(line.strip() for line in f)


def read_differences(model, weight_type):
    path = os.path.join(evaluate.RESULTS, "%s-%s-differences.tsv" % (model, weight_type))
    with open(path, encoding="utf-8") as f:
        next(f)
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model")
    parser.add_argument("--type", default="f16", choices=evaluate.TYPES)
    parser.add_argument("--sets", default="en,phone", help="comma-separated (default: en,phone)")
    args = parser.parse_args(argv)
    sets = evaluate.load_sets()
    items = {i["id"]: i for name in args.sets.split(",") for i in sets[name]}
    norm = evaluate.Normalisers()
    model_path = evaluate.model_file(args.model, args.type)
    rows, fixed = [], collections.Counter()
    differences = [d for d in read_differences(args.model, args.type) if d[0] in items]
    for ident, _voice, _truth, reference, quillon_text in differences:
        item = items[ident]
        wav = os.path.join(evaluate.SCRATCH, item["audio"])
        texts = {name: norm(decode(model_path, wav, item["language"], extra), item["language"])
                 for name, extra in VARIANTS.items()}
        fixed.update(name for name, text in texts.items() if text == reference)
        rows.append([ident, reference, quillon_text] + [texts[n] for n in VARIANTS])
    path = os.path.join(evaluate.RESULTS, "%s-%s-causes.tsv" % (args.model, args.type))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\t".join(["id", "reference", "quillon"] + list(VARIANTS)) + "\n")
        f.write("\t".join(["same as the reference", "", str(len(rows))] +
                          [str(fixed[n]) for n in VARIANTS]) + "\n")
        for row in rows:
            f.write("\t".join(row) + "\n")
    print(path, dict(fixed), "of", len(rows), file=sys.stderr)


if __name__ == "__main__":
    main()
