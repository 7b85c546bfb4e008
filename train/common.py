"""Shared pieces of the digit model: vocabulary, speech synthesis, features, network."""
import math
import os
import random
import subprocess

import numpy as np

SR = 16000
N_MELS = 80
N_FFT = 400
HOP = 160

# Architecture (whisper's layout, sized to fit under 16 MB with q8_0 weights).
N_VOCAB = 51865
N_AUDIO_CTX = 500          # 10 s window: whisper.cpp reads 2*n_audio_ctx mel frames
N_STATE = 128
N_HEAD = 4
N_AUDIO_LAYER = 3
N_TEXT_LAYER = 3           # 2 would make whisper.cpp treat the file as a distilled model and drop timestamps
N_TEXT_CTX = 128
N_FRAMES = 2 * N_AUDIO_CTX
MAX_AUDIO_S = 9.8

# Special ids as whisper.cpp derives them for a 51865-token multilingual vocabulary:
# eot/sot shift by one, the rest by num_languages() - 98 = 1.
EOT = 50257
SOT = 50258
LANG_ID = {"en": 0, "zh": 1, "de": 2}
TRANSLATE = 50358
TRANSCRIBE = 50359
NO_SPEECH = 50362
NO_TIMESTAMPS = 50363
TS_BEGIN = 50364
TS_STEP_S = 0.02           # whisper.cpp turns a timestamp token into 2 x 10 ms

def scratch_dir():
    """Where synthesised speech, checkpoints and evaluation files go: $QUILLON_SCRATCH, or
    the user's cache folder, ${XDG_CACHE_HOME:-$HOME/.cache}/quillon."""
    if os.environ.get("QUILLON_SCRATCH"):
        return os.environ["QUILLON_SCRATCH"]
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "quillon")


def lang_token(code):
    return SOT + 1 + LANG_ID[code]

EN_WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
DE_WORDS = ["null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun"]
ZH_CHARS = ["零", "一", "二", "三", "四", "五", "六", "七", "八", "九"]
# espeak-ng 1.51 mispronounces Han digits with its cmn voice, so Mandarin is spoken from pinyin.
ZH_PINYIN = ["ling2", "yi1", "er4", "san1", "si4", "wu3", "liu4", "qi1", "ba1", "jiu3"]

# Token ids 0..29 are the digit words, 30 the single space whisper.cpp insists on.
WORD_TOKENS = [" " + w for w in EN_WORDS] + [" " + w for w in DE_WORDS] + ZH_CHARS + [" "]
SPACE_ID = 30
TOKEN_BASE = {"en": 0, "de": 10, "zh": 20}

# Everything outside this set keeps a zero embedding, so its logit is exactly 0 in
# training and in whisper.cpp, and training can use a cheap exact softmax.
ACTIVE_IDS = np.array(list(range(len(WORD_TOKENS))) + list(range(EOT, N_VOCAB)), dtype=np.int64)
N_ZERO_TOKENS = N_VOCAB - len(ACTIVE_IDS)

def vocab_strings():
    """The 50257 ordinary tokens written to the file; whisper.cpp names the specials itself."""
    toks = [t.encode("utf-8") for t in WORD_TOKENS]
    toks += [("[_unused_%d]" % i).encode() for i in range(len(toks), EOT)]
    return toks

def digits_text(lang, digits):
    if lang == "zh":
        return "".join(ZH_CHARS[d] for d in digits)
    words = EN_WORDS if lang == "en" else DE_WORDS
    return "".join(" " + words[d] for d in digits)

def target_tokens(lang, digits, translate, t0_s, t1_s):
    out_lang = "en" if translate else lang
    words = [TOKEN_BASE[out_lang] + d for d in digits]
    ts0 = TS_BEGIN + int(round(t0_s / TS_STEP_S))
    ts1 = TS_BEGIN + min(N_AUDIO_CTX, int(round(t1_s / TS_STEP_S)))
    return [SOT, lang_token(lang), TRANSLATE if translate else TRANSCRIBE, ts0] + words + [ts1, EOT]

# ---------------------------------------------------------------- synthesis

VOICES = {
    "en": ["en-us", "en-gb", "en-gb-scotland", "en-029", "en-gb-x-rp", "en-us-nyc", "en-gb-x-gbcwmd"],
    "de": ["de"],
    "zh": ["cmn-latn-pinyin"],
}
# espeak-ng 1.51's voice variants (voices/!v), but "Mr serious", whose name has a space.
ALL_VARIANTS = """Alex Alicia Andrea Andy Annie AnxiousAndy Demonic Denis Diogo Gene Gene2 Henrique Hugo
Jacky Lee Marco Mario Michael Mike Nguyen RicishayMax RicishayMax2 RicishayMax3 Storm Tweaky
UniRobot adam anika anikaRobot announcer antonio aunty belinda benjamin boris caleb croak david ed
edward edward2 f1 f2 f3 f4 f5 fast grandma grandpa gustave iven iven2 iven3 iven4 john kaukovalta
klatt klatt2 klatt3 klatt4 klatt5 klatt6 linda m1 m2 m3 m4 m5 m6 m7 m8 marcelo max michel miguel
norbert pablo paul pedro quincy rob robert robosoft robosoft2 robosoft3 robosoft4 robosoft5
robosoft6 robosoft7 robosoft8 sandro shelby steph steph2 steph3 travis victor whisper whisperf
zac""".split()
# Kept out of training so the evaluation hears voices the model never met.
EVAL_VARIANTS = ["m3", "f2", "klatt6", "edward2", "steph3", "iven3",
                 "Alicia", "Andy", "Mario", "belinda", "quincy", "travis"]
TRAIN_VARIANTS = [""] + [v for v in ALL_VARIANTS if v not in EVAL_VARIANTS]

def random_utterance(rng, lang, variants, max_speech_s=8.5, rates=(120, 230), pitches=(15, 85)):
    """Returns (int16 samples trimmed to the speech, digits, settings)."""
    n = rng.randint(1, 8)
    digits = [rng.randrange(10) for _ in range(n)]
    words = ZH_PINYIN if lang == "zh" else (EN_WORDS if lang == "en" else DE_WORDS)
    for attempt in range(6):
        parts = []
        pause_p = rng.choice([0.0, 0.0, 0.15, 0.4])
        for i, d in enumerate(digits):
            parts.append(words[d])
            if i + 1 < n and rng.random() < pause_p:
                parts[-1] += ","
        text = " ".join(parts)
        voice = rng.choice(VOICES[lang])
        var = rng.choice(variants)
        rate = rng.randint(*rates) + 20 * attempt
        pitch = rng.randint(*pitches)
        gap = 0 if rng.random() < 0.4 or attempt > 2 else rng.randint(1, 25)
        v = voice + ("+" + var if var else "")
        pcm = synth(v, rate, pitch, gap, text)
        pcm = trim(pcm)
        if 0 < len(pcm) <= max_speech_s * SR:
            return pcm, digits, dict(voice=v, rate=rate, pitch=pitch, gap=gap, text=text)
    raise RuntimeError("could not synthesise a short enough utterance")

def synth(voice, rate, pitch, gap, text):
    es = subprocess.run(["espeak-ng", "-v", voice, "-s", str(rate), "-p", str(pitch), "-g", str(gap),
                         "--stdout", text], capture_output=True, check=True).stdout
    raw = subprocess.run(["sox", "-R", "-t", "wav", "-", "-r", str(SR), "-c", "1", "-b", "16", "-e", "signed",
                          "-t", "raw", "-"], input=es, capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype=np.int16).copy()

def speech_bounds(pcm, rel_db=-40.0):
    """Where speech starts and ends in espeak's output, to 10 ms (0, 0 when there is none)."""
    x = pcm.astype(np.float32)
    win = SR // 100
    nfr = len(x) // win
    if nfr == 0:
        return 0, 0
    e = np.sqrt((x[:nfr * win].reshape(nfr, win) ** 2).mean(1) + 1e-9)
    on = np.nonzero(e > e.max() * 10 ** (rel_db / 20))[0]
    if len(on) == 0:
        return 0, 0
    return on[0] * win, (on[-1] + 1) * win

def trim(pcm, rel_db=-40.0):
    """Cuts espeak's own leading and trailing silence so speech bounds are known exactly."""
    a, b = speech_bounds(pcm, rel_db)
    return pcm[a:b]

def noise(rng_np, n, kind):
    w = rng_np.standard_normal(n).astype(np.float32)
    if kind == "white":
        return w
    spec = np.fft.rfft(w)
    f = np.arange(len(spec), dtype=np.float32) + 1.0
    if kind == "pink":
        spec /= np.sqrt(f)
    elif kind == "brown":
        spec /= f
    else:  # a hum-like band around speech frequencies
        spec *= np.exp(-((f / len(f) * 8000 - 500) / 400) ** 2)
    x = np.fft.irfft(spec, n).astype(np.float32)
    return x / (x.std() + 1e-9)

def add_noise(rng, rng_np, audio, speech_rms, snr_db_range):
    """audio with one of the noise kinds added at a random SNR against speech_rms."""
    kind = rng.choice(["white", "pink", "brown", "band"])
    return audio + noise(rng_np, len(audio), kind) * speech_rms / 10 ** (rng.uniform(*snr_db_range) / 20)

def place(rng, rng_np, speech, snr_db_range=(8, 40), max_total_s=MAX_AUDIO_S):
    """Puts speech into a noisy clip; returns (float32 audio quantised like a WAV, t0 s, t1 s)."""
    s = speech.astype(np.float32) / 32768.0
    lead = rng.uniform(0.02, 0.30)
    room = max_total_s - lead - len(s) / SR
    trail = rng.uniform(0.05, max(0.06, min(1.5, room)))
    a, b = int(lead * SR), int(lead * SR) + len(s)
    out = np.zeros(b + int(trail * SR), dtype=np.float32)
    out[a:b] = s / (np.abs(s).max() + 1e-9)
    if rng.random() > 0.1:
        out = add_noise(rng, rng_np, out, np.sqrt((out[a:b] ** 2).mean() + 1e-12), snr_db_range)
    out *= rng.uniform(0.05, 0.9) / (np.abs(out).max() + 1e-9)
    out = np.round(out * 32767).clip(-32768, 32767) / 32768.0
    return out.astype(np.float32), a / SR, b / SR

# ---------------------------------------------------------------- features

def mel_filters():
    """Slaney-style mel filterbank (80 x 201), stored in the model file for whisper.cpp."""
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        lin = f / (200.0 / 3)
        log = 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0)
        return np.where(f >= 1000.0, log, lin)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        lin = m * (200.0 / 3)
        log = 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0))
        return np.where(m >= 15.0, log, lin)

    fft_f = np.linspace(0, SR / 2, N_FFT // 2 + 1)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(SR / 2), N_MELS + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_f[None, :]
    lower = -ramps[:-2] / fdiff[:-1, None]
    upper = ramps[2:] / fdiff[1:, None]
    w = np.maximum(0, np.minimum(lower, upper))
    w *= (2.0 / (mel_f[2:N_MELS + 2] - mel_f[:N_MELS]))[:, None]
    return w.astype(np.float32)

def log_mel(audio_batch, filters):
    """whisper.cpp's features for the first 2*n_audio_ctx frames: reflect-pad 200 at the
    start, zeros after, periodic Hann, |FFT|^2, mel, log10 floored at 1e-10, clamp at
    max-8 (the padding frames of whisper.cpp's 30 s tail sit at -10), then (x+4)/4."""
    import torch
    B = len(audio_batch)
    need = (N_FRAMES - 1) * HOP + N_FFT
    x = torch.zeros(B, need)
    for i, a in enumerate(audio_batch):
        a = torch.as_tensor(a)
        n = min(len(a), need - 200)
        x[i, 200:200 + n] = a[:n]
        r = min(200, len(a) - 1)
        x[i, 200 - r:200] = torch.flip(a[1:1 + r], [0])
    frames = x.unfold(1, N_FFT, HOP)[:, :N_FRAMES]
    hann = 0.5 * (1 - torch.cos(2 * math.pi * torch.arange(N_FFT) / N_FFT))
    spec = torch.fft.rfft(frames * hann, dim=-1)
    power = spec.real ** 2 + spec.imag ** 2
    mel = power @ torch.as_tensor(filters).T
    mel = torch.log10(torch.clamp(mel, min=1e-10))
    mmax = torch.clamp(mel.amax(dim=(1, 2), keepdim=True), min=-10.0) - 8.0
    mel = torch.maximum(mel, mmax)
    return ((mel + 4.0) / 4.0).transpose(1, 2).contiguous()   # B x 80 x frames

# ---------------------------------------------------------------- network

def build_model():
    import torch
    import torch.nn as nn
    import torch.nn.functional as F

    def gelu(x):
        return F.gelu(x, approximate="tanh")   # ggml_gelu is the tanh form

    class MHA(nn.Module):
        def __init__(self, d, h):
            super().__init__()
            self.h = h
            self.query = nn.Linear(d, d)
            self.key = nn.Linear(d, d, bias=False)
            self.value = nn.Linear(d, d)
            self.out = nn.Linear(d, d)

        def forward(self, x, kv=None, causal=False):
            kv = x if kv is None else kv
            B, T, D = x.shape
            S = kv.shape[1]
            hd = D // self.h
            q = self.query(x).view(B, T, self.h, hd).transpose(1, 2)
            k = self.key(kv).view(B, S, self.h, hd).transpose(1, 2)
            v = self.value(kv).view(B, S, self.h, hd).transpose(1, 2)
            mask = torch.ones(T, S, dtype=torch.bool).triu(1) if causal else None
            # a few samples at a time keep each score tensor small enough for the heap;
            # fresh mmap'd pages for one big tensor cost more than the arithmetic
            ys = []
            for i in range(0, B, 2):
                att = (q[i:i + 2] @ k[i:i + 2].transpose(-1, -2)) / math.sqrt(hd)
                if mask is not None:
                    att = att.masked_fill(mask, float("-inf"))
                ys.append(att.softmax(-1) @ v[i:i + 2])
            y = torch.cat(ys)
            return self.out(y.transpose(1, 2).reshape(B, T, D))

    class Block(nn.Module):
        def __init__(self, d, h, cross):
            super().__init__()
            self.attn = MHA(d, h)
            self.attn_ln = nn.LayerNorm(d)
            if cross:
                self.cross_attn = MHA(d, h)
                self.cross_attn_ln = nn.LayerNorm(d)
            self.mlp = nn.Sequential(nn.Linear(d, 4 * d), nn.GELU(approximate="tanh"), nn.Linear(4 * d, d))
            self.mlp_ln = nn.LayerNorm(d)

        def forward(self, x, xa=None, causal=False):
            x = x + self.attn(self.attn_ln(x), causal=causal)
            if xa is not None:
                x = x + self.cross_attn(self.cross_attn_ln(x), xa)
            return x + self.mlp(self.mlp_ln(x))

    class Encoder(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = nn.Conv1d(N_MELS, N_STATE, 3, padding=1)
            self.conv2 = nn.Conv1d(N_STATE, N_STATE, 3, stride=2, padding=1)
            self.positional_embedding = nn.Parameter(sinusoids(N_AUDIO_CTX, N_STATE), requires_grad=False)
            self.blocks = nn.ModuleList([Block(N_STATE, N_HEAD, False) for _ in range(N_AUDIO_LAYER)])
            self.ln_post = nn.LayerNorm(N_STATE)

        def forward(self, mel):
            x = gelu(self.conv1(mel))
            x = gelu(self.conv2(x)).transpose(1, 2) + self.positional_embedding
            for b in self.blocks:
                x = b(x)
            return self.ln_post(x)

    class Decoder(nn.Module):
        def __init__(self):
            super().__init__()
            self.token_embedding = nn.Embedding(N_VOCAB, N_STATE)
            self.positional_embedding = nn.Parameter(torch.randn(N_TEXT_CTX, N_STATE) * 0.01)
            self.blocks = nn.ModuleList([Block(N_STATE, N_HEAD, True) for _ in range(N_TEXT_LAYER)])
            self.ln = nn.LayerNorm(N_STATE)
            with torch.no_grad():
                self.token_embedding.weight.zero_()
                act = torch.as_tensor(ACTIVE_IDS)
                self.token_embedding.weight[act] = torch.randn(len(act), N_STATE) * 0.05
            self.register_buffer("active", torch.as_tensor(ACTIVE_IDS), persistent=False)

        def forward(self, tokens, xa):
            x = self.token_embedding(tokens) + self.positional_embedding[: tokens.shape[1]]
            for b in self.blocks:
                x = b(x, xa, causal=True)
            x = self.ln(x)
            return x @ self.token_embedding.weight[self.active].T   # logits over ACTIVE_IDS

    class Whisper(nn.Module):
        def __init__(self):
            super().__init__()
            self.encoder = Encoder()
            self.decoder = Decoder()

    return Whisper()

def sinusoids(length, channels, max_timescale=10000):
    import torch
    inc = math.log(max_timescale) / (channels // 2 - 1)
    inv = torch.exp(-inc * torch.arange(channels // 2))
    t = torch.arange(length)[:, None] * inv[None, :]
    return torch.cat([torch.sin(t), torch.cos(t)], dim=1)
