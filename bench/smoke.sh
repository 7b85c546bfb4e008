#!/bin/sh
# A short run of every benchmark, to show that each still builds, runs and reports.
# No figure is judged, not even how many files the screen kept (it drops slow ones
# under competing load). Usage: bench/smoke.sh BUILD_DIR
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

few="--benchmark_min_time=0.001 --benchmark_repetitions=2 --benchmark_report_aggregates_only=true"
QUILLON_BENCH_MAX_MB=1 QUILLON_BENCH_DIR=$tmp "$build/bench/reader_bench" $few \
    --benchmark_out="$tmp/reader.json" --benchmark_out_format=json >/dev/null
"$build/bench/documents_bench" $few --benchmark_out="$tmp/documents.json" --benchmark_out_format=json >/dev/null

python3 "$here/tables.py" "$tmp" >/dev/null
for f in reader.md documents.md; do
    grep -q '^| 1 ' "$tmp/$f" || { echo "tables.py: no first row in $f" >&2; exit 1; }
done
python3 "$here/run.py" --build "$build" --model "$build/models/test-tiny.bin" --out "$tmp/results" \
    --pairs 1 --runs 1 --lengths 10 --threads 1,2 --thread-audio 10 overhead threads peer >/dev/null
for f in overhead.md length.dat threads.md threads.dat peer.md; do
    [ -s "$tmp/results/$f" ] || { echo "run.py: no $f" >&2; exit 1; }
done
python3 "$here/paired.py" --build "$tmp" --model "$build/models/test-tiny.bin" --threads 1,2 --pairs 2 --pin \
    --out "$tmp/paired.jsonl" direct="$build/bench/direct_host" quillon="$build/bench/quillon_host" \
    quillon-waits="$build/bench/quillon_host+KMP_BLOCKTIME=200" >"$tmp/paired.md"
grep -q '^| 2 | quillon-waits ' "$tmp/paired.md" || { echo "paired.py: no table" >&2; exit 1; }
if command -v ffmpeg >/dev/null; then
    python3 "$here/media.py" --build "$build" --out "$tmp/results" --audio-dir "$tmp/audio" \
        --seconds 3 --runs 1 >/dev/null
    [ -s "$tmp/results/media.md" ] || { echo "media.py: no media.md" >&2; exit 1; }
fi
if [ -x "$build/bin/quillon-server" ]; then
    python3 "$here/server.py" --build "$build" --quick --out "$tmp/results" --audio-dir "$tmp/audio-server" >/dev/null
    grep -q '^| digits | [0-9]' "$tmp/results/server.md" || { echo "server.py: no table" >&2; exit 1; }
    if command -v ffmpeg >/dev/null; then
        python3 "$here/server.py" --build "$build" --quick --workers-goal --models digits \
            --speech "$here/../samples/de-long.wav" --out "$tmp/results" --tag workers \
            --audio-dir "$tmp/audio-workers" >/dev/null
        grep -q '^| digits | --workers 4 -t 2 | [0-9]' "$tmp/results/workers.md" ||
            { echo "server.py --workers-goal: no table" >&2; exit 1; }
    fi
fi
if [ -f "$here/../python/quillon/dask.py" ] &&
    { python3 -c 'import distributed' || /usr/bin/python3 -c 'import distributed'; } 2>/dev/null; then
    python3 "$here/dask.py" --build "$build" --quick --out "$tmp/results" --audio-dir "$tmp/audio-dask" >/dev/null
    grep -q '^| digits | [0-9]' "$tmp/results/dask.md" || { echo "dask.py: no table" >&2; exit 1; }
fi
if command -v gnuplot >/dev/null; then
    gnuplot -e "results='$tmp/results'; out='$tmp'" "$here/plots.gp"
    [ -s "$tmp/performance-threads.png" ]
    if [ -s "$tmp/results/dask-scaling.dat" ]; then
        gnuplot -e "results='$tmp/results'; out='$tmp'" "$here/dask.gp"
        [ -s "$tmp/performance-dask.png" ]
    fi
fi
echo "every benchmark ran"
