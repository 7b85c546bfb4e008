"""The mel filter bank that a whisper.cpp model file carries.

whisper.cpp never computes the bank: it reads it from the model file. openai's models
were trained on a bank of Slaney-scale triangles with Slaney (area) normalisation for
16 kHz audio and a 400-point FFT, and a converted checkpoint carries no bank of its own,
so the converter computes that bank here, step by step as it was first made: the
triangles are rounded to float32 before they are normalised, so that the values come
out as the stored bank's do.
"""

import numpy as np

SAMPLE_RATE = 16000
N_FFT = 400

# The Slaney mel scale: linear below 1 kHz (200/3 Hz a mel), logarithmic above it with
# 27 mels for each factor of 6.4.
_HZ_PER_MEL = 200.0 / 3.0
_BREAK_HZ = 1000.0
_BREAK_MEL = _BREAK_HZ / _HZ_PER_MEL
_LOG_STEP = np.log(6.4) / 27.0


def _hz_to_mel(hz: float) -> float:
    if hz < _BREAK_HZ:
        return hz / _HZ_PER_MEL
    return _BREAK_MEL + float(np.log(hz / _BREAK_HZ)) / _LOG_STEP


def _mel_to_hz(mels: np.ndarray) -> np.ndarray:
    linear = mels * _HZ_PER_MEL
    logarithmic = _BREAK_HZ * np.exp(_LOG_STEP * (mels - _BREAK_MEL))
    return np.where(mels >= _BREAK_MEL, logarithmic, linear)


def mel_filters(n_mels: int, sample_rate: int = SAMPLE_RATE, n_fft: int = N_FFT) -> np.ndarray:
    """The bank as float32, shape (n_mels, n_fft // 2 + 1): one row per mel band."""
    if n_mels < 1:
        raise ValueError("n_mels must be at least 1, not %d" % n_mels)
    nyquist = sample_rate / 2.0
    bins_hz = np.linspace(0.0, nyquist, n_fft // 2 + 1)
    # n_mels + 2 edges evenly spaced in mels: band i rises from edge i to edge i + 1
    # and falls to edge i + 2
    edges_hz = _mel_to_hz(np.linspace(_hz_to_mel(0.0), _hz_to_mel(nyquist), n_mels + 2))
    widths = np.diff(edges_hz)
    to_bins = edges_hz[:, np.newaxis] - bins_hz[np.newaxis, :]
    bank = np.zeros((n_mels, bins_hz.size), dtype=np.float32)
    for band in range(n_mels):
        rising = -to_bins[band] / widths[band]
        falling = to_bins[band + 2] / widths[band + 1]
        bank[band] = np.maximum(0.0, np.minimum(rising, falling))
    # Slaney normalisation: each triangle's area is the same, 2 / its width in Hz
    bank *= (2.0 / (edges_hz[2:] - edges_hz[:-2]))[:, np.newaxis]
    return bank
