"""Builds the banks of clean training speech with espeak-ng (seeded, in parallel): short
utterances of 1-8 digits, and digit runs of 8-40 digits with every word's bounds."""
import os
import random
import sys
from multiprocessing import Pool

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common
import runs

LANGS = ["en", "de", "zh"]
# wider than the evaluation's 120-230 words a minute and pitches 15-85
RATES, PITCHES = (95, 260), (5, 95)
MAX_RUN = 40

def one(args):
    seed, lang, variants = args
    rng = random.Random(seed)
    pcm, digits, _ = common.random_utterance(rng, lang, variants, rates=RATES, pitches=PITCHES)
    return lang, digits, pcm

def one_run(args):
    seed, lang, variants = args
    rng = random.Random(seed)
    pcm, digits, starts = runs.random_run(rng, lang, variants, n_max=MAX_RUN)
    return lang, digits, pcm, starts

def save(path, items, width, extra=None):
    lens = np.array([len(it[2]) for it in items], dtype=np.int64)
    offs = np.concatenate([[0], np.cumsum(lens)])
    digits = np.full((len(items), width), -1, dtype=np.int8)
    for i, it in enumerate(items):
        digits[i, :len(it[1])] = it[1]
    lang = np.array([LANGS.index(it[0]) for it in items], dtype=np.int8)
    tmp = path + ".tmp.npz"
    np.savez(tmp, audio=np.concatenate([it[2] for it in items]), offs=offs, digits=digits, lang=lang, **(extra or {}))
    os.replace(tmp, path)

def open_bank(path):
    """A bank's arrays mapped from disk (unpacked next to the .npz once), so that the
    training processes share one copy of it in the page cache."""
    folder = path[:-4] + ".d"
    if not os.path.isdir(folder):
        with np.load(path) as z:
            os.makedirs(folder + ".tmp", exist_ok=True)
            for name in z.files:
                np.save(os.path.join(folder + ".tmp", name + ".npy"), z[name])
        os.replace(folder + ".tmp", folder)
    return {n[:-4]: np.load(os.path.join(folder, n), mmap_mode="r") for n in os.listdir(folder)}

def build(path, n_per_lang, seed, variants, procs=12):
    jobs = [(seed * 1000003 + i, LANGS[i % 3], variants) for i in range(3 * n_per_lang)]
    with Pool(procs) as pool:
        items = pool.map(one, jobs, chunksize=64)
    save(path, items, 8)

def build_runs(path, n_per_lang, seed, variants, procs=12):
    jobs = [(seed * 2000003 + i, LANGS[i % 3], variants) for i in range(3 * n_per_lang)]
    with Pool(procs) as pool:
        items = pool.map(one_run, jobs, chunksize=16)
    starts = np.full((len(items), MAX_RUN), -1, dtype=np.int32)
    for i, it in enumerate(items):
        starts[i, :len(it[3])] = it[3]
    save(path, items, MAX_RUN, dict(starts=starts))

if __name__ == "__main__":
    import time
    t = time.time()
    build(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), common.TRAIN_VARIANTS)
    print("built in %.1f s" % (time.time() - t))
