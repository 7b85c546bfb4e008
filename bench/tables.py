#!/usr/bin/env python3
"""Markdown tables from reader_bench's and documents_bench's JSON output (medians).

    python3 bench/tables.py build/bench/results
"""
import json
import os
import sys


def medians(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    return {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}


def reader(results):
    m = medians(os.path.join(results, "reader.json"))
    sizes = sorted({int(n.split("/")[-2]) for n in m})
    gbs = lambda name, mb: m["%s/%d/real_time" % (name, mb)]["bytes_per_second"] / 1e9
    rows = ["| file | PCM16, GB/s | float, GB/s | FileCopy, GB/s | FileCopy, fresh pages, GB/s | Memcpy, GB/s "
            "| PCM16 ÷ FileCopy | float ÷ FileCopy | PCM16 ÷ fresh-page copy |",
            "|---|---|---|---|---|---|---|---|---|"]
    for mb in sizes:
        p, f, c, cf, mc = (gbs(n, mb) for n in ("Read/pcm16", "Read/float", "FileCopy", "FileCopyFreshPages", "Memcpy"))
        rows.append("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |" % (
            "%d MB" % mb if mb < 1024 else "%d GB" % (mb // 1024), p, f, c, cf, mc, p / c, f / c, p / cf))
    return "\n".join(rows) + "\n"


def documents(results):
    m = medians(os.path.join(results, "documents.json"))
    rows = ["| segments | document, bytes | time, µs | per segment, ns | written, MB/s |", "|---|---|---|---|---|"]
    for name in sorted(m, key=lambda n: int(n.split("/")[-1])):
        r = m[name]
        n = int(name.split("/")[-1])
        us = r["real_time"] if r["time_unit"] == "us" else r["real_time"] / 1000
        rows.append("| %d | %d | %.1f | %.0f | %.0f |" % (n, r["doc_bytes"], us, us * 1000 / n, r["bytes_per_second"] / 1e6))
    return "\n".join(rows) + "\n"


if __name__ == "__main__":
    results = sys.argv[1] if len(sys.argv) > 1 else "build/bench/results"
    for name, fn in (("reader.md", reader), ("documents.md", documents)):
        text = fn(results)
        with open(os.path.join(results, name), "w") as f:
            f.write(text)
        print(text)
