"""The benchmarks' recordings, made from the digit recordings of samples/: bench/server.py and
bench/dask.py both measure on files built this way, so the building is in one place.

A file is whole recordings with half a second between them, starting at another recording for
each file, padded with silence to its length; an MP3 is made from its WAV by ffmpeg with the
settings bench/media.py uses. Files already made are kept. Standard library only.
"""
import os
import subprocess
import sys
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (TOP, SR)

DIGITS = ["de-4096", "de-5813", "en-371", "en-90482", "zh-2580", "zh-761"]
MP3 = ["-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"]  # as bench/media.py


def clips():
    """The digit recordings' 16-bit samples, in the order of DIGITS."""
    out = []
    for name in DIGITS:
        with wave.open(os.path.join(bench.TOP, "samples", name + ".wav")) as w:
            out.append(w.readframes(w.getnframes()))
    return out


def digits_body(cs, first, seconds):
    """`seconds` of samples: whole clips from cs[first] on, half a second apart, then silence."""
    pause = b"\0\0" * (bench.SR // 2)
    want = int(seconds * bench.SR) * 2
    body = bytearray()
    k = first
    while len(body) + len(cs[k % len(cs)]) <= want:
        body += cs[k % len(cs)] + pause
        k += 1
    if not body:  # shorter than any recording: cut one
        body += cs[k % len(cs)]
    return body[:want] + b"\0" * max(0, want - len(body))


def write_wav(path, body):
    """A 16 kHz mono WAV of body, unless path is there already; never a half-written one."""
    if not os.path.exists(path):
        with wave.open(path + ".tmp", "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(bench.SR)
            w.writeframes(bytes(body))
        os.replace(path + ".tmp", path)


def write_mp3(wav, path, timeout):
    """path as an MP3 of wav, unless it is there already."""
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav] + MP3 + [path + ".tmp.mp3"],
                       check=True, timeout=timeout)
        os.replace(path + ".tmp.mp3", path)


def seconds_of(body):
    return len(body) / 2 / bench.SR
