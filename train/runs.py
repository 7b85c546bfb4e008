"""Digit runs: 8-40 digits read without a pause, as a phone, card or account number is.

A run is often longer than the 10 s window, so the window that holds its start must stop
at a word boundary and the next window go on from there. espeak-ng's library reports where
each word starts in its output, so runs are synthesised through it (ctypes) rather than
the espeak-ng program, and every word's bounds are known to the sample.
"""
import ctypes
import subprocess

import numpy as np

import common

ESPEAK_RATE, ESPEAK_PITCH, ESPEAK_WORDGAP = 1, 3, 7
EVENT_LIST_TERMINATED, EVENT_WORD = 0, 1
AUDIO_OUTPUT_SYNCHRONOUS = 2


class _Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint), ("text_position", ctypes.c_int),
                ("length", ctypes.c_int), ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                ("user_data", ctypes.c_void_p), ("id", ctypes.c_void_p)]


_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int, ctypes.POINTER(_Event))
_lib = None
_rate = 0
_sink = {"audio": [], "words": []}


@_CALLBACK
def _collect(wav, n, events):
    if n > 0:
        _sink["audio"].append(np.ctypeslib.as_array(wav, (n,)).copy())
    i = 0
    while events[i].type != EVENT_LIST_TERMINATED:
        if events[i].type == EVENT_WORD:
            _sink["words"].append(events[i].sample)
        i += 1
    return 0


def _espeak():
    global _lib, _rate
    if _lib is None:
        _lib = ctypes.CDLL("libespeak-ng.so.1")
        _rate = _lib.espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, None, 0)
        if _rate <= 0:
            raise RuntimeError("espeak-ng did not start")
        _lib.espeak_SetSynthCallback(_collect)
    return _lib


def synth_words(voice, rate, pitch, gap, words):
    """Speaks the words as one sentence. Returns (int16 samples at 16 kHz trimmed to the
    speech, the sample where each word starts, the sample where the speech ends)."""
    lib = _espeak()
    # the library knows en-gb by its file's name (gmw/en), as the program finds it
    base, plus, var = voice.partition("+")
    if lib.espeak_SetVoiceByName(({"en-gb": "en"}.get(base, base) + plus + var).encode()) != 0:
        raise RuntimeError("espeak-ng has no voice %s" % voice)
    for p, v in ((ESPEAK_RATE, rate), (ESPEAK_PITCH, pitch), (ESPEAK_WORDGAP, gap)):
        lib.espeak_SetParameter(p, v, 0)
    _sink["audio"], _sink["words"] = [], []
    text = " ".join(words).encode()
    lib.espeak_Synth(text, len(text) + 1, 0, 0, 0, 0, None, None)
    raw = np.concatenate(_sink["audio"]) if _sink["audio"] else np.zeros(0, np.int16)
    starts = np.array(_sink["words"][:len(words)], dtype=np.float64) * common.SR / _rate
    pcm = np.frombuffer(subprocess.run(
        ["sox", "-R", "-t", "raw", "-r", str(_rate), "-e", "signed", "-b", "16", "-c", "1", "-",
         "-r", str(common.SR), "-t", "raw", "-"], input=raw.tobytes(), capture_output=True, check=True).stdout,
        dtype=np.int16)
    a, b = common.speech_bounds(pcm)
    starts = np.clip(np.round(starts) - a, 0, b - a).astype(np.int32)
    starts[0] = 0
    return pcm[a:b].copy(), starts, b - a


def random_run(rng, lang, variants, n_min=8, n_max=40):
    """One run at 110-210 words a minute (the evaluation hears 130-190). Returns (int16
    samples, digits, word start samples)."""
    words = common.ZH_PINYIN if lang == "zh" else (common.EN_WORDS if lang == "en" else common.DE_WORDS)
    n = rng.randint(n_min, n_max)
    digits = [rng.randrange(10) for _ in range(n)]
    var = rng.choice(variants)
    voice = rng.choice(common.VOICES[lang]) + ("+" + var if var else "")
    gap = 0 if rng.random() < 0.6 else rng.randint(1, 6)
    pcm, starts, _ = synth_words(voice, rng.randint(110, 210), rng.randint(5, 95), gap, [words[d] for d in digits])
    return pcm, digits, starts


# whisper.cpp counts a window's text as a repetition loop when its last 32 tokens are
# too uniform (entropy under 2.4), and ten digits never reach that: any window of more
# than 32 tokens fails, and the fallback's samples at temperatures up to 1.0 take its
# place. So a window transcribes at most this many words of a run, and the next goes on.
MAX_WORDS = 26


def window(rng, bank, pick, speed, lang_i):
    """A 10 s window on a run as whisper.cpp walks it: from the run's start (a little lead
    silence), or from a word boundary inside it, which is where the window before put its
    end timestamp, give or take 60 ms. After the run, a pause and perhaps more speech.
    Returns (float32 audio, groups for the window target, audio seconds, whether the
    window starts at the run's start), where the run's part in the window is one group of
    the words that end inside it (at most MAX_WORDS)."""
    i = pick(lang_i)
    pcm, digits, starts = bank.run(i)
    s = speed(pcm.astype(np.float32) / 32768.0)
    f = len(s) / max(1, len(pcm))
    starts = np.round(starts * f).astype(np.int64)
    bounds = list(starts[1:]) + [len(s)]            # where each word ends
    win = int(common.N_AUDIO_CTX * common.TS_STEP_S * common.SR)
    if rng.random() < 0.4 or len(digits) < 3:
        first = 0
        lead = np.zeros(int(rng.uniform(0.02, 0.3) * common.SR), np.float32)
        body = s
    else:
        first = rng.randrange(1, len(digits) - 1)
        cut = starts[first] + int(rng.uniform(-0.06, 0.02) * common.SR)
        lead = np.zeros(0, np.float32)
        body = s[max(0, cut):]
        shift = max(0, cut)
        starts = starts - shift
        bounds = [b - shift for b in bounds]
    off = len(lead)
    audio = np.concatenate([lead, body * rng.uniform(0.6, 1.0) / (np.abs(body).max() + 1e-9)])
    edge = win - int(0.3 * common.SR)
    keep = [k for k in range(first, len(digits)) if off + bounds[k] <= edge][:MAX_WORDS]
    groups = []
    if keep:
        a = (off + max(0, starts[first])) / common.SR
        groups.append(([digits[k] for k in keep], a, (off + bounds[keep[-1]]) / common.SR))
    if len(audio) < win:
        audio = np.concatenate([audio, np.zeros(int(rng.uniform(0.3, 2.0) * common.SR), np.float32)])
        if rng.random() < 0.5 and len(audio) < win:
            more, more_digits = bank.short(rng, lang_i)
            a = len(audio) / common.SR
            audio = np.concatenate([audio, speed(more)])
            if keep and len(keep) == len(digits) - first:
                groups.append((more_digits, a, len(audio) / common.SR))
        audio = np.concatenate([audio, np.zeros(int(rng.uniform(0.05, 1.5) * common.SR), np.float32)])
    audio = audio[:win]
    if len(groups) > 1 and groups[1][1] * common.SR >= len(audio):
        groups = groups[:1]
    return audio, groups, len(audio) / common.SR, first == 0
