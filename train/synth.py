"""Builds the bank of clean training utterances with espeak-ng (seeded, in parallel)."""
import os
import random
import sys
from multiprocessing import Pool

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common

LANGS = ["en", "de", "zh"]

def one(args):
    seed, lang, variants = args
    rng = random.Random(seed)
    pcm, digits, _ = common.random_utterance(rng, lang, variants)
    return lang, digits, pcm

def build(path, n_per_lang, seed, variants, procs=12):
    jobs = [(seed * 1000003 + i, LANGS[i % 3], variants) for i in range(3 * n_per_lang)]
    with Pool(procs) as pool:
        items = pool.map(one, jobs, chunksize=64)
    lens = np.array([len(p) for _, _, p in items], dtype=np.int64)
    offs = np.concatenate([[0], np.cumsum(lens)])
    digits = np.full((len(items), 8), -1, dtype=np.int8)
    for i, (_, d, _) in enumerate(items):
        digits[i, :len(d)] = d
    lang = np.array([LANGS.index(l) for l, _, _ in items], dtype=np.int8)
    tmp = path + ".tmp.npz"
    np.savez(tmp, audio=np.concatenate([p for _, _, p in items]), offs=offs, digits=digits, lang=lang)
    os.replace(tmp, path)

if __name__ == "__main__":
    import time
    t = time.time()
    build(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), common.TRAIN_VARIANTS)
    print("built in %.1f s" % (time.time() - t))
