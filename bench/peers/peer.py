"""One peer transcribing files in one process, for bench/peers/run.py; prints one JSON document.

    PYTHON bench/peers/peer.py ENGINE MODEL THREADS DECODING FILE...

ENGINE: quillon (the Python package, on PYTHONPATH with QUILLON_LIBRARY), faster-whisper
(MODEL a CTranslate2 folder; its compute type is the folder's own) or transformers (MODEL a
hub name); DECODING: matched (what quillon does: greedy, conditioned on the text before,
temperature fallback, timestamps) or defaults (what a user gets who sets only the language).
The document holds the seconds to load the model and, per file, the seconds to transcribe it
and the text, each timed here, so that a Python import is not counted as transcription.
"""

import json
import os
import sys
import time

RATE = 16000
LANGUAGE = "en"
# openai's fallback: the temperatures tried in turn while a window fails its checks
TEMPERATURES = (0.0, 0.2, 0.4, 0.6, 0.8, 1.0)


class Quillon:
    def __init__(self, model, threads, decoding):
        os.environ["QUILLON_THREADS"] = str(threads)
        import quillon
        self.model = quillon.Model(model)

    def transcribe(self, path):
        return self.model.transcribe_file(path, language=LANGUAGE, max_audio_seconds=None)["text_full"]


class FasterWhisper:
    def __init__(self, model, threads, decoding):
        from faster_whisper import WhisperModel
        compute_type = "int8" if model.rstrip("/").endswith("int8") else "float32"
        self.model = WhisperModel(model, device="cpu", compute_type=compute_type,
                                  cpu_threads=threads, num_workers=1)
        # its own defaults are beam search of 5 with the text before and the fallback
        self.options = {"beam_size": 1} if decoding == "matched" else {}

    def transcribe(self, path):
        segments, _ = self.model.transcribe(path, language=LANGUAGE, **self.options)
        return "".join(s.text for s in segments)


class Transformers:
    def __init__(self, model, threads, decoding):
        import torch
        from transformers import WhisperForConditionalGeneration, WhisperProcessor
        torch.set_num_threads(threads)
        self.torch = torch
        self.processor = WhisperProcessor.from_pretrained(model)
        self.model = WhisperForConditionalGeneration.from_pretrained(model, dtype=torch.float32).eval()
        # its defaults: greedy, no fallback, not conditioned on the text before; the
        # thresholds are openai's (transformers counts its compression ratio on tokens, for
        # which its documentation gives 1.35 where openai's gzip of the text has 2.4)
        self.options = {"temperature": TEMPERATURES, "compression_ratio_threshold": 1.35,
                        "logprob_threshold": -1.0, "no_speech_threshold": 0.6,
                        "condition_on_prev_tokens": True} if decoding == "matched" else {}

    def transcribe(self, path):
        import wave
        import numpy as np
        with wave.open(path, "rb") as w:
            samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
        long_form = len(samples) > 30 * RATE
        if long_form:
            inputs = self.processor(samples, sampling_rate=RATE, return_tensors="pt", truncation=False,
                                    padding="longest", return_attention_mask=True)
        else:
            inputs = self.processor(samples, sampling_rate=RATE, return_tensors="pt",
                                    return_attention_mask=True)
        with self.torch.inference_mode():
            ids = self.model.generate(inputs.input_features, attention_mask=inputs.attention_mask,
                                      language=LANGUAGE, task="transcribe", num_beams=1,
                                      return_timestamps=True, **self.options)
        return self.processor.batch_decode(ids, skip_special_tokens=True)[0]


ENGINES = {"quillon": Quillon, "faster-whisper": FasterWhisper, "transformers": Transformers}


def main(argv):
    engine, model, threads, decoding, files = argv[0], argv[1], int(argv[2]), argv[3], argv[4:]
    started = time.monotonic()
    peer = ENGINES[engine](model, threads, decoding)
    result = {"load": time.monotonic() - started, "files": []}
    for path in files:
        started = time.monotonic()
        text = peer.transcribe(path)
        result["files"].append({"file": os.path.basename(path),
                                "seconds": time.monotonic() - started, "text": text})
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1:])
