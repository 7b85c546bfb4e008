"""Writes the small end-to-end sample WAVs under samples/ and their expected texts.

    /usr/bin/python3 train/make_samples.py [--long]

--long writes only the two long recordings (several digit groups with pauses, one long
silence, past the model's 10 s window) and appends their rows to the expected texts.
"""
import os
import random
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common
import evaluate

OUT = os.path.join(HERE, "..", "samples")
# (file, language, digits, voice, rate, pitch, word gap)
SAMPLES = [
    ("en-371.wav", "en", [3, 7, 1], "en-us", 160, 50, 5),
    ("en-90482.wav", "en", [9, 0, 4, 8, 2], "en-gb+m1", 175, 40, 0),
    ("de-4096.wav", "de", [4, 0, 9, 6], "de", 160, 50, 5),
    ("de-5813.wav", "de", [5, 8, 1, 3], "de+f3", 170, 60, 0),
    ("zh-2580.wav", "zh", [2, 5, 8, 0], "cmn-latn-pinyin", 160, 50, 5),
    ("zh-761.wav", "zh", [7, 6, 1], "cmn-latn-pinyin+f1", 150, 55, 8),
]

# (file, language, groups, pauses after each group but the last, voice, rate, pitch, word gap)
LONG_SAMPLES = [
    ("de-long.wav", "de", [[4, 7, 1], [0, 9, 2, 6], [5], [3, 8, 8, 1, 2], [6, 0], [7, 2, 9], [1, 4, 6, 3, 5, 0], [9, 2]],
     [0.6, 1.2, 0.5, 1.6, 4.5, 0.8, 1.0], "de", 160, 50, 5),
    ("zh-long.wav", "zh", [[2, 5, 8], [6, 1, 0, 3], [9], [4, 4, 7, 2], [8, 3], [5, 0, 6, 1, 9], [7, 3], [2, 9, 4], [6]],
     [0.9, 0.5, 1.4, 5.0, 0.7, 1.1, 1.5, 0.8], "cmn-latn-pinyin", 160, 50, 5),
]

def long_samples():
    lines = []
    for name, lang, groups, pauses, voice, rate, pitch, gap in LONG_SAMPLES:
        words = common.ZH_PINYIN if lang == "zh" else (common.EN_WORDS if lang == "en" else common.DE_WORDS)
        parts = [np.zeros(int(0.15 * common.SR))]
        for i, g in enumerate(groups):
            pcm = common.trim(common.synth(voice, rate, pitch, gap, " ".join(words[d] for d in g)))
            s = pcm.astype(np.float32) / 32768.0
            parts.append(0.6 * s / np.abs(s).max())
            parts.append(np.zeros(int((pauses[i] if i < len(pauses) else 0.4) * common.SR)))
        audio = np.concatenate(parts)
        audio += np.random.default_rng(len(name)).standard_normal(len(audio)) * 0.002
        evaluate.write_wav(os.path.join(OUT, name), audio)
        text = "".join(common.digits_text(lang, g) for g in groups)
        en = "".join(common.digits_text("en", g) for g in groups)
        full = evaluate.FULL_NAME[lang]
        lines += ["%s\t%s\t0\t%s\t%s" % (name, lang, full, text),
                  "%s\tauto\t0\t%s\t%s" % (name, full, text),
                  "%s\tauto\t1\t%s\t%s" % (name, full, en)]
    path = os.path.join(OUT, "digits-expected.tsv")
    with open(path, encoding="utf-8") as f:
        kept = [l for l in f.read().splitlines() if not l.split("\t")[0].endswith("-long.wav")]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(kept + lines) + "\n")

def main():
    if "--long" in sys.argv[1:]:
        return long_samples()
    rng = random.Random(5)
    lines = ["# file<TAB>language argument<TAB>translate<TAB>expected language<TAB>expected text_full",
             "# speech starts 0.15 s into each file"]
    for name, lang, digits, voice, rate, pitch, gap in SAMPLES:
        words = common.ZH_PINYIN if lang == "zh" else (common.EN_WORDS if lang == "en" else common.DE_WORDS)
        pcm = common.trim(common.synth(voice, rate, pitch, gap, " ".join(words[d] for d in digits)))
        s = pcm.astype(np.float32) / 32768.0
        audio = np.concatenate([np.zeros(int(0.15 * common.SR)), 0.6 * s / np.abs(s).max(),
                                np.zeros(int(0.4 * common.SR))])
        audio += np.random.default_rng(len(lines)).standard_normal(len(audio)) * 0.002
        evaluate.write_wav(os.path.join(OUT, name), audio)
        text, en = common.digits_text(lang, digits), common.digits_text("en", digits)
        full = evaluate.FULL_NAME[lang]
        lines += ["%s\t%s\t0\t%s\t%s" % (name, lang, full, text),
                  "%s\tauto\t0\t%s\t%s" % (name, full, text),
                  "%s\tauto\t1\t%s\t%s" % (name, full, en)]
    with open(os.path.join(OUT, "digits-expected.tsv"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")

if __name__ == "__main__":
    main()
