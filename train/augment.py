"""What happens to a voice between the mouth and the file: tempo and vocal tract (speed),
the microphone and room (tilt, resonances, reverberation) and the telephone (300-3400 Hz,
8 kHz, mu-law). Training applies these to espeak's clean speech so the model meets more
voices and channels than espeak has; the evaluation makes its telephone copies with sox
instead, so the two never share an implementation."""
import numpy as np

import common

SR = common.SR


def speed(x, factor):
    """Plays x faster by factor: shorter, higher pitch and formants, as a smaller or
    larger speaker would sound. Linear interpolation is enough under 4 kHz of speech."""
    n = max(1, int(round(len(x) / factor)))
    return np.interp(np.arange(n) * factor, np.arange(len(x)), x).astype(np.float32)


def _spectral(x, gain_of_hz):
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1.0 / SR)
    return np.fft.irfft(spec * gain_of_hz(f), len(x)).astype(np.float32)


def colour(rng, x):
    """A microphone's tilt and a couple of broad resonances or notches (+-9 dB)."""
    tilt_db = rng.uniform(-9, 6)          # per decade above 500 Hz
    bumps = [(rng.uniform(200, 5000), rng.uniform(0.2, 1.0), rng.uniform(-9, 9)) for _ in range(rng.randint(0, 3))]

    def gain(f):
        g_db = tilt_db * np.log10(np.maximum(f, 50.0) / 500.0)
        lf = np.log2(np.maximum(f, 1.0))
        for fc, width_oct, db in bumps:
            g_db = g_db + db * np.exp(-0.5 * ((lf - np.log2(fc)) / width_oct) ** 2)
        return 10 ** (g_db / 20)
    return _spectral(x, gain)


def reverb(rng, rng_np, x):
    """A small room: an exponentially decaying noise tail (RT60 0.1-0.6 s) mixed at a
    random direct-to-reverberant ratio."""
    rt60 = rng.uniform(0.1, 0.6)
    n = int(rt60 * SR)
    t = np.arange(n) / SR
    ir = rng_np.standard_normal(n).astype(np.float32) * np.exp(-6.9 * t / rt60).astype(np.float32)
    ir[0] = 0
    ir /= np.sqrt((ir ** 2).sum()) + 1e-9
    m = len(x) + n
    wet = np.fft.irfft(np.fft.rfft(x, m) * np.fft.rfft(ir, m), m)[:len(x)].astype(np.float32)
    dry_rms = np.sqrt((x ** 2).mean() + 1e-12)
    wet *= dry_rms / (np.sqrt((wet ** 2).mean()) + 1e-12) / 10 ** (rng.uniform(0, 15) / 20)
    return x + wet


def mulaw(x):
    """G.711 mu-law: 8 bits per sample, logarithmic steps."""
    mu = 255.0
    y = np.sign(x) * np.log1p(mu * np.minimum(np.abs(x), 1.0)) / np.log1p(mu)
    q = np.round(y * 127.0) / 127.0
    return (np.sign(q) * np.expm1(np.abs(q) * np.log1p(mu)) / mu).astype(np.float32)


def telephone(rng, x):
    """A call's audio back at 16 kHz: band-limited to about 300-3400 Hz, sampled at 8 kHz
    (half the time through mu-law), and brought back up, so nothing above 4 kHz remains.
    The band's edges run from gentle to nearly brick-wall: a model trained on gentle edges
    alone mishears the steep FIR filters that codecs and sox put there."""
    lo, hi = rng.uniform(200, 400), rng.uniform(3100, 3700)
    lo_order, hi_order = 2 ** rng.uniform(2, 6), 2 ** rng.uniform(3, 7)

    def band(f):
        return 1 / (1 + (lo / np.maximum(f, 1.0)) ** lo_order) / (1 + (f / hi) ** hi_order)
    y = _spectral(x, band)
    peak = np.abs(y).max() + 1e-9
    nb = y[::2] / peak * rng.uniform(0.3, 0.95)        # nothing above 4 kHz is left to alias
    if rng.random() < 0.5:
        nb = mulaw(nb)
    else:
        nb = np.round(nb * 32767) / 32768.0
    spec = np.fft.rfft(nb)
    up = np.zeros(len(x) // 2 + 1, dtype=spec.dtype)
    up[:len(spec)] = spec
    return (np.fft.irfft(up, len(x)) * 2 * peak).astype(np.float32)


def channel(rng, rng_np, x, telephone_share):
    """Some of the above on a whole clip (float samples), each by its own chance."""
    if rng.random() < 0.3:
        x = colour(rng, x)
    if rng.random() < 0.15:
        x = reverb(rng, rng_np, x)
    if rng.random() < telephone_share:
        x = telephone(rng, x)
    return x
