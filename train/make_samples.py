"""Writes the small end-to-end sample WAVs under samples/ and their expected texts.

    /usr/bin/python3 train/make_samples.py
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

def main():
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
