"""Makes the speech the accuracy evaluation listens to, from the sentences in text/.

    $SCRATCH/venv-piper/bin/python bench/accuracy/speech.py [--scratch DIR]

Runs in the throwaway piper venv that setup.sh makes (piper is GPL: it only makes this test
audio and is never linked or shipped). Writes 16 kHz mono 16-bit WAV files and sets.json,
which names every recording with its text, language and voice, into the scratch folder:

- en: each English sentence read by one of piper's three voices in turn;
- multi: espeak-ng reading the sentences of each other language;
- phone: every third English recording through the telephone band (8 kHz mu-law, 300-3400 Hz)
  and back to 16 kHz;
- long: three recordings of several minutes, each one voice reading a run of the English
  sentences in paragraphs, with short pauses between sentences and longer ones between
  paragraphs.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np
from huggingface_hub import hf_hub_download
from piper import PiperVoice

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 16000
PIPER_VOICES = [
    "en/en_US/ljspeech/medium/en_US-ljspeech-medium",
    "en/en_US/john/medium/en_US-john-medium",
    "en/en_GB/cori/high/en_GB-cori-high",
]
# whisper's language code -> espeak-ng's voice. Its Mandarin voice for characters ("cmn") reads
# the tone numbers of its own dictionary's pinyin aloud in English ("jin one tian one"), so
# Chinese is spoken from pinyin with tone numbers, which its pinyin voice reads as tones.
ESPEAK_VOICES = {"de": "de", "fr": "fr-fr", "es": "es", "zh": "cmn-latn-pinyin", "it": "it",
                 "pt": "pt", "nl": "nl", "ru": "ru"}
SENTENCE_PAUSE = 0.4
PARAGRAPH_PAUSE = 1.5
PARAGRAPH_SENTENCES = 6
LONG_SENTENCES = 110


def default_scratch():
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.environ.get("QUILLON_ACCURACY_DIR") or os.path.join(cache, "quillon", "accuracy")


def sentences(language):
    with open(os.path.join(HERE, "text", language + ".txt"), encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


def to_16k(source, target, *effects):
    # sox resamples to the output's rate after the effects
    subprocess.run(["sox", "-q", "-G", source, "-r", str(RATE), "-c", "1", "-b", "16",
                    "-e", "signed", target, *effects], check=True)


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.astype("<i2").tobytes())


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def load_voice(name):
    onnx = hf_hub_download("rhasspy/piper-voices", name + ".onnx")
    config = hf_hub_download("rhasspy/piper-voices", name + ".onnx.json")
    return PiperVoice.load(onnx, config)


def piper_say(voice, text, target):
    with tempfile.NamedTemporaryFile(suffix=".wav") as raw:
        with wave.open(raw.name, "wb") as w:
            voice.synthesize_wav(text, w)
        to_16k(raw.name, target)


def spoken_form(language, text):
    if language != "zh":
        return text
    from pypinyin import Style, lazy_pinyin
    return " ".join(lazy_pinyin(text, style=Style.TONE3, neutral_tone_with_five=True))


def espeak_say(voice, text, target):
    with tempfile.NamedTemporaryFile(suffix=".wav") as raw:
        subprocess.run(["espeak-ng", "-v", voice, "-w", raw.name, text], check=True)
        to_16k(raw.name, target)


def telephone(source, target):
    with tempfile.NamedTemporaryFile(suffix=".wav") as narrow:
        subprocess.run(["sox", "-q", "-G", source, "-r", "8000", "-e", "u-law", "-b", "8",
                        narrow.name, "sinc", "300-3400"], check=True)
        to_16k(narrow.name, target)


def item(scratch, path, text, language, voice):
    return {"id": os.path.splitext(os.path.basename(path))[0],
            "audio": os.path.relpath(path, scratch), "text": text, "language": language,
            "voice": voice, "seconds": round(len(read_wav(path)) / RATE, 2)}


def make_english(scratch, voices, english):
    folder = os.path.join(scratch, "audio", "en")
    os.makedirs(folder, exist_ok=True)
    items = []
    for i, text in enumerate(english):
        name = PIPER_VOICES[i % len(voices)]
        path = os.path.join(folder, "en-%03d.wav" % i)
        if not os.path.exists(path):
            piper_say(voices[name], text, path)
        items.append(item(scratch, path, text, "en", os.path.basename(name)))
    return items


def make_multi(scratch):
    folder = os.path.join(scratch, "audio", "multi")
    os.makedirs(folder, exist_ok=True)
    items = []
    for language, voice in ESPEAK_VOICES.items():
        for i, text in enumerate(sentences(language)):
            path = os.path.join(folder, "%s-%02d.wav" % (language, i))
            if not os.path.exists(path):
                espeak_say(voice, spoken_form(language, text), path)
            items.append(item(scratch, path, text, language, "espeak-ng " + voice))
    return items


def make_phone(scratch, english_items):
    folder = os.path.join(scratch, "audio", "phone")
    os.makedirs(folder, exist_ok=True)
    items = []
    for source in english_items[::3]:
        path = os.path.join(folder, source["id"].replace("en-", "phone-") + ".wav")
        if not os.path.exists(path):
            telephone(os.path.join(scratch, source["audio"]), path)
        items.append(item(scratch, path, source["text"], "en", source["voice"] + " telephone"))
    return items


def long_run(english, k):
    start = k * len(english) // len(PIPER_VOICES)
    return [english[(start + i) % len(english)] for i in range(LONG_SENTENCES)]


def make_long(scratch, voices, english):
    folder = os.path.join(scratch, "audio", "long")
    parts = os.path.join(folder, "parts")
    os.makedirs(parts, exist_ok=True)
    items = []
    for k, name in enumerate(PIPER_VOICES):
        path = os.path.join(folder, "long-%d.wav" % k)
        texts = long_run(english, k)
        if not os.path.exists(path):
            pieces = []
            for i, text in enumerate(texts):
                part = os.path.join(parts, "long-%d-%03d.wav" % (k, i))
                if not os.path.exists(part):
                    piper_say(voices[name], text, part)
                pause = PARAGRAPH_PAUSE if (i + 1) % PARAGRAPH_SENTENCES == 0 else SENTENCE_PAUSE
                pieces += [read_wav(part), np.zeros(int(pause * RATE), dtype="<i2")]
            write_wav(path + ".part", np.concatenate(pieces))
            os.replace(path + ".part", path)
        items.append(item(scratch, path, " ".join(texts), "en", os.path.basename(name)))
    return items


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scratch", default=default_scratch())
    args = parser.parse_args(argv)
    english = sentences("en")
    voices = {name: load_voice(name) for name in PIPER_VOICES}
    sets = {"en": make_english(args.scratch, voices, english)}
    sets["multi"] = make_multi(args.scratch)
    sets["phone"] = make_phone(args.scratch, sets["en"])
    sets["long"] = make_long(args.scratch, voices, english)
    with open(os.path.join(args.scratch, "sets.json"), "w", encoding="utf-8") as f:
        json.dump(sets, f, ensure_ascii=False, indent=1)
    for name, items in sets.items():
        print("%-6s %4d recordings, %7.1f s" % (name, len(items), sum(i["seconds"] for i in items)),
              file=sys.stderr)


if __name__ == "__main__":
    main()
