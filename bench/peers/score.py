"""The WER of transcripts against their scripts, for bench/peers/run.py, in the accuracy
evaluation's reference venv (transformers' copy of whisper's English normaliser, jiwer): reads
one JSON line {"truth": [...], "hyp": [...]} at a time and answers each with {"wer": PERCENT}.
"""

import json
import sys

import jiwer
from huggingface_hub import hf_hub_download
from transformers.models.whisper.english_normalizer import EnglishTextNormalizer


def main():
    with open(hf_hub_download("openai/whisper-tiny", "normalizer.json"), encoding="utf-8") as f:
        normalise = EnglishTextNormalizer(json.load(f))
    for line in sys.stdin:
        pair = json.loads(line)
        truth = [normalise(t) for t in pair["truth"]]
        hyp = [normalise(t) for t in pair["hyp"]]
        print(json.dumps({"wer": round(100 * jiwer.wer(truth, hyp), 2)}), flush=True)


if __name__ == "__main__":
    main()
