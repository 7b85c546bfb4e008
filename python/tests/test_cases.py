"""The shared table of cases (tests/cases/README.md) through the package: the same
documents and messages as the library's own interface and every other host."""

import array
import json
import os
import unittest
import urllib.parse

import quillon
from quillon import _binding

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CASES_DIR = os.environ.get("QUILLON_CASES_DIR")
SPECIAL = {"nan": float("nan"), "inf": float("inf"), "-inf": float("-inf")}


def placed(text):
    return text.replace("{top}", TOP).replace("{cases}", CASES_DIR)


def path_of(text):
    """A table path as the bytes it names (its %XX escapes are bytes)."""
    return urllib.parse.unquote_to_bytes(placed(text))


def samples_of(spec):
    if "f32" in spec:
        with open(path_of(spec["f32"]), "rb") as f:
            return array.array("f", f.read())
    value = lambda v: SPECIAL[v] if isinstance(v, str) else float(v)  # noqa: E731
    values = [value(v) for v in spec.get("values", [])] * spec.get("repeat", 1)
    return array.array("f", values + [value(v) for v in spec.get("then", [])])


def result_problem(want, got, tolerance):
    """Why the result differs from the members the table lists, or None."""
    for key in ("language", "text_full"):
        if key in want and want[key] != got[key]:
            return "%s differs" % key
    if "segments" not in want:
        return None
    if len(want["segments"]) != len(got["segments"]):
        return "another number of segments"
    for i, (w, g) in enumerate(zip(want["segments"], got["segments"])):
        if w["text"] != g["text"]:
            return "segment %d's text differs" % i
        for key in ("t0_ms", "t1_ms"):
            if abs(w[key] - g[key]) > tolerance:
                return "segment %d's %s differs" % (i, key)
        if (g["start"], g["end"]) != (g["t0_ms"] / 100, g["t1_ms"] / 100):
            return "segment %d's seconds are not its 10 ms units over 100" % i
    return None


def run_step(step, model):
    """(model after the step, its result or None, its error's text or None)."""
    try:
        if "load" in step:
            text = step["load"]
            target = text if "/" not in text else os.fsdecode(path_of(text))
            return quillon.Model(target, download=False), None, None
        if "unload" in step:
            model.close()
            return None, None, None
        options = {"translate": step.get("translate", False)}
        if "language" in step:
            options["language"] = step["language"]
        if "file" in step:
            return model, model.transcribe_file(os.fsdecode(path_of(step["file"])), **options), None
        return model, model.transcribe(samples_of(step["samples"]), **options), None
    except quillon.QuillonError as e:
        return model, None, str(e)


@unittest.skipUnless(CASES_DIR, "QUILLON_CASES_DIR is not set (ctest's Cases.Fixtures makes it)")
class SharedTable(unittest.TestCase):
    def test_every_case(self):
        with open(os.path.join(TOP, "tests", "cases", "cases.json"), encoding="utf-8") as f:
            table = json.load(f)
        os.environ["QUILLON_MODELS_DIR"] = os.path.join(CASES_DIR, "models-cache")
        before = dict(_binding.documents)
        for case in table["cases"]:
            model = None
            for i, step in enumerate(case["steps"]):
                with self.subTest(case=case["name"], step=i):
                    model, result, error = run_step(step, model)
                    if "error" in step:
                        self.assertEqual(error, placed(step["error"]))
                    elif error is not None:
                        self.fail("failed: " + error)
                    elif "result" in step:
                        problem = result_problem(step["result"], result, table["time_tolerance"])
                        self.assertIsNone(problem, "got %r" % (result,))
            if model is not None:
                model.close()
        received = _binding.documents["received"] - before["received"]
        freed = _binding.documents["freed"] - before["freed"]
        self.assertGreater(received, 0)
        self.assertEqual(received, freed)


if __name__ == "__main__":
    unittest.main()
