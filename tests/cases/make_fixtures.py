#!/usr/bin/env python3
"""The files that the shared table of cases (cases.json) names as {cases}/...: made once
into one folder, which every host's runner then only reads.

    make_fixtures.py FOLDER OTHER_MODEL

OTHER_MODEL is a second model file to replace the digits model with (the build's generated
English-only one); ffmpeg makes the media. The folder is made afresh each time.
"""
import array
import os
import shutil
import subprocess
import sys
import wave

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLES = os.path.join(TOP, "samples")
DIGITS = os.path.join(TOP, "models", "ggml-quillon-digits.bin")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True, timeout=60)


def f32_of(wav_path, out):
    """The recording's samples as native 32-bit floats, scaled as the library scales 16-bit PCM."""
    with wave.open(wav_path, "rb") as w:
        pcm = array.array("h", w.readframes(w.getnframes()))
    with open(out, "wb") as f:
        array.array("f", (s / 32768.0 for s in pcm)).tofile(f)


def main(folder, other_model):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    at = lambda name: os.path.join(folder, name)  # noqa: E731
    for name in ("en-371", "de-5813"):
        f32_of(os.path.join(SAMPLES, name + ".wav"), at(name + ".f32"))
    # what only ffmpeg reads: another container, and WAV layouts the library refuses
    ffmpeg("-i", os.path.join(SAMPLES, "en-90482.wav"), "-c:a", "libmp3lame", "-b:a", "64k", at("en-90482.mp3"))
    ffmpeg("-i", os.path.join(SAMPLES, "de-4096.wav"), "-ac", "2", "-ar", "44100", at("de-4096-stereo-44k.wav"))
    # a playlist named like a recording: it names another file, which must not be read
    with open(at("playlist.wav"), "w") as f:
        f.write("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n%s\n#EXT-X-ENDLIST\n"
                % os.path.join(SAMPLES, "en-371.wav"))
    with open(at("noise.wav"), "wb") as f:
        f.write(bytes((i * 73 + 41) % 256 for i in range(4000)))
    open(at("empty.wav"), "wb").close()
    os.mkdir(at("folder.wav"))
    # a path that is not UTF-8 (0xE9 alone: Latin-1's e-acute)
    shutil.copyfile(os.path.join(SAMPLES, "zh-761.wav"), os.fsdecode(os.path.join(folder.encode(), b"caf\xe9.wav")))
    # models: another one to replace the digits model with, and one that is cut short
    shutil.copyfile(other_model, at("english-only.bin"))
    with open(DIGITS, "rb") as src, open(at("truncated-model.bin"), "wb") as dst:
        dst.write(src.read(100000))
    # an empty cache of named models, so that a name is looked up and never downloaded
    os.mkdir(at("models-cache"))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
