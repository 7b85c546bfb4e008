"""Training batches of the second stage, each made from its own step's seed in a worker
process while the network trains on the one before.

A batch mixes three kinds of 10 s windows, each with whisper.cpp's window target (see
longform.py): whole short utterances, windows cut from made-up long recordings of digit
groups with pauses, and windows on digit runs (runs.py). Every clip's speaker is sped up
or slowed down (0.85-1.18) half the time, and the whole clip goes through a microphone,
room or telephone channel by chance (augment.py).
"""
import random

import numpy as np
import torch

import augment
import common
import longform
import runs
from synth import LANGS

KINDS = ("short", "window", "run")
# whisper.cpp reads a window that ends in a closing timestamp without a second one as
# "nothing more here" and moves on 30 s, though this model's window is 10 s: one end of
# text there loses up to 20 s of speech. That one token of each target weighs this much.
SECOND_TIMESTAMP_WEIGHT = 4.0
# Where a group ends, a digit instead of the closing timestamp runs the next group into
# this one's segment: held-out recordings lost short groups after short pauses so.
CLOSING_TIMESTAMP_WEIGHT = 3.0


class Banks:
    """The short-utterance bank and the digit-run bank, as synth.py wrote them."""
    def __init__(self, short, run):
        self.s, self.r = short, run
        self.short_of = [np.nonzero(short["lang"] == k)[0] for k in range(3)]
        self.run_of = [np.nonzero(run["lang"] == k)[0] for k in range(3)]

    def short(self, rng, lang_i):
        i = int(self.short_of[lang_i][rng.randrange(len(self.short_of[lang_i]))])
        x = self.s["audio"][self.s["offs"][i]:self.s["offs"][i + 1]].astype(np.float32) / 32768.0
        return x / (np.abs(x).max() + 1e-9) * rng.uniform(0.6, 1.0), [int(d) for d in self.s["digits"][i] if d >= 0]

    def run(self, i):
        n = int((self.r["digits"][i] >= 0).sum())
        return (self.r["audio"][self.r["offs"][i]:self.r["offs"][i + 1]],
                [int(d) for d in self.r["digits"][i][:n]], self.r["starts"][i][:n].astype(np.int64))

    def pick_run(self, rng, lang_i):
        return int(self.run_of[lang_i][rng.randrange(len(self.run_of[lang_i]))])


def _speaker_speed(rng):
    if rng.random() < 0.5:
        return lambda x: x
    f = rng.uniform(0.85, 1.18)
    return lambda x: augment.speed(x, f)


def _finish(rng, rng_np, audio, telephone):
    """The channel, then a random level and a WAV's int16 steps."""
    audio = augment.channel(rng, rng_np, audio, telephone)
    audio *= rng.uniform(0.05, 0.9) / (np.abs(audio).max() + 1e-9)
    return (np.round(audio * 32767).clip(-32768, 32767) / 32768.0).astype(np.float32)


def one_sample(banks, rng, rng_np, fracs, telephone):
    """(audio, language, groups, window audio s, whether the window starts a recording);
    telephone holds, for each kind of clip, each language's share through the telephone line."""
    kind = rng.choices(KINDS, fracs)[0]
    lang_i = rng.randrange(3)
    sp = _speaker_speed(rng)
    if kind == "short":
        s, digits = banks.short(rng, lang_i)
        a, t0, t1 = common.place(rng, rng_np, (sp(s) * 32767).astype(np.int16))
        groups, first = [(digits, t0, t1)], rng.random() < 0.5
    elif kind == "window":
        def fetch():
            x, digits = banks.short(rng, lang_i)
            return sp(x), digits
        a, groups, _, wkind = longform.training_window(rng, rng_np, fetch)
        first = wkind == "begin"
    else:
        a, groups, _, at_start = runs.window(rng, banks, lambda k: banks.pick_run(rng, k), sp, lang_i)
        if rng.random() > 0.1:
            a = common.add_noise(rng, rng_np, a, np.sqrt((a ** 2).mean() + 1e-12), (8, 40))
        # a run may open a recording or follow earlier speech; a window inside it always does
        first = at_start and rng.random() < 0.5
    a = _finish(rng, rng_np, a, telephone[kind][lang_i])
    return a, LANGS[lang_i], groups, len(a) / common.SR, first


def make(banks, filters, seed, step, batch, fracs, max_groups, telephone):
    """The batch of one step: (mel, tokens, loss mask). From the second window on,
    whisper.cpp puts the earlier windows' tokens before sot, so windows not at a
    recording's start, and half the short utterances, get such a history, which the loss
    skips."""
    rng = random.Random(seed * 7919 + step)
    rng_np = np.random.default_rng(seed * 7919 + step)
    audio, toks, starts = [], [], []
    for _ in range(batch):
        a, lang, groups, win_len, first = one_sample(banks, rng, rng_np, fracs, telephone)
        translate = rng.random() < 0.4
        body = [common.SOT, common.lang_token(lang), common.TRANSLATE if translate else common.TRANSCRIBE]
        body += longform.window_target(lang, translate, groups, win_len, max_groups) + [common.EOT]
        hist = [] if first or rng.random() < 0.05 else longform.history(rng, lang, translate, common.N_TEXT_CTX - len(body), max_groups)
        audio.append(a)
        toks.append(hist + body)
        starts.append(len(hist))
    mel = common.log_mel(audio, filters)
    T = max(len(t) for t in toks)
    seq = torch.full((len(toks), T), common.EOT, dtype=torch.long)
    mask = torch.zeros(len(toks), T - 1)
    for i, (t, h) in enumerate(zip(toks, starts)):
        seq[i, :len(t)] = torch.tensor(t)
        # targets from the task token's successor on; the language token only without a
        # history, as whisper.cpp detects the language from sot alone
        mask[i, h + 2:len(t) - 1] = 1
        if h == 0:
            mask[i, 0] = 1
        for p in range(h + 3, len(t) - 1):
            if t[p] >= common.TS_BEGIN and t[p - 1] < common.EOT:
                mask[i, p] = SECOND_TIMESTAMP_WEIGHT
            elif t[p] < common.EOT and t[p + 1] >= common.TS_BEGIN:
                mask[i, p] = CLOSING_TIMESTAMP_WEIGHT
    return mel, seq, mask


_worker = {}


def start_worker(banks, filters, seed, batch, fracs, max_groups, telephone):
    torch.set_num_threads(1)
    _worker.update(banks=banks, filters=filters, seed=seed, batch=batch, fracs=fracs, max_groups=max_groups,
                   telephone=telephone)


def ahead(pool, first, end, depth=3):
    """The batches of steps first..end-1 in order, made at most depth steps ahead: an
    unbounded imap would pile up the batches the network has no time for yet."""
    pending = [pool.apply_async(make_in_worker, (s,)) for s in range(first, min(end, first + depth))]
    nxt = first + len(pending)
    while pending:
        got = pending.pop(0).get()
        if nxt < end:
            pending.append(pool.apply_async(make_in_worker, (nxt,)))
            nxt += 1
        yield got


def make_in_worker(step):
    w = _worker
    return step, make(w["banks"], w["filters"], w["seed"], step, w["batch"], w["fracs"], w["max_groups"], w["telephone"])
