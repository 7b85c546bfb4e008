"""Long recordings: digit groups with pauses, made like the short utterances, and the
window targets that let whisper.cpp walk through them.

whisper.cpp decodes a long recording one window (n_audio_ctx: 10 s here) at a time and
moves on by the last timestamp the window ends with, but a window that ends in a single
timestamp counts as consumed up to 30 s, whatever the model's window. So every window's
target ends in two timestamps: `<|s1|> g1 <|e1|> ... <|sk|> gk <|ek|><|next|>`, where next
is where the following window should start: just before the first group the window does
not hold completely, or near the window's end when it holds every group it touches.
"""
import numpy as np

import common

WIN_S = common.N_AUDIO_CTX * common.TS_STEP_S   # 10 s
EDGE_S = 0.3          # a group ending this close to the window's end is left for the next one
# the next window starts this far before a group it takes over, or half-way into a shorter
# pause: a window that starts a little late cuts the group's first sound and mishears it
LEAD_S = 0.3
# whisper.cpp caps a window's first timestamp at max_initial_ts (1 s) counted in units of
# 30 s / n_audio_ctx, i.e. 17 timestamp steps here; speech starting later is approached
# by windows that only move on by that much
FIRST_TS_MAX = int(round(1.0 / (30.0 / common.N_AUDIO_CTX)))


# Held-out recordings lose short groups that follow a pause under 1 s into the segment
# before; training windows draw such pauses this much more often than recordings do.
SHORT_PAUSE_SHARE = 0.5


def group_pause(rng, silence_p=0.08, short_share=0.0):
    """The pause after a digit group: 0.3-2 s, or 3-10 s of silence with silence_p; of the
    others, short_share are 0.3-0.8 s. A share of 0 draws nothing for it, so recordings
    made before a share existed come out the same."""
    if silence_p and rng.random() < silence_p:
        return rng.uniform(3.0, 10.0)
    if short_share and rng.random() < short_share:
        return rng.uniform(0.3, 0.8)
    return rng.uniform(0.3, 2.0)


def lead(gap_s):
    return min(LEAD_S, max(0.05, gap_s / 2))


def ts(t_s):
    return common.TS_BEGIN + max(0, min(common.N_AUDIO_CTX, int(round(t_s / common.TS_STEP_S))))


def window_target(lang, translate, groups, win_len_s, max_groups=None):
    """Tokens after the task token for one window. groups: [(digits, a, b)] in window
    seconds, in order, every one starting at or after 0; win_len_s: the audio the window
    holds (shorter than WIN_S at a recording's end). With max_groups, a window transcribes
    only its first groups and ends in their last end timestamp twice: the next window
    starts right after them, and finds its own first group as a short utterance would,
    instead of this one having to place the next group's start."""
    out_lang = "en" if translate else lang
    body = []
    complete = [g for g in groups if g[2] <= WIN_S - EDGE_S and g[1] < win_len_s]
    if max_groups is not None:
        complete = complete[:max_groups]
    rest = [g for g in groups if not any(g is c for c in complete) and g[1] < WIN_S]
    if complete and complete[0][1] > FIRST_TS_MAX * common.TS_STEP_S:
        # speech too late for a first timestamp: move on as far as whisper.cpp allows
        return [common.TS_BEGIN + min(FIRST_TS_MAX, int((complete[0][1] - LEAD_S) / common.TS_STEP_S))]
    if not complete and rest and rest[0][1] > FIRST_TS_MAX * common.TS_STEP_S:
        return [common.TS_BEGIN + min(FIRST_TS_MAX, int((rest[0][1] - LEAD_S) / common.TS_STEP_S))]
    for digits, a, b in complete:
        body += [ts(a)] + [common.TOKEN_BASE[out_lang] + d for d in digits] + [ts(b)]
    nxt = WIN_S - EDGE_S
    if rest:
        before = max([g[2] for g in complete if g[2] <= rest[0][1]], default=0.0)
        nxt = min(nxt, rest[0][1] - lead(rest[0][1] - before))
    if not complete:
        if not rest:
            # nothing but quiet: as far as a first timestamp may go
            return [common.TS_BEGIN + FIRST_TS_MAX]
        # a window that starts right at a group it cannot hold whole cannot happen when
        # groups are shorter than the window; move on a step anyway
        return [common.TS_BEGIN + max(1, min(FIRST_TS_MAX, int(nxt / common.TS_STEP_S)))]
    n = ts(nxt)
    if n < body[-1] or max_groups is not None:
        n = body[-1]
    return body + [n]


def speak_group(rng, lang, variant_voice, rate, pitch, gap, digits):
    words = common.ZH_PINYIN if lang == "zh" else (common.EN_WORDS if lang == "en" else common.DE_WORDS)
    pause_p = rng.choice([0.0, 0.0, 0.15, 0.4])
    parts = []
    for i, d in enumerate(digits):
        parts.append(words[d])
        if i + 1 < len(digits) and rng.random() < pause_p:
            parts[-1] += ","
    return common.trim(common.synth(variant_voice, rate, pitch, gap, " ".join(parts)))


def long_recording(rng, rng_np, lang, variants, dur_s, snr_db_range=(12, 35)):
    """One speaker reads digit groups (1-7 digits) with 0.3-2 s pauses, some recordings
    with 3-10 s of silence inside. Returns (float32 audio quantised like a WAV,
    [(digits, t0 s, t1 s)])."""
    voice = rng.choice(common.VOICES[lang])
    var = rng.choice(variants)
    v = voice + ("+" + var if var else "")
    rate0, pitch, gap0 = rng.randint(130, 210), rng.randint(15, 85), (0 if rng.random() < 0.4 else rng.randint(1, 25))
    silences = rng.random() < 0.4
    pieces, groups = [], []
    t = rng.uniform(0.02, 0.3)
    pieces.append(np.zeros(int(t * common.SR), np.float32))
    while True:
        digits = [rng.randrange(10) for _ in range(rng.randint(1, 7))]
        pcm = speak_group(rng, lang, v, rate0 + rng.randint(-15, 15), pitch, gap0, digits)
        if len(pcm) == 0:
            continue
        s = pcm.astype(np.float32) / 32768.0
        s = s / (np.abs(s).max() + 1e-9) * rng.uniform(0.6, 1.0)
        if groups and t + len(s) / common.SR > dur_s - 0.3:
            break
        a = t
        pieces.append(s)
        t += len(s) / common.SR
        groups.append((digits, a, t))
        pause = group_pause(rng, 0.08 if silences else 0.0)
        pieces.append(np.zeros(int(pause * common.SR), np.float32))
        t = sum(len(p) for p in pieces) / common.SR
    trail = rng.uniform(0.05, 1.5)
    pieces[-1] = np.zeros(int(trail * common.SR), np.float32)
    out = np.concatenate(pieces)
    if rng.random() > 0.1:
        sp = np.concatenate([out[int(a * common.SR):int(b * common.SR)] for _, a, b in groups])
        out = common.add_noise(rng, rng_np, out, np.sqrt((sp ** 2).mean() + 1e-12), snr_db_range)
    out *= rng.uniform(0.05, 0.9) / (np.abs(out).max() + 1e-9)
    out = np.round(out * 32767).clip(-32768, 32767) / 32768.0
    return out.astype(np.float32), groups


PREV = 50361   # whisper.cpp's <|startofprev|>: the earlier windows' tokens follow it


def history(rng, lang, translate, room, max_groups=None):
    """Tokens whisper.cpp puts before sot from the second window on: <|startofprev|> and
    the last (at most 63) tokens the earlier windows produced, i.e. earlier window targets
    of the form above: one group each, ending in its end twice, with runs of short steps
    through the pauses between (or up to four groups, without max_groups). The digits are
    made up: they do not bear on the target."""
    out_lang = "en" if translate else lang
    steps_per_s = 1 / common.TS_STEP_S
    toks = []
    while len(toks) < 70:
        if rng.random() < (0.5 if max_groups == 1 else 0.12):
            toks += [common.TS_BEGIN + rng.choice([FIRST_TS_MAX, rng.randint(1, FIRST_TS_MAX)])
                     for _ in range(rng.randint(1, 6))]
            continue
        t = rng.randint(2, FIRST_TS_MAX)
        for _ in range(1 if max_groups == 1 else rng.randint(1, 4)):
            n = rng.randint(1, 7)
            t0 = t
            t1 = min(common.N_AUDIO_CTX, t0 + int(n * rng.uniform(0.2, 0.4) * steps_per_s))
            toks += [common.TS_BEGIN + t0] + [common.TOKEN_BASE[out_lang] + rng.randrange(10)
                                              for _ in range(n)] + [common.TS_BEGIN + t1]
            pause = group_pause(rng)
            t = t1 + int((pause - lead(pause)) * steps_per_s)
            if t >= common.N_AUDIO_CTX - 15:
                break
        if max_groups == 1:
            toks.append(toks[-1])
        else:
            toks.append(common.TS_BEGIN + max(toks[-1] - common.TS_BEGIN,
                                              min(int((WIN_S - EDGE_S) * steps_per_s), t)))
    n = min(63, room - 1, rng.choice([rng.randint(1, 63), 63, 63]))
    if n <= 0:
        return []
    return [PREV] + toks[-n:]


def training_window(rng, rng_np, fetch):
    """One 10 s window as whisper.cpp would show it somewhere in a long recording: at the
    start, just before a group, in a pause or a long silence, or with the recording ending
    inside. fetch() gives one utterance of the recording's speaker: (float32 samples,
    digits). Returns (float32 audio, groups, window audio length s, kind)."""
    kind = rng.choices(["begin", "onset", "pause", "tail", "silence", "end"], [3, 4, 3, 3, 1, 2])[0]
    lead_in = np.zeros(0, np.float32)
    if kind == "tail":
        # a window that starts where the previous one put a group's end: a little early
        # leaves the group's last sound, which is not a group of its own
        prev, _ = fetch()
        lead_in = prev[len(prev) - min(len(prev), int(rng.uniform(0.02, 0.15) * common.SR)):]
        t = rng.uniform(0.3, 2.0)
    elif kind == "begin":
        t = rng.uniform(0.02, 0.3)
    elif kind == "onset":
        t = rng.uniform(0.03, 0.35)
    elif kind == "pause":
        t = rng.uniform(0.0, 2.0)
    else:
        t = rng.uniform(0.0, 10.5) if kind == "silence" else rng.uniform(0.0, 0.3)
    pieces = [lead_in, np.zeros(int(t * common.SR) - len(lead_in), np.float32)]
    groups = []
    total = int(WIN_S * common.SR)
    end_at = None
    while sum(len(p) for p in pieces) < total:
        s, digits = fetch()
        a = sum(len(p) for p in pieces) / common.SR
        if kind == "end" and groups and (rng.random() < 0.5 or a + len(s) / common.SR > WIN_S - 0.2):
            break
        pieces.append(s)
        groups.append((digits, a, a + len(s) / common.SR))
        pause = group_pause(rng, short_share=SHORT_PAUSE_SHARE)
        pieces.append(np.zeros(int(pause * common.SR), np.float32))
    if kind == "end":
        last_b = groups[-1][2] if groups else 0.0
        end_at = min(WIN_S, last_b + rng.uniform(0.05, 1.5))
    audio = np.concatenate(pieces)[:total]
    n_rec = len(audio) if end_at is None else min(len(audio), int(end_at * common.SR))
    audio = audio[:n_rec].copy()
    groups = [g for g in groups if g[1] < n_rec / common.SR]
    if rng.random() > 0.1 and groups:
        sp = np.concatenate([audio[int(a * common.SR):int(b * common.SR)] for _, a, b in groups])
        audio = common.add_noise(rng, rng_np, audio, np.sqrt((sp ** 2).mean() + 1e-12), (8, 40))
    elif rng.random() > 0.1:
        audio += common.noise(rng_np, len(audio), "white") * rng.uniform(0.001, 0.02)
    audio *= rng.uniform(0.05, 0.9) / (np.abs(audio).max() + 1e-9)
    audio = np.round(audio * 32767).clip(-32768, 32767) / 32768.0
    return audio.astype(np.float32), groups, len(audio) / common.SR, kind
