#!/bin/sh
# A short run of every benchmark, to show that each still builds, runs and reports.
# No figure is judged. Usage: bench/smoke.sh BUILD_DIR
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

QUILLON_BENCH_MAX_MB=1 QUILLON_BENCH_DIR=$tmp "$build/bench/reader_bench" \
    --benchmark_min_time=0.01 --benchmark_format=json >"$tmp/reader.json"
for name in Read/pcm16/1 Read/float/1 FileCopy/1 Memcpy/1; do
    grep -q "\"name\": \"$name/real_time\"" "$tmp/reader.json" || { echo "reader_bench: no $name" >&2; exit 1; }
done
"$build/bench/documents_bench" --benchmark_min_time=0.001 --benchmark_format=json >"$tmp/documents.json"
grep -q '"name": "BM_ResultDocument/10000"' "$tmp/documents.json" || { echo "documents_bench: no 10000" >&2; exit 1; }

python3 "$here/run.py" --build "$build" --model "$build/models/test-tiny.bin" --out "$tmp/results" \
    --pairs 1 --runs 1 --lengths 10 --threads 1,2 --thread-audio 10 overhead threads peer >/dev/null
for f in overhead.md length.dat threads.md threads.dat peer.md; do
    [ -s "$tmp/results/$f" ] || { echo "run.py: no $f" >&2; exit 1; }
done
if command -v gnuplot >/dev/null; then
    gnuplot -e "results='$tmp/results'; out='$tmp'" "$here/plots.gp"
    [ -s "$tmp/performance-threads.png" ]
fi
echo "every benchmark ran"
